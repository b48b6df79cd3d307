// The list_benchmark program's eleven-row sequence on int, repeated five times
// in one process with the same values, for N = 10^5 and 10^6 (or the N given
// as arguments). A long-running program reuses its size classes: this shows
// whether zarn keeps its speed on memory that earlier repetitions scattered.
// Writes one line per repetition: zarn's and std::list's totals and the ratio.
// Arguments: the sizes N; "--tables" also writes every repetition's table;
// "--smoke" runs N = 1000 only; options of the benchmark library's form
// (--benchmark_...) are ignored.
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool tables = false;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--tables")
      tables = true;
    else if (arg == "--smoke")
      sizes.push_back(1000);
    else if (arg.rfind("--", 0) != 0)
      sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  for (const int n : sizes) {
    std::printf("N = %d\n", n);
    std::printf("repetition   zarn::list    std::list    ratio\n");
    double first_zarn = 0;
    for (int r = 1; r <= repetitions; ++r) {
      {
        std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
        zarn::shared_random_generator().seed_with(static_cast<std::uint32_t>(n) * 4321u);
      }
      std::ostringstream table;
      double zarn_total = 0, std_total = 0;
      {
        zarn::list<int> z;
        std::list<int> s;
        list_benchmark::benchmark_run(n, z, s, table);
      }
      if (!read_totals(table.str(), zarn_total, std_total)) {
        std::fprintf(stderr, "no totals in the table:\n%s", table.str().c_str());
        return 1;
      }
      if (tables) std::printf("%s", table.str().c_str());
      if (r == 1) first_zarn = zarn_total;
      std::printf("%10d   %8.3f s   %8.3f s   %5.2f   (%.2fx the first)\n", r, zarn_total, std_total,
                  zarn_total / std_total, zarn_total / first_zarn);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
