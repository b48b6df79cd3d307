// SPDX-License-Identifier: MIT
// Paths, directories and files, each test inside its own private directory.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zarn/detail/system.h>
#include <zarn/system.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "common/throwing_handler.h"
#include "common/time_limit.h"
#include "system_test_helpers.h"

namespace {

using system_test::exists;
using system_test::read_file;
using system_test::sorted;
using system_test::write_file;
using zarn_test::throwing_handler;
using zarn_test::time_limit;
using strings = std::vector<std::string>;

// Supplies root, the test's own directory, and path(name) for a name below it.
class FileTest : public system_test::private_directory {};

// root holds files, dot names, directories and links of every kind:
//   a.txt  b.log  .hidden  sub/  .dotdir/  link_to_sub -> sub
//   link_to_a -> a.txt  broken -> missing
void make_sample_tree(const std::string& root) {
  // The assertions in this helper return only from the helper, so a failed step leaves the tree
  // incomplete while the calling test goes on.
  write_file(root + "/a.txt", "alpha");
  write_file(root + "/b.log", "beta");
  write_file(root + "/.hidden", "");
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/.dotdir").c_str(), 0755), 0);
  // A relative link target is resolved from the directory holding the link, so the tree works
  // wherever root lies. symlink does not check its target, which is what allows the broken link.
  ASSERT_EQ(::symlink("sub", (root + "/link_to_sub").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (root + "/link_to_a").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/broken").c_str()), 0);
}

TEST_F(FileTest, ListingsOfEachKindLeaveTheCurrentDirectoryAlone) {
  make_sample_tree(root);
  // The current directory belongs to the whole process. It is noted here and compared after the
  // last listing, so a listing that changed into dir without coming back would be caught.
  const std::string before = zarn::working_directory().characters();
  const zarn::string dir(root.c_str());
  struct listing {
    const char* name;
    std::function<zarn::list<zarn::string>()> run;
    strings expected;
  };
  // A broken link is listed among the files because it is not a directory, although is_file denies
  // it elsewhere. Directory listings leave out dot names even when the pattern is ".*", while file
  // listings include them. Patterns match the whole name: "s*" finds sub but not link_to_sub.
  const listing cases[] = {
      {"entries",
       [&] { return zarn::list_entries(dir); },
       {".", "..", ".dotdir", ".hidden", "a.txt", "b.log", "broken", "link_to_a", "link_to_sub", "sub"}},
      {"files", [&] { return zarn::list_files(dir); }, {".hidden", "a.txt", "b.log", "broken", "link_to_a"}},
      {"files *.txt", [&] { return zarn::list_files(dir, "*.txt"); }, {"a.txt"}},
      {"files ?.*", [&] { return zarn::list_files(dir, "?.*"); }, {"a.txt", "b.log"}},
      {"files .*", [&] { return zarn::list_files(dir, ".*"); }, {".hidden"}},
      {"directories", [&] { return zarn::list_directories(dir); }, {"link_to_sub", "sub"}},
      {"directories s*", [&] { return zarn::list_directories(dir, "s*"); }, {"sub"}},
      {"directories .*", [&] { return zarn::list_directories(dir, ".*"); }, {}},
      {"entries of an empty directory",
       [&] { return zarn::list_entries(zarn::string((root + "/sub").c_str())); },
       {".", ".."}},
  };
  for (const listing& c : cases) {
    SCOPED_TRACE(c.name);
    // The system returns directory entries in no fixed order, so the result is sorted before it is
    // compared.
    EXPECT_EQ(sorted(c.run()), c.expected);
  }
  zarn::list<zarn::string> result;
  // The leftover entry shows that read_directory empties the list itself and does not append to
  // it.
  result.push_back(zarn::string("stale"));
  zarn::read_directory(dir, 7, result, nullptr);
  EXPECT_TRUE(result.empty()) << "an unknown kind lists nothing, and the old contents are gone";
  EXPECT_EQ(before, zarn::working_directory().characters());
}

TEST_F(FileTest, DirectoryErrorsGoThroughTheHandlerAndChangeNothing) {
  write_file(path("plain"), "x");
  // Turns a reported error into an exception, which lets the test look at its number and message.
  throwing_handler handler;
  const std::string before = zarn::working_directory().characters();

  zarn::list<zarn::string> result;
  result.push_back(zarn::string("stale"));
  try {
    zarn::read_directory(zarn::string(path("plain").c_str()), 0, result, nullptr);
    // Reached only if the call came back without reporting. It records a failure that the catch
    // block alone would miss.
    ADD_FAILURE() << "read_directory on a file did not report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 1);
    const std::string expected = "read_directory: " + path("plain") + " is not a directory. (_file:";
    // Only the start of the message is compared, because a source position follows it.
    EXPECT_EQ(std::string(e.message).substr(0, expected.size()), expected);
  }
  // The old entry is gone even though the call failed, so a caller can't mistake stale contents
  // for a listing.
  EXPECT_TRUE(result.empty());

  // An existing plain file and a missing name have to give the same message, and neither may move
  // the process to another directory.
  for (const std::string& target : {path("plain"), path("missing")}) {
    try {
      zarn::set_directory(zarn::string(target.c_str()));
      ADD_FAILURE() << "set_directory did not report for " << target;
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, 1);
      const std::string expected = "set_directory: " + target + " is not a directory. (_file:";
      EXPECT_EQ(std::string(e.message).substr(0, expected.size()), expected);
    }
    EXPECT_EQ(before, zarn::working_directory().characters());
  }
}

TEST_F(FileTest, SetDirectoryReturnsThePreviousDirectory) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  const zarn::string previous = zarn::set_directory(zarn::string(path("sub").c_str()));
  EXPECT_EQ(zarn::working_directory(), path("sub").c_str());
  // The returned value serves directly as the argument for going back. This also puts the process
  // back where it was before the test.
  EXPECT_EQ(zarn::set_directory(previous), path("sub").c_str());
  EXPECT_EQ(zarn::working_directory(), previous);
}

TEST_F(FileTest, KindsOfPaths) {
  make_sample_tree(root);
  struct kind_case {
    const char* name;
    bool file;
    bool directory;
  };
  // Both checks follow links: link_to_a counts as a file and link_to_sub as a directory. A broken
  // link leads nowhere and is neither.
  const kind_case cases[] = {{"a.txt", true, false},       {"sub", false, true},     {"link_to_a", true, false},
                             {"link_to_sub", false, true}, {"broken", false, false}, {"missing", false, false}};
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zarn::is_file(zarn::string(path(c.name).c_str())), c.file);
    EXPECT_EQ(zarn::is_directory(zarn::string(path(c.name).c_str())), c.directory);
  }
}

