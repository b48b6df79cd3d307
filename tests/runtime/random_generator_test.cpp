// SPDX-License-Identifier: MIT
#include <zarn/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace {

// Steps a generator has taken since a reference copy: compares the tables.
bool same_state(const zarn::random_generator& a, const zarn::random_generator& b) {
  // The two positions count as well: equal tables read from different places would continue
  // differently. Mode, mask and range are left out, so generators in different modes can still
  // match.
  return std::memcmp(a.table(), b.table(), sizeof(std::uint32_t) * zarn::random_generator::table_length) == 0 &&
         a.rear() == b.rear() && a.front() == b.front();
}

// How many steps g must take to reach the state of target (at most limit).
int steps_between(zarn::random_generator g, const zarn::random_generator& target, int limit = 100) {
  // g is a copy, so the caller's generator doesn't move. Equal states give 0, and limit itself is
  // still tried.
  for (int n = 0; n <= limit; ++n) {
    if (same_state(g, target)) return n;
    g.draw_raw();
  }
  // No valid step count is negative, so a target out of reach fails every comparison with an
  // expected count.
  return -1;
}

zarn::random_generator seeded(std::uint32_t s) {
  // Construction already seeds from the clock and raises seed_counter; seed_with then replaces
  // that state with a repeatable one.
  zarn::random_generator g;
  g.seed_with(s);
  return g;
}

// The reference values come from an independent implementation of the
// generator (random_reference.py), run at test time.
TEST(RandomGenerator, MatchesIndependentReference) {
#ifndef ZARN_PYTHON3
  GTEST_SKIP() << "no python3 interpreter was found at configure time";
#else
  const zarn_test::program_result ref = zarn_test::run_program({ZARN_PYTHON3, ZARN_RANDOM_REFERENCE}, "");
  ASSERT_TRUE(ref.started);
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  int cases = 0;
  // Each line reads: kind, seed, the arguments of that kind (low and high for "in", p for "top",
  // none otherwise), a count, then that many expected values.
  for (const std::string& line : zarn_test::split_lines(ref.out)) {
    SCOPED_TRACE(line.substr(0, 40));
    std::istringstream in(line);
    std::string kind;
    long long seed = 0;
    in >> kind >> seed;
    // The seed is read as long long so that values above INT_MAX survive until the cast to 32
    // bits.
    zarn::random_generator g = seeded(static_cast<std::uint32_t>(seed));
    long long low = 0, high = 0;
    int p = 0, count = 0;
    if (kind == "in") in >> low >> high;
    if (kind == "top") in >> p;
    in >> count;
    for (int i = 0; i < count; ++i) {
      long long expected = 0;
      // A line with fewer values than its count stops here instead of being compared with 0.
      ASSERT_TRUE(in >> expected);
      long long actual = 0;
      if (kind == "raw")
        actual = g.draw_raw();
      else if (kind == "in")
        actual = g.draw_in(static_cast<int>(low), static_cast<int>(high));
      else if (kind == "u32")
        actual = g.draw_u32();
      else if (kind == "bit")
        actual = g.draw_bit() ? 1 : 0;
      else if (kind == "top")
        actual = g.draw_top_bits(p);
      else
        FAIL() << "unknown case " << kind;
      ASSERT_EQ(actual, expected) << "value " << i;
    }
    ++cases;
  }
  // Without this, a script that printed nothing would pass.
  EXPECT_GT(cases, 0);
#endif
}

