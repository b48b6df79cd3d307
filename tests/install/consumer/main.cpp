// A program that uses the installed library.
#include <zarn/memory.h>

#include <cstdio>

int main() {
  void* p = zarn::acquire_chunk(24);
  zarn::release_chunk(p, 24);
  if (zarn::acquire_chunk(24) != p) return 1;
  std::puts("consumer ok");
  return 0;
}
