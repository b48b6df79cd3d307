// SPDX-License-Identifier: MIT
// Starting programs, opening documents and the machine queries. Programs are
// ones every Linux has (true, sh, touch, sleep); they write only into the
// test's private directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zarn/detail/system.h>
#include <zarn/system.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <thread>

#include "system_test_helpers.h"

namespace {

using system_test::appears;
using system_test::environment_setting;
using system_test::exists;
using system_test::read_file;
using system_test::write_file;
using strings = std::vector<std::string>;

// Each test runs in a fresh directory held in root, which the base class removes afterwards, so
// programs started here may create files under path() freely. run() hands over one command line,
// so a path with a blank in it has to be quoted by the test.
class ProcessTest : public system_test::private_directory {
 protected:
  // Runs command and waits; the command is built from the test's paths.
  bool run(const std::string& command) { return zarn::run_and_wait(zarn::string(command.c_str()), false); }
};

TEST(CommandLine, WordsFollowTheQuotingRules) {
  struct split_case {
    const char* line;
    strings words;
  };
  const split_case cases[] = {
      {"printf '%s' \"a b\"", {"printf", "%s", "a b"}},
      {"  a \t b  ", {"a", "b"}},
      {"", {}},
      {"   ", {}},
      {"''", {""}},
      {"x \"\" y", {"x", "", "y"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'it''s' 'a\\b'", {"its", "a\\b"}},
      {R"("q\"x\\y\n")", {"q\"x\\y\\n"}},
      {R"(a\ b \$HOME \')", {"a b", "$HOME", "'"}},
      {"$HOME *.txt a;b |c", {"$HOME", "*.txt", "a;b", "|c"}},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.line);
    // The old entry shows that the split replaces the contents of words instead of appending; the
    // blank lines must end with an empty vector.
    strings words{"stale"};
    EXPECT_TRUE(zarn::detail::split_command_line(c.line, words));
    EXPECT_EQ(words, c.words);
  }
  // Each of these ends in the middle of something: an open single quote, an open double quote, or
  // a backslash with no character after it.
  for (const char* bad : {"'open", "say \"open", "trailing\\"}) {
    SCOPED_TRACE(bad);
    strings words;
    EXPECT_FALSE(zarn::detail::split_command_line(bad, words));
  }
}

