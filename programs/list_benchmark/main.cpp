// SPDX-License-Identifier: MIT
// list_benchmark: races zarn::list<T> against std::list<T> for int, double and
// my_struct. Reads N from standard input; reads no arguments and no environment.
#include <zarn/console.h>
#include <zarn/list.h>
#include <zarn/string.h>

#include <cstdint>
#include <iostream>
#include <list>

#include <unistd.h>

#include "benchmark_run.h"
#include "my_struct.h"

namespace {

// Physical memory of this machine in bytes; 0 when it cannot be had.
std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

// An N the run cannot take: a one-line message on standard error, false.
bool acceptable(int n) {
  if (n < 0) {
    std::cerr << "list_benchmark: the number of list entries must not be negative (N = " << n << ")." << std::endl;
    return false;
  }
  const std::uint64_t needed = list_benchmark::estimated_peak_bytes(n);
  const std::uint64_t available = physical_memory_bytes();
  if (available != 0 && needed > available) {
    std::cerr << zarn::string(
                     "list_benchmark: N = %d needs about %.1f GB of memory, more than the %.1f GB of this "
                     "machine.",
                     n, gigabytes(needed), gigabytes(available))
              << std::endl;
    return false;
  }
  return true;
}

void write_header(const char* line) {
  std::cout << line << std::endl;
  std::cout << "-----------------------------------------" << std::endl;
}

}  // namespace

int main() {
  std::cout << std::endl;
  std::cout << "We compare the list data types of ZARN (zarn::list) and the C++ standard\n"
               "library (std::list). To see a considerably difference you should use a \n"
               "large number of entries  e.g. N >= 1 Million.\n"
            << std::endl;
  const int n = zarn::read_int("Number of list entries: N =  ");
  if (!acceptable(n)) return 1;
  std::cout << std::endl;

  // The six lists live until "FINISHED" is written and go in the reverse
  // order of their creation.
  write_header("LIST<INT>          zarn::list   std::list");
  zarn::list<int> zarn_ints;
  std::list<int> std_ints;
  list_benchmark::benchmark_run(n, zarn_ints, std_ints);

  write_header("LIST<DOUBLE>       zarn::list   std::list");
  zarn::list<double> zarn_doubles;
  std::list<double> std_doubles;
  list_benchmark::benchmark_run(n, zarn_doubles, std_doubles);

  write_header("LIST<CLASS>        zarn::list   std::list");
  zarn::list<my_struct> zarn_structs;
  std::list<my_struct> std_structs;
  list_benchmark::benchmark_run(n, zarn_structs, std_structs);

  std::cout << std::endl;
  std::cout << "FINISHED" << std::endl;
  std::cout << std::endl;
  return 0;
}
