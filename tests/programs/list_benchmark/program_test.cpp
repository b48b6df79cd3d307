// SPDX-License-Identifier: MIT
// The built list_benchmark program, run through pipes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace {

using zarn_test::program_result;
using zarn_test::split_lines;

const char* const intro[] = {
    "We compare the list data types of ZARN (zarn::list) and the C++ standard",
    "library (std::list). To see a considerably difference you should use a ",
    "large number of entries  e.g. N >= 1 Million.",
};
const char* const prompt = "Number of list entries: N =  ";
const char* const headers[] = {
    "LIST<INT>          zarn::list   std::list",
    "LIST<DOUBLE>       zarn::list   std::list",
    "LIST<CLASS>        zarn::list   std::list",
};
const char* const labels[] = {"build list     ", "pop and push   ", "reversing      ", "copy constr    ",
                              "assignment     ", "clearing       ", "sorting        ", "sorting again  ",
                              "merging        ", "unique         ", "iteration      "};
const std::string rule41(41, '-');
const std::string rule44(44, '-');

program_result run_with_input(const std::string& input) {
  return zarn_test::run_build_program({LIST_BENCHMARK_PROGRAM}, input);
}

// Parses "    x.xxx sec    y.yyy sec" at column 15 of a row; the times start
// at columns 19 and 32.
bool parse_times(const std::string& line, double& zarn_time, double& std_time) {
  static const std::regex times(R"(    (\d\.\d{3}) sec    (\d\.\d{3}) sec)");
  std::smatch m;
  const std::string tail = line.substr(15);
  if (!std::regex_match(tail, m, times)) return false;
  zarn_time = std::atof(m[1].str().c_str());
  std_time = std::atof(m[2].str().c_str());
  return m.position(1) + 15 == 19 && m.position(2) + 15 == 32;
}

// Checks the whole output of a complete run line by line.
void expect_complete_run(const program_result& r) {
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = split_lines(r.out);
  // intro (1 + 3 + 1), prompt line, 3 sections of 2 + 11 + 2 + 2, then "", FINISHED, "".
  ASSERT_EQ(lines.size(), 6u + 3 * 17 + 3) << r.out;
  std::size_t at = 0;
  EXPECT_EQ(lines[at++], "");
  for (const char* line : intro) EXPECT_EQ(lines[at++], line);
  EXPECT_EQ(lines[at++], "");
  EXPECT_EQ(lines[at++], prompt);  // standard input is a pipe: the line end of the prompt's line follows
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    EXPECT_EQ(lines[at++], header);
    EXPECT_EQ(lines[at++], rule41);
    double zarn_sum = 0, std_sum = 0;
    for (const char* label : labels) {
      const std::string& row = lines[at++];
      SCOPED_TRACE(row);
      EXPECT_EQ(row.substr(0, 15), label);
      double zt = -1, st = -1;
      ASSERT_TRUE(parse_times(row, zt, st));
      zarn_sum += zt;
      std_sum += st;
    }
    EXPECT_EQ(lines[at++], rule44);  // no difference line, no error line
    const std::string& total = lines[at++];
    EXPECT_EQ(total.substr(0, 15), "total          ");
    double zarn_total = -1, std_total = -1;
    ASSERT_TRUE(parse_times(total, zarn_total, std_total)) << total;
    // The totals add the unrounded times: within the rounding of 11 rows.
    EXPECT_NEAR(zarn_total, zarn_sum, 0.0061);
    EXPECT_NEAR(std_total, std_sum, 0.0061);
    EXPECT_EQ(lines[at++], "");
    EXPECT_EQ(lines[at++], "");
  }
  EXPECT_EQ(lines[at++], "");
  EXPECT_EQ(lines[at++], "FINISHED");
  EXPECT_EQ(lines[at++], "");
  EXPECT_TRUE(r.out.ends_with("\n\nFINISHED\n\n"));
}

// Times are not compared with fixed figures (a busy machine may stretch any
// of them); the layout, the totals and the absence of differences are.
TEST(ListBenchmarkProgram, CompleteRuns) {
  for (const char* input : {"0\n", "1\n", "2000\n", "4000\n"}) {
    SCOPED_TRACE(input);
    expect_complete_run(run_with_input(input));
  }
}

TEST(ListBenchmarkProgram, JunkBeforeTheNumberIsReportedAndAskedAgain) {
  const program_result r = run_with_input("abc\n  x7\n12\n");
  EXPECT_NE(r.out.find(std::string(prompt) + "read_int: illegal input \"a\"\n" + prompt +
                       "read_int: illegal input \"x\"\n" + prompt + "\n" + headers[0] + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\n\nFINISHED\n\n"));
}

// Inputs the program refuses: one line on standard error, a non-zero exit,
// and no table.
TEST(ListBenchmarkProgram, RefusedInputs) {
  struct refusal {
    const char* input;
    const char* message;  // a part of the standard error line
  };
  for (const refusal c : {refusal{"-5\n", "negative"}, {"", "end of input"}, {"2147483647\n", "memory"}}) {
    SCOPED_TRACE(c.input);
    const program_result r = run_with_input(c.input);
    ASSERT_TRUE(r.started);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out.find("LIST<"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(prompt), std::string::npos);
  }
}

}  // namespace