TEST(FilePaths, Separators) {
  EXPECT_EQ(zarn::path_separator(), "/");
  struct separator_case {
    const char* in;
    const char* appended;
    const char* removed;
  };
  // Appending adds a separator only where the text doesn't end in one, so "a/b/" stays as it is,
  // and an empty path turns into "/". Removing takes off a single separator: "a//" becomes "a/",
  // and "/" becomes empty.
  const separator_case cases[] = {
      {"a/b", "a/b/", "a/b"}, {"a/b/", "a/b/", "a/b"}, {"/", "/", ""}, {"", "/", ""}, {"a//", "a//", "a/"}};
  for (const separator_case& c : cases) {
    SCOPED_TRACE(c.in);
    zarn::string s(c.in);
    zarn::append_separator(s);
    EXPECT_EQ(s, c.appended);
    zarn::string t(c.in);
    zarn::remove_separator(t);
    EXPECT_EQ(t, c.removed);
  }
}

TEST_F(FileTest, HomeDirectoryFallsBackToTheAccount) {
  {
    // The inner block ends this setting before HOME is removed for the second half.
    system_test::environment_setting home("HOME", root);
    EXPECT_EQ(zarn::home_directory(), root.c_str());
  }
  system_test::environment_setting home("HOME", std::nullopt);
  // The expected value comes from the account database entry of the real user, the source left
  // when HOME is not set.
  const struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(zarn::home_directory(), account->pw_dir);
}

TEST_F(FileTest, MakeDirectoryNeedsANewNameAndAnExistingParent) {
  EXPECT_TRUE(zarn::make_directory(zarn::string(path("new").c_str())));
  EXPECT_TRUE(zarn::is_directory(zarn::string(path("new").c_str())));
  // A directory that already exists counts as a failure, so true means that this very call created
  // it.
  EXPECT_FALSE(zarn::make_directory(zarn::string(path("new").c_str())));
  // Missing parents are not created along the way.
  EXPECT_FALSE(zarn::make_directory(zarn::string(path("no/parent").c_str())));
}

