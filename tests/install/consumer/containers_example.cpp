#include <zarn/allocator.h>

#include <cstddef>
#include <functional>
#include <iostream>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

int main() {
  const std::string_view text = "the cat saw the dog and the dog saw the cat";

  // Word counts in a hash map whose nodes come from this thread's memory manager.
  std::unordered_map<std::string_view, int, std::hash<std::string_view>, std::equal_to<std::string_view>,
                     zarn::allocator<std::pair<const std::string_view, int>>>
      counts;
  for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
    end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    ++counts[text.substr(start, end - start)];
  }

  // The same counts in order, in a std::pmr container on the manager's resource.
#if defined(__cpp_lib_memory_resource)
  std::pmr::map<std::string_view, int> ordered(counts.begin(), counts.end(), zarn::manager_resource());
#else  // no <memory_resource> (libc++ 14): a std::map on zarn::allocator instead
  std::map<std::string_view, int, std::less<std::string_view>, zarn::allocator<std::pair<const std::string_view, int>>>
      ordered(counts.begin(), counts.end());
#endif
  for (const auto& [word, n] : ordered) std::cout << word << ' ' << n << '\n';  // and 1, cat 2, dog 2, saw 2, the 4
}
