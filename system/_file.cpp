// SPDX-License-Identifier: MIT
// Paths, directories and files on the POSIX file interface.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zarn/detail/system.h>
#include <zarn/memory.h>
#include <zarn/system.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zarn {

namespace {

constexpr const char* unit_name = "_file";

// strerror_r comes in two forms (GNU: returns the text; XSI: fills buffer).
[[maybe_unused]] const char* chosen_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* chosen_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

std::string error_description(int error) {
  char buffer[1024];
  buffer[0] = '\0';
  return chosen_text(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string error_text(const char* what, int error) {
  return std::string(what) + " failed with error " + std::to_string(static_cast<long>(error)) + ": " +
         error_description(error);
}

// The stat failure line: the prefix "STAT ERROR: ", then ": ", the system's
// text and a newline.
void write_stat_error(int error) {
  std::fprintf(stderr, "STAT ERROR: : %s\n", error_description(error).c_str());
  std::fflush(stderr);
}

// Size from stat, or -1 after the STAT ERROR line.
std::int64_t stat_size(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    write_stat_error(errno);
    return -1;
  }
  return st.st_size;
}

bool stat_is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// "<function>: <dir> is not a directory." (error 1).
[[gnu::cold]] void report_not_a_directory(const char* function, const string& dir) {
  const std::string message = std::string(function) + ": " + dir.characters() + " is not a directory.";
  ZARN_REPORT(error_number::ordinary, unit_name, message.c_str());
}

// The directory part of path: "." without a "/", "/" for a name in the root.
std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Flushes what is known about the file or directory at path to disk. File
// systems that can't flush a directory (EINVAL) count as flushed.
// A file that may not be read is flushed with its whole file system.
bool sync_path(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0 && errno == EACCES && !directory) {
    fd = ::open(parent_of(path).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
  }
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies the rest of in to out.
bool copy_contents(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t r = ::read(in, buffer.data(), buffer.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(r))) return false;
  }
}

// Reads until n bytes came or the file can't deliver more; the count read.
std::size_t read_block(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens a regular file for reading (a FIFO or device would block or never
// end); -1 otherwise. st receives its status.
int open_regular_source(const char* path, struct stat& st) {
  const int in = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return -1;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return -1;
  }
  return in;
}

// Moves a regular file across file systems: a copy in a temporary file beside
// to, flushed and renamed over to, then from deleted. to is never left
// half-written.
bool move_across_file_systems(const char* from, const char* to) {
  struct stat st;
  const int in = open_regular_source(from, st);
  if (in < 0) return false;
  const std::string to_directory = parent_of(to);
  std::string temp = to_directory + "/.ZARNXXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = copy_contents(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  ok = ok && ::rename(temp.c_str(), to) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  if (!sync_path(to_directory, true)) return false;
  if (::unlink(from) != 0) return false;
  return sync_path(parent_of(from), true);
}

// A /proc/self/mounts field with its octal escapes (\040 for a blank) decoded.
std::string decode_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- directories and paths

string working_directory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return string();
    buffer.resize(buffer.size() * 2);
  }
  std::size_t n = std::strlen(buffer.data());
  if (n > 1 && buffer[n - 1] == '/') buffer[--n] = '\0';
  return string(buffer.data());
}

string set_directory(string dir) {
  string previous = working_directory();
  if (!stat_is_directory(dir.characters()) || ::chdir(dir.characters()) != 0)
    report_not_a_directory("set_directory", dir);
  return previous;
}

string home_directory() {
  string home;
  if (environment_value("HOME", home)) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    struct passwd account;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &account, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
      return string(found->pw_dir);
    return string("/");
  }
}

string path_separator() { return string("/"); }

void append_separator(string& path) {
  if (!(path.suffix(1) == "/")) path += "/";
}

void remove_separator(string& path) {
  if (path.suffix(1) == "/") path = path.substring(0, path.length() - 1);
}

bool make_directory(string path) { return ::mkdir(path.characters(), 0777) == 0; }

bool is_directory(string path) { return stat_is_directory(path.characters()); }

