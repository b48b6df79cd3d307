#include <zarn/memory.h>

#include <gtest/gtest.h>

TEST(MemoryManager, Smoke) {
  void* p = zarn::acquire_chunk(24);
  zarn::release_chunk(p, 24);
  EXPECT_EQ(zarn::acquire_chunk(24), p);
}
