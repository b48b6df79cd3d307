#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reference values for zarn::random_generator, computed independently.

Additive feedback generator: a table of 31 words, x = t[front] += t[rear]
(mod 2^32), both positions advance with wrap, the raw value is x >> 1.
Seeding: t[0] = s, t[i] = t[i-1] * 1103515245 + 12345 (mod 2^32), rear = 0,
front = 3, then 310 steps discarded.

Output, one case per line:
  raw <seed> <count> v...          draw_raw after seed_with(seed)
  in <seed> <low> <high> <count> v...   draw_in(low, high) after seed_with(seed)
  u32 <seed> <count> v...          draw_u32 after seed_with(seed), empty bit buffer
  bit <seed> <count> v...          draw_bit (0/1) after seed_with(seed)
  top <seed> <p> <count> v...      draw_top_bits(p) after seed_with(seed)
"""

M32 = 0xFFFFFFFF


class Generator:
    def __init__(self, seed):
        t = [seed & M32]
        for i in range(1, 31):
            t.append((t[i - 1] * 1103515245 + 12345) & M32)
        self.t = t
        self.rear = 0
        self.front = 3
        self.buffer = 1
        for _ in range(310):
            self.word()

    def word(self):
        self.t[self.front] = (self.t[self.front] + self.t[self.rear]) & M32
        x = self.t[self.front]
        self.front = (self.front + 1) % 31
        self.rear = (self.rear + 1) % 31
        return x

    def raw(self):
        return self.word() >> 1

    def draw_in(self, low, high):
        if high < low:
            return 0
        width = high - low
        if width >= 2 ** 31:
            # Wide range: 32-bit candidates of two steps, rejected above width.
            while True:
                r = ((self.raw() << 1) & M32) | (self.raw() >> 30)
                if r <= width:
                    return low + r
        mask = 1
        while mask <= width:
            mask <<= 1
        mask -= 1
        r = self.raw() & mask
        while r > width:
            r = self.raw() & mask
        return low + r

    def u32(self):
        if self.buffer == 1:
            self.buffer = self.raw() | 0x80000000
        v = self.raw()
        r = ((self.buffer & 1) << 31) | v
        self.buffer >>= 1
        return r

    def bit(self):
        return (self.word() >> 17) & 1

    def top(self, p):
        raw = self.raw()
        if p <= 0:
            return 0
        p = min(p, 31)
        return (raw >> (31 - p)) & ((1 << p) - 1)


def main():
    seeds = [0, 1, 42, 12340, 1234000000 & M32, M32]
    count = 40
    lines = []
    for s in seeds:
        g = Generator(s)
        lines.append(["raw", s, count] + [g.raw() for _ in range(count)])
    ranges = [(1, 10000), (7, 7), (-5, 5), (0, 1), (-2**31, 2**31 - 1), (-3, 2**31 - 1), (2**30, 2**31 - 1)]
    for s in (1, 12340):
        for low, high in ranges:
            g = Generator(s)
            lines.append(["in", s, low, high, count] + [g.draw_in(low, high) for _ in range(count)])
    for s in (42, M32):
        g = Generator(s)
        n = 70  # more than two refills of the bit buffer
        lines.append(["u32", s, n] + [g.u32() for _ in range(n)])
        g = Generator(s)
        lines.append(["bit", s, count] + [g.bit() for _ in range(count)])
        for p in (0, 1, 8, 31, 40):
            g = Generator(s)
            lines.append(["top", s, p, count] + [g.top(p) for _ in range(count)])
    for line in lines:
        print(" ".join(str(v) for v in line))


if __name__ == "__main__":
    main()