TEST(RandomGenerator, ConstructionModes) {
  zarn::random_generator plain;
  EXPECT_TRUE(plain.in_bits_mode());
  EXPECT_EQ(plain.bits(), 31);
  EXPECT_EQ(plain.mask(), 0xffffffffu);
  EXPECT_EQ(plain.rear(), 0);
  EXPECT_EQ(plain.front(), 3);

  struct bits_case {
    int p;
    std::uint32_t mask;
  };
  // For p from 1 to 31 the mask is 2^p - 1, so 8 gives 255. Any other p gives all ones, yet bits()
  // still returns p as it was passed.
  for (const bits_case c :
       {bits_case{1, 1u}, {8, 255u}, {31, 0x7fffffffu}, {0, 0xffffffffu}, {40, 0xffffffffu}, {-3, 0xffffffffu}}) {
    SCOPED_TRACE(c.p);
    zarn::random_generator g(c.p);
    EXPECT_TRUE(g.in_bits_mode());
    EXPECT_EQ(g.bits(), c.p);
    EXPECT_EQ(g.mask(), c.mask);
  }

  zarn::random_generator range(3, 17);
  EXPECT_FALSE(range.in_bits_mode());
  EXPECT_EQ(range.low(), 3);
  // Width is high - low, 17 - 3 = 14, one less than the number of values. The mask is the next
  // all-ones number, 15.
  EXPECT_EQ(range.width(), 14u);
  EXPECT_EQ(range.mask(), 15u);
  zarn::random_generator inverted(9, 2);
  // An inverted range gets width 0 rather than a wrapped 2 - 9, so each draw gives low.
  EXPECT_EQ(inverted.width(), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(inverted.draw(), 9);
}

TEST(RandomGenerator, RangeMasks) {
  struct mask_case {
    std::uint32_t width, mask;
  };
  // The expected mask is the smallest 2^k - 1 not below the width: 7 stays 7, 8 needs 15, and 9999
  // needs 16383. From 0x80000000 on, all 32 bits are needed.
  for (const mask_case c : {mask_case{0, 0},
                            {1, 1},
                            {2, 3},
                            {7, 7},
                            {8, 15},
                            {15, 15},
                            {9999, 16383},
                            {0x40000000u, 0x7fffffffu},
                            {0x7fffffffu, 0x7fffffffu},
                            {0x80000000u, 0xffffffffu},
                            {0xffffffffu, 0xffffffffu}}) {
    EXPECT_EQ(zarn::range_mask(c.width), c.mask) << c.width;
  }
}

TEST(RandomGenerator, BitsModeDraws) {
  zarn::random_generator g = seeded(7);
  // use_bits returns the previous setting, here the default 31. The later calls return 8 and then
  // 0, the argument as given and not the 31 bits it stands for.
  EXPECT_EQ(g.use_bits(8), 31);
  int largest = 0;
  for (int i = 0; i < 5000; ++i) {
    const int v = g.draw();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 255);
    largest = std::max(largest, v);
  }
  EXPECT_EQ(largest, 255);
  EXPECT_EQ(g.use_bits(0), 8);
  EXPECT_EQ(g.mask(), 0xffffffffu);
  EXPECT_EQ(g.use_bits(40), 0);
  EXPECT_EQ(g.mask(), 0xffffffffu);

  // All 31 bits: the same values as the raw draws of a twin generator.
  zarn::random_generator twin = g;
  bool high_half = false;
  for (int i = 0; i < 1000; ++i) {
    const int v = g.draw();
    ASSERT_EQ(v, twin.draw_raw());
    // Values above 0x3fffffff have bit 30 set, so one of them shows that the top bit of a 31-bit
    // draw is not masked away.
    high_half = high_half || v > 0x3fffffff;
  }
  EXPECT_TRUE(high_half);
}

TEST(RandomGenerator, UseRangeAndUseBitsKeepTheTable) {
  zarn::random_generator g = seeded(99);
  const zarn::random_generator before = g;
  g.use_range(-4, 4);
  EXPECT_TRUE(same_state(g, before));
  EXPECT_EQ(g.bits(), 31);
  EXPECT_EQ(g.mask(), 15u);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(g.draw());
  // Width 8 has mask 15, which also lets 9 to 15 through. The exact set shows that those never
  // come out as 5 to 11 and that both ends are reached.
  EXPECT_EQ(seen, (std::set<int>{-4, -3, -2, -1, 0, 1, 2, 3, 4}));

  const zarn::random_generator in_range = g;
  EXPECT_EQ(g.use_bits(5), 31);
  EXPECT_TRUE(same_state(g, in_range));
  EXPECT_EQ(g.low(), -4);  // low and width stay for a later use_range
  EXPECT_EQ(g.width(), 8u);
}

