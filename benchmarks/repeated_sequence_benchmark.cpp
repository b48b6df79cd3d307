// SPDX-License-Identifier: MIT
// The list_benchmark program's eleven-row sequence on int, double and the
// program's class (my_struct), repeated five times in one process with the
// same values, for N = 10^5 and 10^6 (or the N given as arguments). A
// long-running program reuses its size classes: this shows whether zarn keeps
// its speed on memory that earlier repetitions scattered. Writes one line per
// repetition: zarn's and std::list's totals and the ratio.
// Arguments: the sizes N; "--tables" also writes every repetition's table;
// "--types=int,double,class" (any of them; all by default) chooses the
// element types; "--smoke" runs N = 1000 only; options of the benchmark
// library's form (--benchmark_...) are ignored.
#include <zarn/list.h>
#include <zarn/runtime.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "programs/list_benchmark/benchmark_run.h"

namespace {

constexpr int repetitions = 5;

// The two totals of a section's "total" line.
bool read_totals(const std::string& table, double& zarn_total, double& std_total) {
  const std::size_t at = table.rfind("total ");
  if (at == std::string::npos) return false;
  return std::sscanf(table.c_str() + at, "total %lf sec %lf sec", &zarn_total, &std_total) == 2;
}

// The five repetitions for n elements of type T.
template <class T>
bool repeat(int n, bool tables) {
  double first_zarn = 0;
  for (int r = 1; r <= repetitions; ++r) {
    {
      std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
      zarn::shared_random_generator().seed_with(static_cast<std::uint32_t>(n) * 4321u);
    }
    std::ostringstream table;
    double zarn_total = 0, std_total = 0;
    {
      zarn::list<T> z;
      std::list<T> s;
      list_benchmark::benchmark_run(n, z, s, table);
    }
    if (!read_totals(table.str(), zarn_total, std_total)) {
      std::fprintf(stderr, "no totals in the table:\n%s", table.str().c_str());
      return false;
    }
    if (tables) std::printf("%s", table.str().c_str());
    if (r == 1) first_zarn = zarn_total;
    std::printf("%10d   %8.3f s   %8.3f s   %5.2f   (%.2fx the first)\n", r, zarn_total, std_total,
                zarn_total / std_total, zarn_total / first_zarn);
    std::fflush(stdout);
  }
  std::printf("\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool tables = false;
  std::string types = "int,double,class";
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--tables")
      tables = true;
    else if (arg == "--smoke")
      sizes.push_back(1000);
    else if (arg.rfind("--types=", 0) == 0)
      types = std::string(arg.substr(8));
    else if (arg.rfind("--", 0) != 0)
      sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  // Whether type is one of the comma-separated names in types.
  auto wanted = [&types](std::string_view type) {
    for (std::size_t at = 0; at <= types.size();) {
      std::size_t end = types.find(',', at);
      if (end == std::string::npos) end = types.size();
      if (std::string_view(types).substr(at, end - at) == type) return true;
      at = end + 1;
    }
    return false;
  };
  for (const int n : sizes) {
    for (const std::string_view type : {"int", "double", "class"}) {
      if (!wanted(type)) continue;
      std::printf("N = %d, %s\n", n, std::string(type).c_str());
      std::printf("repetition   zarn::list    std::list    ratio\n");
      bool ok = true;
      if (type == "int")
        ok = repeat<int>(n, tables);
      else if (type == "double")
        ok = repeat<double>(n, tables);
      else
        ok = repeat<my_struct>(n, tables);
      if (!ok) return 1;
    }
  }
  return 0;
}