TEST_F(FileTest, SizesTimesAndTheStatErrorLine) {
  write_file(path("five"), "12345");
  EXPECT_EQ(zarn::file_size(zarn::string(path("five").c_str())), 5);
  EXPECT_EQ(zarn::large_file_size(zarn::string(path("five").c_str())), 5);

  // The first entry is the access time, the second the modification time. They differ so that
  // returning the wrong one would fail the test.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("five").c_str(), times, 0), 0);
  EXPECT_EQ(zarn::modification_time(zarn::string(path("five").c_str())), 1'234'567'890);

  testing::internal::CaptureStderr();
  EXPECT_EQ(zarn::modification_time(zarn::string(path("missing").c_str())), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "modification_time fails quietly";

  testing::internal::CaptureStderr();
  EXPECT_EQ(zarn::file_size(zarn::string(path("missing").c_str())), 0);
  EXPECT_EQ(zarn::large_file_size(zarn::string(path("missing").c_str())), 0);
  const std::string line = std::string("STAT ERROR: : ") + std::strerror(ENOENT) + "\n";
  // Each of the two size functions prints its own line, so the same text is expected twice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

TEST_F(FileTest, ASizeBeyondIntIsAStatFailureForFileSizeOnly) {
  // 3 * 2^30 is 3221225472, above the largest 32-bit int of 2147483647. The shift starts from a
  // 64-bit value because it would overflow in int.
  const std::int64_t size = std::int64_t{3} << 30;  // sparse: no blocks are written
  const int fd = ::open(path("big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  EXPECT_EQ(zarn::large_file_size(zarn::string(path("big").c_str())), size);
  testing::internal::CaptureStderr();
  // The size has no valid int form, so the result is 0 with the EOVERFLOW text, not a truncated
  // number.
  EXPECT_EQ(zarn::file_size(zarn::string(path("big").c_str())), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("STAT ERROR: : ") + std::strerror(EOVERFLOW) + "\n");
}

TEST_F(FileTest, CopyReplacesTheTargetButNeverCopiesAFileOntoItself) {
  write_file(path("from"), "short");
  // The old text is longer on purpose: without truncation the target would end up as "shorth
  // longer old text".
  write_file(path("to"), "a much longer old text");
  ASSERT_EQ(::chmod(path("from").c_str(), 0640), 0);
  EXPECT_TRUE(zarn::copy_file(zarn::string(path("from").c_str()), zarn::string(path("to").c_str())));
  EXPECT_EQ(read_file(path("to")), "short");
  EXPECT_TRUE(zarn::copy_file(zarn::string(path("from").c_str()), zarn::string(path("new").c_str())));
  EXPECT_EQ(read_file(path("new")), "short");
  struct stat st;
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // Only the owner's bits and the absence of rights for others are checked, because the process's
  // umask may take bits away from the group.
  EXPECT_EQ(st.st_mode & 0600, 0600u) << "a new target takes the source's permissions";
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // A hard link is the same file under another name, so comparing paths would not be enough.
  // Opening such a target with truncation would empty the source before it was read.
  ASSERT_EQ(::link(path("from").c_str(), path("hard").c_str()), 0);
  EXPECT_FALSE(zarn::copy_file(zarn::string(path("from").c_str()), zarn::string(path("from").c_str())));
  EXPECT_FALSE(zarn::copy_file(zarn::string(path("from").c_str()), zarn::string(path("hard").c_str())));
  EXPECT_EQ(read_file(path("from")), "short");

  EXPECT_FALSE(zarn::copy_file(zarn::string(path("missing").c_str()), zarn::string(path("x").c_str())));
  // A source that can't be read must not leave an empty target behind.
  EXPECT_FALSE(exists(path("x")));
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  EXPECT_FALSE(zarn::copy_file(zarn::string(path("dir").c_str()), zarn::string(path("x").c_str())));
}

TEST_F(FileTest, CopyRefusesATargetThatIsNotARegularFile) {
  const time_limit limit(10);  // a target opened blocking hangs
  write_file(path("from"), "data");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  const zarn::string from(path("from").c_str());
  // Opening a FIFO for writing normally waits for a reader, and there is none here. The time limit
  // above turns such a wait into a failure.
  EXPECT_FALSE(zarn::copy_file(from, zarn::string(path("fifo").c_str()))) << "a FIFO no one reads";
  EXPECT_FALSE(zarn::copy_file(from, zarn::string(path("dir").c_str())));

  // With a reader the FIFO opens at once; it is still refused, and nothing
  // is written into it.
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // Opening the read end with O_NONBLOCK succeeds at once even though no writer exists.
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(zarn::copy_file(from, zarn::string(path("fifo").c_str()))) << "a FIFO with a reader";
  char byte;
  // Nothing written means end of file, 0, or an error, -1. A result of 1 would show that data had
  // reached the FIFO.
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_EQ(read_file(path("from")), "data");
}

TEST_F(FileTest, MoveReplacesTheTarget) {
  write_file(path("from"), "new contents");
  write_file(path("to"), "old");
  EXPECT_TRUE(zarn::move_file(zarn::string(path("from").c_str()), zarn::string(path("to").c_str())));
  EXPECT_FALSE(exists(path("from")));
  EXPECT_EQ(read_file(path("to")), "new contents");
  // The source is gone after the first move, so the second one fails and must not touch the
  // target.
  EXPECT_FALSE(zarn::move_file(zarn::string(path("from").c_str()), zarn::string(path("to").c_str())));
  EXPECT_EQ(read_file(path("to")), "new contents");

  ASSERT_EQ(::mkdir(path("d1").c_str(), 0755), 0);
  write_file(path("d1/inner"), "i");
  // A directory moves as a whole, with its contents reachable under the new name.
  EXPECT_TRUE(zarn::move_file(zarn::string(path("d1").c_str()), zarn::string(path("d2").c_str())));
  EXPECT_EQ(read_file(path("d2/inner")), "i");
}

TEST_F(FileTest, MoveRefusesTheSameFileUnderTwoNames) {
  const time_limit limit(10);
  write_file(path("from"), "data");
  // POSIX rename reports success and does nothing when both names already lead to the same file. A
  // plain rename would therefore claim a move that left the source in place.
  ASSERT_EQ(::link(path("from").c_str(), path("hard").c_str()), 0);
  const zarn::string from(path("from").c_str());
  EXPECT_FALSE(zarn::move_file(from, zarn::string(path("hard").c_str()))) << "a hard link to the source";
  EXPECT_FALSE(zarn::move_file(from, from)) << "the source's own name";
  // Nothing moved and nothing lost: both names still lead to the file.
  struct stat st;
  ASSERT_EQ(::stat(path("from").c_str(), &st), 0);
  // A count of 2 shows that neither name was removed.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(read_file(path("hard")), "data");
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesAndDeletes) {
  // /dev/shm is a memory file system on Linux; skip where it is the same
  // file system as the private directory or is missing.
  std::string other = "/dev/shm/zarn_system_XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so from here on the string
  // holds the real path.
  if (::mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat here, there;
  ASSERT_EQ(::stat(root.c_str(), &here), 0);
  ASSERT_EQ(::stat(other.c_str(), &there), 0);
  // Equal device numbers mean the same file system, where a rename would do and the copying path
  // would not be reached.
  if (here.st_dev == there.st_dev) {
    ::rmdir(other.c_str());
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  // The different ending makes a copy that stops early visible, and the old target checks
  // replacement at the same time.
  write_file(path("from"), std::string(100'000, 'z') + "end");
  ASSERT_EQ(::chmod(path("from").c_str(), 0640), 0);
  write_file(other + "/to", "old");
  // All results are gathered before any is checked, and the second directory is deleted in
  // between. It lies outside root, so the test removes it itself.
  const bool moved = zarn::move_file(zarn::string(path("from").c_str()), zarn::string((other + "/to").c_str()));
  const std::string moved_text = read_file(other + "/to");
  // Zeroed first, so that if stat fails the mode is 0 and the permission check below fails.
  struct stat st {};
  ::stat((other + "/to").c_str(), &st);
  const strings left_there = sorted(zarn::list_entries(zarn::string(other.c_str())));
  // With an error code argument remove_all reports trouble there and doesn't throw a filesystem
  // error, so the checks below still run.
  std::error_code ignored;
  std::filesystem::remove_all(other, ignored);

  EXPECT_TRUE(moved);
  EXPECT_FALSE(exists(path("from")));
  EXPECT_EQ(moved_text, std::string(100'000, 'z') + "end");
  // Unlike the copy test, this one compares the complete permission bits: a moved file has to look
  // as it would after a rename.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(left_there, (strings{".", "..", "to"})) << "no temporary file is left beside the target";
}

TEST_F(FileTest, DeleteFileTakesFilesAndLinksButNeverDirectories) {
  write_file(path("f"), "x");
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", path("link_to_d").c_str()), 0);
  EXPECT_TRUE(zarn::delete_file(zarn::string(path("f").c_str())));
  EXPECT_FALSE(exists(path("f")));
  EXPECT_FALSE(zarn::delete_file(zarn::string(path("f").c_str())));
  EXPECT_FALSE(zarn::delete_file(zarn::string(path("d").c_str())));
  EXPECT_TRUE(zarn::is_directory(zarn::string(path("d").c_str())));
  // Deleting works on the link itself and doesn't follow it; the directory it leads to is still
  // there afterwards.
  EXPECT_TRUE(zarn::delete_file(zarn::string(path("link_to_d").c_str())));
  EXPECT_FALSE(exists(path("link_to_d")));
  EXPECT_TRUE(zarn::is_directory(zarn::string(path("d").c_str())));
}

TEST_F(FileTest, ClearFileAttributesMakesTheFileWritable) {
  write_file(path("f"), "x");
  ASSERT_EQ(::chmod(path("f").c_str(), 0444), 0);
  EXPECT_TRUE(zarn::clear_file_attributes(zarn::string(path("f").c_str()), zarn::string("ignored")));
  struct stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  // From 0444 only the owner's write bit is added, giving 0644; group and others gain nothing.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(zarn::clear_file_attributes(zarn::string(path("missing").c_str()), zarn::string("")));
}

TEST_F(FileTest, LinksToFilesAndDirectoriesAndAFailedLinkWarns) {
  write_file(path("f"), "x");
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  // The existing path comes first and the name of the new link second.
  EXPECT_TRUE(zarn::create_link(zarn::string(path("f").c_str()), zarn::string(path("lf").c_str())));
  EXPECT_TRUE(zarn::create_link(zarn::string(path("d").c_str()), zarn::string(path("ld").c_str())));
  EXPECT_TRUE(zarn::is_file(zarn::string(path("lf").c_str())));
  EXPECT_TRUE(zarn::is_directory(zarn::string(path("ld").c_str())));
  char target[PATH_MAX] = {};
  // readlink doesn't add a terminating null. The zeroed buffer and the size reduced by one
  // guarantee that one follows the text.
  ASSERT_GT(::readlink(path("lf").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path("f"));

  throwing_handler handler;  // warnings are printed and the call goes on
  testing::internal::CaptureStderr();
  // The name for the new link is already taken by a file, so the system answers EEXIST. The check
  // at the end shows that the file was not replaced.
  EXPECT_FALSE(zarn::create_link(zarn::string(path("d").c_str()), zarn::string(path("f").c_str())));
  const std::string warning = testing::internal::GetCapturedStderr();
  const std::string expected = std::string("ZARN WARNING:create_link failed with error ") + std::to_string(EEXIST) +
                               ": " + std::strerror(EEXIST) + " (_file:";
  EXPECT_EQ(warning.substr(0, expected.size()), expected);
  EXPECT_EQ(read_file(path("f")), "x");
}

TEST_F(FileTest, FilesDiffer) {
  const std::string big(10'000, 'q');
  std::string big_changed = big;
  // The only difference is the last of 10,000 bytes, so a comparison that looks at just the first
  // part would miss it.
  big_changed[9'999] = 'r';
  write_file(path("a"), "same text");
  write_file(path("a2"), "same text");
  // Same length as "same text" with only the final letter changed, so the sizes can't settle it;
  // "same text!" differs in size already.
  write_file(path("last"), "same texT");
  write_file(path("longer"), "same text!");
  write_file(path("big"), big);
  write_file(path("big2"), big);
  write_file(path("big_changed"), big_changed);
  write_file(path("empty"), "");
  // Opening a FIFO for reading would block until a writer comes: sizes are
  // decided from stat alone, and only regular files are read.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct differ_case {
    const char* a;
    const char* b;
    bool differ;
  };
  const differ_case cases[] = {
      {"a", "a", false},       {"a", "a2", false},           {"a", "last", true}, {"a", "longer", true},
      {"big", "big2", false},  {"big", "big_changed", true}, {"fifo", "a", true}, {"a", "fifo", true},
      {"fifo", "empty", false}};  // same size: a FIFO delivers nothing, never blocks
  for (const differ_case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(zarn::files_differ(zarn::string(path(c.a).c_str()), zarn::string(path(c.b).c_str())), c.differ);
  }
  // A missing file counts as size 0 and can't be opened: no difference found.
  testing::internal::CaptureStderr();
  // Both sizes are 0, so no difference is found. Only the missing file prints a line, and it is
  // printed once.
  EXPECT_FALSE(zarn::files_differ(zarn::string(path("missing").c_str()), zarn::string(path("empty").c_str())));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("STAT ERROR: : ") + std::strerror(ENOENT) + "\n");
}

TEST_F(FileTest, FindOnPathTakesWholeEntriesAndSkipsDirectories) {
  // The order matters: a must exist before a/tool can be created in it.
  for (const char* d : {"a", "b", "with blank", "a/tool"}) ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0);
  write_file(path("b/tool"), "");
  write_file(path("with blank/tool"), "");
  struct search_case {
    std::string list;
    char separator;
    std::string found;
  };
  // The directory a/tool has the right name but is passed over, so the search goes on to the next
  // entry. The first match in list order wins. An entry containing a blank stays whole, because
  // only the given separator splits the list, and the empty entry in the last row finds nothing.
  const search_case cases[] = {
      {path("a") + ";" + path("b"), ';', path("b/tool")},  // a/tool is a directory
      {path("b") + ";" + path("with blank"), ';', path("b/tool")},
      {path("a") + ":" + path("with blank"), ':', path("with blank/tool")},
      {path("a"), ';', ""},
      {path("a") + ";;" + path("missing"), ';', ""},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(zarn::find_on_path(zarn::string("tool"), zarn::string(c.list.c_str()), c.separator), c.found.c_str());
  }
}

TEST_F(FileTest, TempFileNamesAreNewPrivateFiles) {
  {
    system_test::environment_setting tmpdir("TMPDIR", std::nullopt);
    // Without TMPDIR the directory falls back to /tmp.
    EXPECT_EQ(zarn::temp_directory(), "/tmp");
  }
  system_test::environment_setting tmpdir("TMPDIR", root);
  EXPECT_EQ(zarn::temp_directory(), root.c_str());
  const std::string first = zarn::temp_file_name().characters();
  const std::string second = zarn::temp_file_name().characters();
  // Each call creates its file, as the checks below show, so the second call can't be given the
  // same name.
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    SCOPED_TRACE(name);
    // The added 5 is the length of "/ZARN"; the rest of the name varies.
    EXPECT_EQ(name.substr(0, root.size() + 5), root + "/ZARN");
    struct stat st;
    // lstat doesn't follow links, so a symbolic link under this name would fail the regular file
    // check.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  system_test::environment_setting no_such_dir("TMPDIR", path("missing"));
  // When no file can be created the answer is an empty name, which callers have to check before
  // using it.
  EXPECT_EQ(zarn::temp_file_name(), "");
}

TEST(FileErrors, SystemErrorTextNamesTheLastError) {
  // Set directly, so that the text can be tested without making a system call fail first.
  errno = ENOENT;
  EXPECT_EQ(zarn::system_error_text(zarn::string("open")),
            (std::string("open failed with error ") + std::to_string(ENOENT) + ": " + std::strerror(ENOENT)).c_str());
}

TEST_F(FileTest, DrivesAreMountPointsOfBlockDevices) {
  // A block device to name as a source: any will do, nothing is mounted.
  std::string device;
  // Takes the first block device that turns up. Only its path is used, as text in the made-up
  // mount table.
  for (const auto& e : std::filesystem::directory_iterator("/dev")) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      device = e.path().string();
      break;
    }
  }
  // Containers often have no block devices at all, and without one no line in the table could
  // qualify.
  if (device.empty()) GTEST_SKIP() << "no block device in /dev";
  ASSERT_EQ(::mkdir(path("with blank").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("second").c_str(), 0755), 0);
  // Each line gives source, mount point, type and options. A blank within a field is written as
  // the octal escape \040, which has to be decoded before the directory can be found. Of the seven
  // lines only the second and the sixth qualify, since the last repeats a mount point already
  // listed.
  write_file(path("mounts"),
             "proc /proc proc rw 0 0\n" +                                 // no device
                 device + " " + root + "/with\\040blank ext4 rw 0 0\n" +  // escaped blank
                 "tmpfs " + root + "/second tmpfs rw 0 0\n" +             // no device
                 "/dev/null " + root + "/second ext4 rw 0 0\n" +          // not a block device
                 device + " " + root + "/gone ext4 rw 0 0\n" +            // no such directory
                 device + " " + root + "/second ext4 rw 0 0\n" + device + " " + root +
                 "/with\\040blank ext4 rw 0 0\n");  // listed once
  // The result is compared unsorted, so mount points must come in the order of the table: "with
  // blank" from line two, then "second" from line six.
  EXPECT_EQ(zarn::detail::block_device_mounts(path("mounts").c_str()), (strings{path("with blank"), path("second")}));
}

}  // namespace