TEST(RandomGenerator, DrawInBoundsStepsAndMode) {
  zarn::random_generator g = seeded(12340);
  const zarn::random_generator start = g;

  // An empty range gives 0 here, not low as a draw after use_range does.
  EXPECT_EQ(g.draw_in(5, 4), 0);
  EXPECT_TRUE(same_state(g, start));  // no step for an empty range

  EXPECT_EQ(g.draw_in(7, 7), 7);
  // A range of one value still costs a step, so the sequence moves on although the result is known
  // beforehand.
  EXPECT_EQ(steps_between(start, g), 1);

  // The benchmark's draws: 1 .. 10000 only, both ends reached, mode unchanged.
  std::vector<int> hits(10001, 0);
  // With 10000 possible values, each is expected about 40 times, so a missing end points to a
  // wrong bound and not to chance.
  for (int i = 0; i < 400000; ++i) {
    const int v = g.draw_in(1, 10000);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 10000);
    ++hits[static_cast<std::size_t>(v)];
  }
  EXPECT_GT(hits[1], 0);
  EXPECT_GT(hits[10000], 0);
  EXPECT_TRUE(g.in_bits_mode());
  EXPECT_EQ(g.mask(), 0xffffffffu);

  // In range mode draw_in restores the range afterwards.
  g.use_range(100, 103);
  EXPECT_EQ(g.draw_in(-1, -1), -1);
  for (int i = 0; i < 50; ++i) {
    const int v = g.draw();
    ASSERT_GE(v, 100);
    ASSERT_LE(v, 103);
  }
}

// Ranges of width 2^31 or more are uniform over the whole range.
TEST(RandomGenerator, WideRangesCoverBothHalves) {
  zarn::random_generator g = seeded(5);
  int negative = 0, above_low_half = 0;
  for (int i = 0; i < 4000; ++i) {
    // This width is 2^32 - 1, which overflows int and exceeds the 31 bits of a raw draw. The range
    // from -3 below has width 2^31 + 2 and needs all 32 bits too.
    const int v = g.draw_in(INT_MIN, INT_MAX);
    negative += v < 0;
    const int w = g.draw_in(-3, INT_MAX);
    ASSERT_GE(w, -3);
    above_low_half += w > (INT_MAX / 2);
  }
  // About 2000 of 4000 draws should be negative, with a standard deviation near 32, so the limits
  // lie some 15 deviations away.
  EXPECT_GT(negative, 1500);
  EXPECT_LT(negative, 2500);
  EXPECT_GT(above_low_half, 1500);
  EXPECT_LT(above_low_half, 2500);

  g.use_range(INT_MIN, 0);  // width exactly 2^31
  EXPECT_EQ(g.mask(), 0xffffffffu);
  for (int i = 0; i < 1000; ++i) ASSERT_LE(g.draw(), 0);
}

TEST(RandomGenerator, DrawU32UsesOneExtraStepPer31Draws) {
  zarn::random_generator g = seeded(3);
  zarn::random_generator counter = g;
  const zarn::random_generator start = g;
  g.draw_u32();
  // One step supplies the draw and one fills a buffer of 31 spare bits. Thus 31 draws take 31 + 1
  // = 32 steps, and the 32nd takes two more, 34.
  EXPECT_EQ(steps_between(start, g), 2);
  for (int i = 0; i < 30; ++i) g.draw_u32();
  EXPECT_EQ(steps_between(start, g), 32);
  g.draw_u32();  // the buffer is empty again: refill
  EXPECT_EQ(steps_between(start, g), 34);

  // Bit 31 is set in some results and clear in others.
  bool set = false, clear = false;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t v = counter.draw_u32();
    set = set || (v >> 31) != 0;
    clear = clear || (v >> 31) == 0;
  }
  EXPECT_TRUE(set && clear);
}