TEST_F(ProcessTest, ProgramsAreFoundOnPath) {
  const std::string sh = zarn::detail::find_program("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(::access(sh.c_str(), X_OK), 0);
  // A full path to an executable comes back unchanged, without a search.
  EXPECT_EQ(zarn::detail::find_program(sh), sh);
  EXPECT_EQ(zarn::detail::find_program("zarn-no-such-program"), "");
  // write_file creates the file without execute permission, so even an explicit path to it is
  // refused.
  write_file(path("not_executable"), "#!/bin/sh\n");
  EXPECT_EQ(zarn::detail::find_program(path("not_executable")), "");
  {
    // PATH holds nothing but root until the closing brace restores it. The same name is looked up
    // twice with only the chmod in between, so the permission alone decides the result.
    environment_setting only_root("PATH", root);
    EXPECT_EQ(zarn::detail::find_program("not_executable"), "");
    ASSERT_EQ(::chmod(path("not_executable").c_str(), 0755), 0);
    EXPECT_EQ(zarn::detail::find_program("not_executable"), path("not_executable"));
  }
}

TEST_F(ProcessTest, RunAndWaitWaitsAndPassesArgumentsUnchanged) {
  EXPECT_TRUE(run("true"));
  EXPECT_TRUE(run("sh -c 'exit 3'")) << "started is what counts, not the exit status";
  // sh takes the first argument after its script as $0, so the path travels as an argument of its
  // own and needs no quoting inside the script. The sleep delays the file, which can exist on the
  // next line only if run() waited.
  EXPECT_TRUE(run("sh -c 'sleep 0.2; touch \"$0\"' " + path("late")));
  EXPECT_TRUE(exists(path("late"))) << "returned before the program ended";

  // No shell: blanks inside quotes, $, * and ; reach the program as they are.
  EXPECT_TRUE(run("touch '" + path("a b") + "' " + path("p$HOME") + " " + path("q*") + " " + path("r;s")));
  for (const char* name : {"a b", "p$HOME", "q*", "r;s"}) EXPECT_TRUE(exists(path(name))) << name;
  // Had the quoted path been split at its blank, touch would have created this file.
  EXPECT_FALSE(exists(path("a")));
}

TEST_F(ProcessTest, ProgramsThatCannotStartGiveFalse) {
  // The blank commands split into no words at all, and the last one fails in the split because its
  // quote never closes.
  for (const char* command : {"zarn-no-such-program", "", "   ", "sh -c 'unterminated"}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(zarn::run_and_wait(zarn::string(command), true));
    EXPECT_FALSE(zarn::start_program(zarn::string(command), true));
  }
  // Found but not executable by the system (no interpreter line, no format).
  write_file(path("bad"), std::string("\x7f"
                                      "ELF broken",
                                      11));
  // With the execute bits set the lookup accepts the file, so the failure has to come from the
  // system refusing to execute it, and that must still reach the caller as false.
  ASSERT_EQ(::chmod(path("bad").c_str(), 0755), 0);
  EXPECT_FALSE(run(path("bad")));
}

TEST_F(ProcessTest, OnlyStandardDescriptorsAreInherited) {
  // A descriptor without close-on-exec, as a careless caller might hold one.
  const int fd = ::open(path("open_file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so a plain fork and exec would pass 57 on
  // to the program.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  // The script looks at its own descriptors through /proc/self. The file ran is written last and
  // proves that the check took place; without it a missing leaked file would mean nothing.
  const bool ran = run("sh -c 'if [ -e /proc/self/fd/57 ]; then touch \"$0\"/leaked; fi; touch \"$0\"/ran' " + root);
  ::close(57);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(exists(path("ran")));
  EXPECT_FALSE(exists(path("leaked")));
}

TEST_F(ProcessTest, StartProgramReturnsAtOnceAndLeavesNoChild) {
  EXPECT_TRUE(zarn::start_program(zarn::string(("sh -c 'sleep 0.2; touch \"$0\"' " + path("started")).c_str()), true));
  EXPECT_FALSE(exists(path("started"))) << "start_program waited for the program";
  EXPECT_TRUE(appears(path("started")));
  int status;
  // With WNOHANG a running child would give 0 and a finished one its pid. Only -1 with ECHILD says
  // that this process has no children at all, which also relies on earlier tests in the same
  // process leaving none behind.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a started program stays a child of the caller";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, RunWithTimeout) {
  EXPECT_TRUE(zarn::run_with_timeout(zarn::string("true"), 30.0f));
  // Ending within the time is what gives true; the exit status plays no part.
  EXPECT_TRUE(zarn::run_with_timeout(zarn::string("sh -c 'exit 1'"), 30.0f));

  pid_t pid = 0;
  // This variant also hands out the pid, which lets the test follow the program after the call.
  // sleep 5 outlasts the 0.3 seconds, so false here means that the time ran out.
  EXPECT_FALSE(zarn::detail::run_with_timeout(zarn::string("sleep 5"), 0.3f, pid));
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the program keeps running after the time is up";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Collected once it ends: its pid goes away instead of staying a zombie.
  bool collected = false;
  // A killed process keeps its pid as a zombie until its parent collects it, and kill with signal
  // 0 still succeeds on it. ESRCH therefore marks the moment of collection. The loop allows 1000
  // rounds of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !collected; ++i) {
    collected = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!collected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(collected);

  // A command that can't start gives false without waiting out its time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(zarn::run_with_timeout(zarn::string("zarn-no-such-program"), 60.0f));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Opening documents in a world of the test's own: PATH, HOME and the XDG
// directories all point into the private directory.
class OpenerTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // Parents come before children, since mkdir creates one level only: data has to exist before
    // data/applications.
    for (const char* d : {"bin", "tools", "config", "data", "data/applications", "share", "etcxdg"})
      ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0);
    // bin starts out empty and is the whole PATH, so a test finds just the programs it puts there.
    settings_.emplace_back("PATH", path("bin"));
    settings_.emplace_back("HOME", root);
    settings_.emplace_back("XDG_CONFIG_HOME", path("config"));
    settings_.emplace_back("XDG_CONFIG_DIRS", path("etcxdg"));
    settings_.emplace_back("XDG_DATA_HOME", path("data"));
    settings_.emplace_back("XDG_DATA_DIRS", path("share"));
    // Each line gives a type and then its extensions without dots, so zsample and zsmp share one
    // type. The file is found through HOME, which points at root.
    write_file(path(".mime.types"), "# test types\napplication/x-zarn-sample   zsample zsmp\ntext/html html htm\n");
  }
  void TearDown() override {
    // The variables get their old values back before the base class deletes the directory they
    // point into. Each name is listed once, so the order of restoring does not matter.
    settings_.clear();
    ProcessTest::TearDown();
  }

  // An executable script at name that writes its arguments, one a line, to
  // args in the private directory.
  void make_recorder(const std::string& name) {
    // The script sets its own PATH because it inherits the test's, where mv is not found. It
    // writes args.part and then renames it, so a test waiting for args never reads a half-written
    // file.
    write_file(path(name), "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > \"" + path("args.part") +
                               "\" && mv \"" + path("args.part") + "\" \"" + path("args") + "\"\n");
    ASSERT_EQ(::chmod(path(name).c_str(), 0755), 0);
  }
  void set_default(const std::string& type, const std::string& desktop_ids) {
    // The entry under Added Associations is a decoy: a reader that ignored section names would
    // pick other.desktop. Each call replaces the whole file, so one type at a time has a default.
    write_file(path("config/mimeapps.list"), "[Added Associations]\n" + type + "=other.desktop\n" +
                                                 "[Default Applications]\n" + type + "=" + desktop_ids + "\n");
  }
  void make_desktop_entry(const std::string& id, const std::string& exec) {
    write_file(path("data/applications/" + id), "[Desktop Entry]\nName=Sample\nExec=" + exec + "\n");
  }

  // environment_setting can be neither copied nor moved, so a vector could not hold it; a list
  // builds each one in place.
  std::list<environment_setting> settings_;
};

TEST_F(OpenerTest, CommandForExtensionFromMimeTypesAndDefaultApplications) {
  // No entry file exists for missing.desktop, so the lookup has to go on to the next id in the
  // list.
  set_default("application/x-zarn-sample", "missing.desktop;zarn-viewer.desktop;");
  make_desktop_entry("zarn-viewer.desktop", "zarn-viewer --view %f");
  EXPECT_EQ(zarn::open_command_for_extension(zarn::string(".zsample")), "zarn-viewer --view %f");
  EXPECT_EQ(zarn::open_command_for_extension(zarn::string(".ZSMP")), "zarn-viewer --view %f");
  EXPECT_EQ(zarn::open_command_for_extension(zarn::string(".zarn-unknown-extension")), "");
  EXPECT_EQ(zarn::open_command_for_extension(zarn::string("")), "");
  EXPECT_EQ(zarn::open_command_for_extension(zarn::string(".html")), "") << "no browser, no default";
}

TEST_F(OpenerTest, HtmlWithoutAnyOpenerStartsNothing) {
  make_recorder("bin/xdg-open");  // present, yet must not run
  // tools is not on PATH, so after the move the opener can no longer be found by name.
  ASSERT_EQ(::rename(path("bin/xdg-open").c_str(), path("tools/xdg-open").c_str()), 0);
  write_file(path("page.html"), "<p>");
  EXPECT_FALSE(zarn::open_html_document(zarn::string(path("page.html").c_str())));
  // A program started by mistake gets time to leave its args file before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(exists(path("args")));
}

TEST_F(OpenerTest, AChromiumBrowserOnPathShowsHtmlInAnApplicationWindow) {
  make_recorder("bin/chromium");
  EXPECT_EQ(zarn::open_command_for_extension(zarn::string(".htm")), path("bin/chromium").c_str());
  // The blank in the name shows that the page stays one argument; split, it would fill two lines
  // in args.
  const std::string page = path("my page.html");
  EXPECT_TRUE(zarn::open_html_document(zarn::string(page.c_str())));
  ASSERT_TRUE(appears(path("args")));
  EXPECT_EQ(read_file(path("args")), "--app=" + page + "\n");
}

TEST_F(OpenerTest, AChromiumDefaultApplicationLosesItsFieldCodes) {
  // The browser lies outside PATH, so only the desktop entry can lead to it.
  make_recorder("tools/chromium-browser");
  set_default("text/html", "browser.desktop");
  // %U is dropped, --new-window is kept, and the page is added at the end as --app=.
  make_desktop_entry("browser.desktop", path("tools/chromium-browser") + " --new-window %U");
  EXPECT_TRUE(zarn::open_html_document(zarn::string(path("p.html").c_str())));
  ASSERT_TRUE(appears(path("args")));
  EXPECT_EQ(read_file(path("args")), "--new-window\n--app=" + path("p.html") + "\n");
}

TEST_F(OpenerTest, OtherHtmlViewersAndDocumentsGoThroughTheDesktopOpener) {
  make_recorder("bin/xdg-open");
  set_default("text/html", "viewer.desktop");
  make_desktop_entry("viewer.desktop", "zarn-viewer %f");
  EXPECT_TRUE(zarn::open_html_document(zarn::string(path("p.html").c_str())));
  ASSERT_TRUE(appears(path("args")));
  EXPECT_EQ(read_file(path("args")), path("p.html") + "\n");

  // The old args file has to go first, or appears() would succeed at once on the earlier result.
  ASSERT_EQ(::unlink(path("args").c_str()), 0);
  EXPECT_TRUE(zarn::open_with_default_application(zarn::string("-rf.txt")));
  ASSERT_TRUE(appears(path("args")));
  EXPECT_EQ(read_file(path("args")), "./-rf.txt\n") << "a leading dash is no option";

  ASSERT_EQ(::unlink(path("bin/xdg-open").c_str()), 0);
  EXPECT_FALSE(zarn::open_with_default_application(zarn::string(path("p.html").c_str())));
}

// Power-supply trees are built inside the private directory.
class PowerTest : public system_test::private_directory {};

TEST_F(PowerTest, StatusFromThePowerSupplyClasses) {
  struct power_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool known;
    // These are the expected outputs; 7 in all three means that the call left them untouched.
    int ac, percent, seconds;
  };
  // Remaining time is the store divided by the rate, in hours: 20000000 / 10000000 is 2 hours or
  // 7200 seconds, and 1500000 / 3000000 is half an hour or 1800. It is -1 while charging or
  // without a rate. A discharging battery with no mains entry means ac 0, and an online USB supply
  // counts as ac 1. Batteries with scope Device or present 0 are ignored.
  const power_case cases[] = {
      {"nothing", {}, false, 7, 7, 7},
      {"mains only", {{"AC/type", "Mains"}, {"AC/online", "1"}}, true, 1, 255, -1},
      {"discharging on energy",
       {{"AC/type", "Mains"},
        {"AC/online", "0"},
        {"BAT0/type", "Battery"},
        {"BAT0/present", "1"},
        {"BAT0/capacity", "57"},
        {"BAT0/status", "Discharging"},
        {"BAT0/energy_now", "20000000"},
        {"BAT0/power_now", "10000000"}},
       true,
       0,
       57,
       7200},
      {"discharging on charge, no mains entry",
       {{"BAT1/type", "Battery"},
        {"BAT1/capacity", "40"},
        {"BAT1/status", "Discharging"},
        {"BAT1/charge_now", "1500000"},
        {"BAT1/current_now", "3000000"}},
       true,
       0,
       40,
       1800},
      {"charging on a USB supply",
       {{"ucsi-source-psy-1/type", "USB"},
        {"ucsi-source-psy-1/online", "1"},
        {"BAT0/type", "Battery"},
        {"BAT0/capacity", "80"},
        {"BAT0/status", "Charging"},
        {"BAT0/energy_now", "1"},
        {"BAT0/power_now", "1"}},
       true,
       1,
       80,
       -1},
      {"discharging without a rate",
       {{"BAT0/type", "Battery"}, {"BAT0/capacity", "9"}, {"BAT0/status", "Discharging"}},
       true,
       0,
       9,
       -1},
      {"only a mouse battery",
       {{"hid-mouse/type", "Battery"}, {"hid-mouse/scope", "Device"}, {"hid-mouse/capacity", "50"}},
       false,
       7,
       7,
       7},
      {"an absent battery", {{"BAT0/type", "Battery"}, {"BAT0/present", "0"}, {"BAT0/capacity", "50"}}, false, 7, 7, 7},
  };
  int i = 0;
  for (const power_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own numbered tree, so supplies from one case can't show up in the next.
    const std::string tree = path("tree" + std::to_string(i++));
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, contents] : c.files)
      files.emplace_back(tree.substr(root.size() + 1) + "/" + name, contents);
    for (const auto& [name, contents] : files) {
      // For tree1/AC/type this cuts out tree1/AC as the directory to make. Later files of the same
      // supply find it already there, so the result of mkdir is not checked; write_file reports a
      // directory that is really missing.
      const std::size_t slash = name.rfind('/');
      ::mkdir(path(name.substr(0, slash)).c_str(), 0755);
      write_file(path(name), contents + "\n");
    }
    int ac = 7, percent = 7, seconds = 7;  // stay when nothing is known
    EXPECT_EQ(zarn::detail::power_status_from(tree.c_str(), ac, percent, seconds), c.known);
    EXPECT_EQ(ac, c.ac);
    EXPECT_EQ(percent, c.percent);
    EXPECT_EQ(seconds, c.seconds);
  }
  int ac = 7, percent = 7, seconds = 7;
  EXPECT_FALSE(zarn::detail::power_status_from(path("missing").c_str(), ac, percent, seconds));
  // Three untouched sevens add up to 21.
  EXPECT_EQ(ac + percent + seconds, 21);
}

TEST(Machine, ProcessorCountIsPositive) { EXPECT_GE(zarn::processor_count(), 1); }

}  // namespace