bool is_file(string path) {
  struct stat st;
  return ::stat(path.characters(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- listings

void read_directory(string dir, int kind, list<string>& result, const char* pattern) {
  result.clear();
  if (!stat_is_directory(dir.characters())) return report_not_a_directory("read_directory", dir);
  if (kind < 0 || kind > 2) return;
  DIR* d = ::opendir(dir.characters());
  if (d == nullptr) return;  // a directory that can't be read lists nothing
  const int dir_fd = ::dirfd(d);
  // Whether entry e is a directory, following symbolic links; a link whose
  // target is missing is not one.
  auto entry_is_directory = [dir_fd](const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st;
    return ::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  };
  const char* match = pattern != nullptr ? pattern : "*";
  while (const struct dirent* e = ::readdir(d)) {
    if (::fnmatch(match, e->d_name, 0) != 0) continue;
    bool take = false;
    switch (kind) {
      case 0:
        take = true;
        break;
      case 1:
        take = !entry_is_directory(e);
        break;
      case 2:
        take = e->d_name[0] != '.' && entry_is_directory(e);
        break;
    }
    if (take) result.push_back(string(e->d_name));
  }
  ::closedir(d);
}

namespace {
list<string> listing(const string& dir, int kind, const char* pattern) {
  list<string> result;
  read_directory(dir, kind, result, pattern);
  return result;
}
}  // namespace

list<string> list_entries(string dir) { return listing(dir, 0, nullptr); }
list<string> list_files(string dir) { return listing(dir, 1, nullptr); }
list<string> list_files(string dir, const char* pattern) { return listing(dir, 1, pattern); }
list<string> list_directories(string dir) { return listing(dir, 2, nullptr); }
list<string> list_directories(string dir, const char* pattern) { return listing(dir, 2, pattern); }

std::vector<std::string> detail::block_device_mounts(const char* mounts_file) {
  std::vector<std::string> points;
  std::ifstream in(mounts_file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t end_source = line.find(' ');
    if (end_source == std::string::npos) continue;
    const std::size_t end_point = line.find(' ', end_source + 1);
    const std::string source = decode_mount_field(line.substr(0, end_source));
    const std::string point = decode_mount_field(line.substr(end_source + 1, end_point - end_source - 1));
    if (source.compare(0, 5, "/dev/") != 0) continue;
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (!stat_is_directory(point.c_str())) continue;
    bool seen = false;
    for (const std::string& p : points) seen = seen || p == point;
    if (!seen) points.push_back(point);
  }
  return points;
}

list<string> drive_list() {
  list<string> result;
  for (const std::string& point : detail::block_device_mounts("/proc/self/mounts"))
    result.push_back(string(point.c_str()));
  return result;
}

// ---------------------------------------------------------------- files

int file_size(string path) {
  const std::int64_t size = stat_size(path.characters());
  if (size < 0) return 0;
  if (size > INT_MAX) {
    write_stat_error(EOVERFLOW);
    return 0;
  }
  return static_cast<int>(size);
}

std::int64_t large_file_size(string path) {
  const std::int64_t size = stat_size(path.characters());
  return size < 0 ? 0 : size;
}

std::int64_t modification_time(string path) {
  struct stat st;
  if (::stat(path.characters(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

bool delete_file(string path) {
  struct stat st;
  if (::lstat(path.characters(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.characters()) == 0;
}

bool copy_file(string from, string to) {
  struct stat st;
  const int in = open_regular_source(from.characters(), st);
  if (in < 0) return false;
  // Opened without truncation first: the same file under another name must
  // be recognised before its contents are gone. Opened without blocking: a
  // FIFO that no one reads would block the open for ever (it fails with
  // ENXIO instead), and one with a reader is refused below.
  const int out = ::open(to.characters(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  struct stat target;
  bool ok = ::fstat(out, &target) == 0 && S_ISREG(target.st_mode) && !same_file(target, st) &&
            ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK) == 0 && ::ftruncate(out, 0) == 0 &&
            copy_contents(in, out);
  ok = (::close(out) == 0) && ok;
  ::close(in);
  return ok;
}

bool move_file(string from, string to) {
  // rename succeeds without doing anything when both names lead to the same
  // file: refused here as copy_file refuses it.
  struct stat source;
  struct stat existing;
  if (::lstat(from.characters(), &source) == 0 && ::lstat(to.characters(), &existing) == 0 &&
      same_file(source, existing))
    return false;
  if (::rename(from.characters(), to.characters()) != 0) {
    if (errno != EXDEV) return false;
    return move_across_file_systems(from.characters(), to.characters());
  }
  const std::string target = to.characters();
  const std::string to_directory = parent_of(target);
  const std::string from_directory = parent_of(from.characters());
  return sync_path(target, stat_is_directory(target.c_str())) && sync_path(to_directory, true) &&
         (from_directory == to_directory || sync_path(from_directory, true));
}

bool clear_file_attributes(string path, string mode) {
  (void)mode;
  struct stat st;
  if (::stat(path.characters(), &st) != 0) return false;
  return ::chmod(path.characters(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool create_link(string target, string link) {
  if (::symlink(target.characters(), link.characters()) == 0) return true;
  const std::string text = error_text("create_link", errno);
  ZARN_REPORT(error_number::warning, unit_name, text.c_str());
  return false;
}

bool files_differ(string a, string b) {
  const std::int64_t size_a = stat_size(a.characters());
  const std::int64_t size_b = stat_size(b.characters());
  if ((size_a < 0 ? 0 : size_a) != (size_b < 0 ? 0 : size_b)) return true;
  // Only regular files deliver bytes here: a FIFO would block and a device
  // might never end.
  struct stat st;
  const int in_a = open_regular_source(a.characters(), st);
  const int in_b = open_regular_source(b.characters(), st);
  bool differ = false;
  if (in_a >= 0 && in_b >= 0) {
    // Compared in blocks; the result is that of comparing byte by byte in
    // step until either file can't deliver.
    char block_a[4096];
    char block_b[4096];
    for (;;) {
      const std::size_t got_a = read_block(in_a, block_a, sizeof block_a);
      const std::size_t got_b = read_block(in_b, block_b, sizeof block_b);
      if (std::memcmp(block_a, block_b, got_a < got_b ? got_a : got_b) != 0) {
        differ = true;
        break;
      }
      if (got_a < sizeof block_a || got_b < sizeof block_b) break;
    }
  }
  if (in_a >= 0) ::close(in_a);
  if (in_b >= 0) ::close(in_b);
  return differ;
}

string find_on_path(string name, string path_list, char separator) {
  for (const std::string& directory : detail::split_at(path_list.characters(), separator)) {
    const std::string candidate = directory + "/" + name.characters();
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return string(candidate.c_str());
  }
  return string();
}

string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
}

string temp_file_name() {
  std::string name = temp_directory().characters();
  if (name.empty() || name.back() != '/') name += '/';
  name += "ZARNXXXXXX";
  // mkostemp creates the file with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return string();
  ::close(fd);
  return string(name.c_str());
}

string system_error_text(string what) {
  const int error = errno;
  return string(error_text(what.characters(), error).c_str());
}

}  // namespace zarn