TEST(RandomGenerator, UnitIntervalDraws) {
  zarn::random_generator g = seeded(1);
  for (int i = 0; i < 10000; ++i) {
    const double d = g.draw_unit_double();
    ASSERT_GE(d, 0.0);
    // The upper end is inclusive: the largest raw value gives exactly 1.0, so callers can't rely
    // on a result below 1.
    ASSERT_LE(d, 1.0);
    const float f = g.draw_unit_float();
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 1.0f);
  }
  // The scale of both draws against the raw value of a twin: raw / (2^31 - 1)
  // reaches exactly 0.0 and 1.0 at the ends of the raw range.
  zarn::random_generator a = seeded(77), b = seeded(77);
  for (int i = 0; i < 100; ++i) {
    const int raw = b.draw_raw();
    EXPECT_EQ(a.draw_unit_double(), raw / 2147483647.0);
  }
  for (int i = 0; i < 100; ++i) {
    const int raw = b.draw_raw();
    // Exact equality holds only if the conversion to float comes before the multiplication. The
    // twins carry on from the first loop, so an extra step taken there would show here as well.
    EXPECT_EQ(a.draw_unit_float(), static_cast<float>(raw) * 4.656613e-10f);
  }
}

TEST(RandomGenerator, ExtractionChainsAndNarrows) {
  zarn::random_generator g = seeded(2024), twin = seeded(2024);
  char c = 0;
  unsigned char uc = 0;
  int i = 0;
  unsigned int u = 0;
  long l = 0;
  unsigned long ul = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  // Extraction runs from left to right and the twin must draw in the same order; swapping two
  // targets would shift the later values.
  g >> c >> uc >> i >> u >> l >> ul >> d >> f >> b;
  EXPECT_EQ(c, static_cast<char>(twin.draw() & 0xff));
  EXPECT_EQ(uc, static_cast<unsigned char>(twin.draw() & 0xff));
  EXPECT_EQ(i, twin.draw());
  EXPECT_EQ(u, static_cast<unsigned int>(twin.draw()));
  EXPECT_EQ(l, twin.draw());
  EXPECT_EQ(ul, static_cast<unsigned long>(twin.draw()));
  EXPECT_EQ(d, twin.draw_unit_double());
  EXPECT_EQ(f, twin.draw_unit_float());
  EXPECT_EQ(b, twin.draw_bit());
  // Equal states at the end show that no extraction took a hidden extra step.
  EXPECT_TRUE(same_state(g, twin));
}

TEST(RandomGenerator, ClockSeedingCountsAndDiffers) {
  zarn::random_generator g;
  // Read after g is constructed, because construction is itself a clock seeding and would make the
  // difference 3.
  const std::uint32_t before = zarn::seed_counter.load();
  const int s1 = g.reseed_from_clock();
  const int s2 = g.reseed_from_clock();
  EXPECT_EQ(zarn::seed_counter.load(), before + 2);
  // Same second (almost always) but different counters: different seeds,
  // unless the calendar time is 0 mod 2^32, which it is not.
  EXPECT_NE(s1, s2);
  // The returned int is the whole seed: cast back to unsigned, it rebuilds the state, so a noted
  // seed can replay a run.
  zarn::random_generator replay = seeded(static_cast<std::uint32_t>(s2));
  EXPECT_TRUE(same_state(g, replay));

  zarn::random_generator x, y;  // constructed in the same second
  EXPECT_FALSE(same_state(x, y));
}

TEST(RandomGenerator, SharedInstanceUnderItsLock) {
  EXPECT_FALSE(zarn::random_lock.is_locked());
  int a = 0, b = 0;
  {
    // The generator is shared by the whole process, so seeding and drawing stay under one hold;
    // otherwise another thread could draw in between.
    std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
    EXPECT_TRUE(zarn::random_lock.is_locked());
    zarn::shared_random_generator().seed_with(1234);
    a = zarn::shared_random_generator().draw_in(1, 10000);
  }
  EXPECT_FALSE(zarn::random_lock.is_locked());
  {
    std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
    zarn::shared_random_generator().seed_with(1234);
    b = zarn::shared_random_generator().draw_in(1, 10000);
  }
  // Reseeding discards whatever was drawn before, so both blocks get the same first value.
  EXPECT_EQ(a, b);
  EXPECT_EQ(&zarn::shared_random_generator(), &zarn::shared_random_generator());
}

}  // namespace
