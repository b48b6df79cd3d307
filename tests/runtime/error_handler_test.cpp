// SPDX-License-Identifier: MIT
// The default and the throwing error handler, the handler slot and the
// location suffix of library reports.
#include <zarn/runtime.h>
#include <zarn/string.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/emulation.h"
#include "common/throwing_handler.h"

namespace {

// Each test starts from the default handler; the handler found before comes
// back afterwards, whatever the test installed.
struct HandlerSlot : ::testing::Test {
  zarn_test::error_handler_scope restore{zarn::default_error_handler};
};

TEST(DefaultHandler, ErrorPrintsTheReportAndAborts) {
  EXPECT_DEATH(zarn::default_error_handler(1, "dlist::pop on empty list."),
               "^\nZARN ERROR HANDLER\n\tdlist::pop on empty list.\n\n\n" + zarn_test::abort_note_pattern() + "$");
}

TEST(DefaultHandler, WarningAndNegativeNumbersReturn) {
  testing::internal::CaptureStderr();
  zarn::default_error_handler(0, "careful");
  zarn::default_error_handler(-3, "odd");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nZARN WARNING\n\tcareful\n\n"
            "\nZARN ERROR HANDLER\n\todd\n\n");
}

TEST(DefaultHandler, IsCurrentFromLoadTime) { EXPECT_EQ(zarn::get_error_handler(), zarn::default_error_handler); }

TEST_F(HandlerSlot, SetReturnsTheEntryAndGetReturnsTheHandler) {
  EXPECT_EQ(zarn::set_error_handler(zarn::exception_error_handler), zarn::error_handler);
  EXPECT_EQ(zarn::get_error_handler(), zarn::exception_error_handler);
  // The entry itself would call itself without end: refused, the handler stays.
  EXPECT_EQ(zarn::set_error_handler(zarn::error_handler), zarn::error_handler);
  EXPECT_EQ(zarn::get_error_handler(), zarn::exception_error_handler);
}

TEST_F(HandlerSlot, ThrowingHandlerCarriesNumberAndMessage) {
  zarn::set_error_handler(zarn::exception_error_handler);
  try {
    zarn::error_handler(999, "memory_manager::allocate_vector: out of memory");
    FAIL() << "no exception";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 999);
    EXPECT_STREQ(e.message, "memory_manager::allocate_vector: out of memory");
  }
}

TEST_F(HandlerSlot, ThrowingHandlerCutsLongMessagesTo255) {
  zarn::set_error_handler(zarn::exception_error_handler);
  const std::string text(300, 'x');
  try {
    zarn::error_handler(1, text.c_str());
    FAIL() << "no exception";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(std::string(e.message), text.substr(0, 255));
  }
}

TEST_F(HandlerSlot, ThrowingHandlerPrintsWarningsAndReturns) {
  zarn::set_error_handler(zarn::exception_error_handler);
  testing::internal::CaptureStderr();
  zarn::error_handler(0, "link failed");
  zarn::error_handler(-1, "odd");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZARN WARNING:link failed\nZARN WARNING:odd\n");
}

TEST_F(HandlerSlot, CheckCondition) {
  zarn::set_error_handler(zarn::exception_error_handler);
  EXPECT_TRUE(zarn::check_condition(true, "never", 1));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zarn::check_condition(false, "soft", 0));  // the handler returns for 0
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZARN WARNING:soft\n");
  EXPECT_THROW(zarn::check_condition(false, "hard", 4), zarn::zarn_exception);
}

TEST_F(HandlerSlot, ReportAppendsUnitAndLine) {
  zarn::set_error_handler(zarn::exception_error_handler);
  int line = 0;
  try {
    line = __LINE__ + 1;
    ZARN_REPORT(4, "_dlist", "bucket_sort: value 7 out of range");
    FAIL() << "no exception";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 4);
    EXPECT_EQ(std::string(e.message), "bucket_sort: value 7 out of range (_dlist:" + std::to_string(line) + ")");
  }
}

}  // namespace

namespace {

TEST(DemangleName, GivesTheReadableFormOrTheNameUnchanged) {
  struct Case {
    const char* name;
    const char* readable;
  };
  const Case cases[] = {
      {"_ZN4zarn5dlist4pushEPNS_10dlist_itemE", "zarn::dlist::push(zarn::dlist_item*)"},
      {"_Z3fooi", "foo(int)"},
      {"plain_name", "plain_name"},
      {"--help", "--help"},         // never taken for an option of the tool
      {"a b; rm -rf x", "a b; rm -rf x"},  // no shell sees it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(zarn::demangle_name(zarn::string(c.name)).characters(), c.readable);
  }
}

TEST(DemangleName, LongOutputIsReadWholeAndItsFirstLineCut) {
  // The tool echoes a name it can't decode: 100 000 bytes, more than a pipe
  // holds, so the tool finishes only when its output is read while it runs.
  const std::string name(100000, 'a');
  EXPECT_EQ(std::string(zarn::demangle_name(zarn::string(name.c_str())).characters()), std::string(4095, 'a'));
}

TEST(DemangleName, MissingToolGivesTheNameBack) {
  const char* saved = std::getenv("PATH");
  const std::string path = saved != nullptr ? saved : "";
  setenv("PATH", "/nonexistent", 1);
  const zarn::string result = zarn::demangle_name(zarn::string("_Z3fooi"));
  setenv("PATH", path.c_str(), 1);
  EXPECT_STREQ(result.characters(), "_Z3fooi");
}

}  // namespace
