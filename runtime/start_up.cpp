// SPDX-License-Identifier: MIT
// The library's start-up routine (environment settings) and its usage log.
#include <zarn/detail/surroundings.h>
#include <zarn/memory.h>  // the unit start-up counter of every library unit
#include <zarn/settings.h>
#include <zarn/start_up.h>
#include <zarn/string.h>  // only for the append_log_line that takes a zarn string

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifndef ZARN_VERSION_TEXT
#define ZARN_VERSION_TEXT "1.0.0"
#endif

namespace zarn {

namespace detail {
const char* log_file_path = "/ZARN/LOGFILE";
}  // namespace detail

namespace {

// The volume serial logged when the file system reports none.
constexpr int fallback_volume_serial = 389664280;

// The longest computer name that the header record shows.
constexpr std::size_t host_name_limit = 63;

// A decimal number as atoi reads it (white space, sign, digits; 0 when there
// is no number), clamped to the range of int instead of overflowing.
int decimal_value(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The usage log, opened for appending when logging is on and the log exists
// as a regular file; -1 otherwise. Never creates the file (no O_CREAT);
// O_NONBLOCK keeps a FIFO at the path from blocking the open.
int open_log() {
  if (std::getenv("ZARN_NO_LOG") != nullptr) return -1;
  const int fd = ::open(detail::log_file_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends the whole record in as few writes as the kernel allows (one for a
// regular file), so that records of concurrent calls do not interleave.
void append_record(const char* text, std::size_t length) {
  const int fd = open_log();
  if (fd < 0) return;
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The file-system id of "/" as a signed 32-bit number: the closest thing to a
// volume serial number here.
int volume_serial() {
  struct statvfs vfs;
  if (statvfs("/", &vfs) != 0) return fallback_volume_serial;
  const auto serial = static_cast<std::int32_t>(static_cast<std::uint32_t>(vfs.f_fsid));
  return serial == 0 ? fallback_volume_serial : serial;
}

}  // namespace

void catch_system_errors(int on) { (void)on; }

void read_environment_settings() {
  if (const char* root = std::getenv("ZARNROOT")) settings.root_directory = root;
  settings.init = std::getenv("ZARN_INIT");
  if (std::getenv("ZARN_CATCH_SYSTEM_ERRORS") != nullptr) catch_system_errors(1);
  const char* node = std::getenv("ZARN_NODE_DATA");
  const char* edge = std::getenv("ZARN_EDGE_DATA");
  if (node != nullptr) settings.node_data_slots = decimal_value(node);
  if (edge != nullptr) settings.edge_data_slots = decimal_value(edge);
  read_memory_settings();
  if (node != nullptr || edge != nullptr) {
    std::fprintf(stderr, "\nnode_data_slots = %d\nedge_data_slots = %d\n\n", settings.node_data_slots,
                 settings.edge_data_slots);
    std::fflush(stderr);
  }
}

const char* library_name_and_version() { return "ZARN " ZARN_VERSION_TEXT; }

void compiler_description(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
#if defined(__clang__)
  std::snprintf(buffer, size, "clang++ %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::snprintf(buffer, size, "g++ %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::snprintf(buffer, size, "C++ compiler, language level %ld", static_cast<long>(__cplusplus));
#endif
}

void append_log_line(const char* text) {
  if (text == nullptr) text = "";
  std::string record = text;
  record += '\n';
  append_record(record.data(), record.size());
}

void append_log_line(const string& text) { append_log_line(text.characters()); }

void write_log_header() {
  // Checked before the record is built, so that a missing log costs nothing.
  const int probe = open_log();
  if (probe < 0) return;
  ::close(probe);

  char compiler[128];
  compiler_description(compiler, sizeof compiler);
  char build_day[7] = {};
  std::memcpy(build_day, __DATE__, 6);  // "Mmm dd" of "Mmm dd yyyy"
  std::string host = detail::computer_name();
  if (host.size() > host_name_limit) host.resize(host_name_limit);
  // "\n<date time>\n<user>@<host> (<serial>)  <name and version> <compiler> <Mmm dd> \n", appended
  // piece by piece: g++ 12 misreads "..." + std::string&& under -Wrestrict.
  std::string record = "\n";
  record.append(detail::local_date_time_text(static_cast<std::int64_t>(std::time(nullptr)))).append("\n");
  record.append(detail::account_name()).append("@").append(host);
  record.append(" (").append(std::to_string(volume_serial())).append(")  ");
  record.append(library_name_and_version()).append(" ").append(compiler).append(" ").append(build_day).append(" \n");
  append_record(record.data(), record.size());
}

}  // namespace zarn
