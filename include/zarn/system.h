// SPDX-License-Identifier: MIT
// zarn system utilities: paths, directories and files; starting programs and
// opening documents; machine queries; the process's surroundings (user and
// host names, environment variables, local time, sleeping, the command line).
// Built on the POSIX file, process and clock interfaces of Linux. Console
// input is in <zarn/console.h>.
//
// Paths are strings passed by value and handed to the system as they are; the
// library's separator is "/".
//
// Safety: no function here passes a name, path or command through a shell.
// Programs are started from an argument vector, found on PATH and executed
// directly; a started program inherits standard input, output and error and
// no other descriptor. Temporary files are created exclusively, readable and
// writable by the owner only.
//
// Failure: set_directory and read_directory report error 1 through
// error_handler (unit "_file"); create_link reports a warning (number 0) and
// goes on; file_size, large_file_size and files_differ write a "STAT ERROR: "
// line to standard error when a stat query fails. Every other function
// answers only through its result (false, 0 or "").
//
// Threads: nothing here changes the process's current directory except
// set_directory.
//
// The listings return list<string> by value, so this header includes the
// whole of <zarn/list.h>: a caller of a listing needs the complete type.
#pragma once

#include <zarn/list.h>
#include <zarn/string.h>

#include <cstdint>

namespace zarn {

// ---------------------------------------------------------------- directories and paths

// The process's current directory without a trailing "/" (the root stays
// "/"); "" when it can't be read (it was removed, say).
string working_directory();
// Makes dir the current directory and returns the previous one (as
// working_directory gives it). When dir is no directory (or can't be entered)
// reports "set_directory: <dir> is not a directory." (error 1) and leaves the
// current directory as it was.
string set_directory(string dir);
// HOME when it is set; else the home directory of the process's account; "/"
// when neither is known.
string home_directory();
string path_separator();  // "/"
// Appends "/" unless path already ends with "/".
void append_separator(string& path);
// Removes one trailing "/" if there is one ("/" becomes "").
void remove_separator(string& path);
// Creates the directory (its parent must exist), permissions 0777 less the
// process's umask. True on success.
bool make_directory(string path);
// Both follow symbolic links: a link to a directory is a directory; a link
// whose target is missing is neither.
bool is_directory(string path);
bool is_file(string path);  // exists and is not a directory

// ---------------------------------------------------------------- listings
// Bare entry names (no directory part) in the order the directory delivers
// them; nothing is sorted. Patterns are shell wildcards (*, ?, [...]) matched
// against the whole name; "*" matches names that start with "." too.

// Clears result, then fills it with the entries of dir of the given kind
// whose names match pattern (null: every name). Kinds: 0 every entry ("."
// and ".." included), 1 entries that are not directories, 2 directories whose
// names do not start with "."; any other kind lists nothing. Symbolic links
// count as what they point at. When dir is no directory, reports
// "read_directory: <dir> is not a directory." (error 1) and leaves result
// empty. Reads dir directly: the current directory is not changed, so other
// threads' relative paths are not disturbed.
void read_directory(string dir, int kind, list<string>& result, const char* pattern);

list<string> list_entries(string dir);                           // kind 0
list<string> list_files(string dir);                             // kind 1
list<string> list_files(string dir, const char* pattern);        // kind 1
list<string> list_directories(string dir);                       // kind 2
list<string> list_directories(string dir, const char* pattern);  // kind 2
// The mount points of the mounted block-device file systems (those whose
// source is a block device under /dev), in the order of /proc/self/mounts,
// each once.
list<string> drive_list();

// ---------------------------------------------------------------- files

// The size from stat. A failed query writes "STAT ERROR: " followed by ": ",
// the system's text and a newline to standard error, and gives 0. A size
// beyond int is such a failure (the system's text for EOVERFLOW).
int file_size(string path);
std::int64_t large_file_size(string path);  // the same without the int limit
// Seconds since 1970 of the last modification; 0 when the query fails.
std::int64_t modification_time(string path);
// Deletes path when it exists and is not a directory. A symbolic link is
// deleted itself, never what it points at.
bool delete_file(string path);
// Copies the regular file from to to, replacing to's contents; a new target
// gets from's permissions (less the umask). Copying a file onto itself (the
// same file under any name) or onto a target that is not a regular file (a
// FIFO, a device, a directory) fails and changes nothing; the target is
// opened without blocking, so a FIFO no one reads can't stall the call.
bool copy_file(string from, string to);
// Renames from to to, replacing an existing target. Across file systems a
// regular file is copied to a temporary file beside to, which then replaces
// to, and from is deleted. Returns once the file and the directories involved
// are flushed to disk. Moving a file onto itself (the same file under any
// name, a hard link included) fails and changes nothing.
bool move_file(string from, string to);
// Makes the file writable by its owner; the other permission bits stay. mode
// has no meaning on this platform and is ignored.
bool clear_file_attributes(string path, string mode);
// Creates the symbolic link named link that points at target (the target
// need not exist). On failure reports system_error_text("create_link") as a
// warning (number 0, unit "_file") and returns false.
bool create_link(string target, string link);
// True when the files differ. Sizes from stat first (a failed query writes
// the "STAT ERROR: " line and counts as 0): different sizes give true without
// opening either file. Otherwise the bytes are compared in step; the first
// difference gives true, and false comes as soon as either file can't deliver
// (so equal files, or files that can't be opened, give false). Only regular
// files deliver bytes: a FIFO or device is never read.
bool files_differ(string a, string b);
// The first directory + "/" + name, over the entries of path_list separated by
// separator, that is an existing file (not a directory); "" when none is.
// Entries are taken whole, blanks included; an empty entry gives "/" + name.
string find_on_path(string name, string path_list, char separator);
// TMPDIR when it is set and not empty, else "/tmp".
string temp_directory();
// Creates a new, empty file "ZARN" + six unique characters in temp_directory,
// exclusively (no other process can take or redirect the name) and readable
// and writable by the owner only, and returns its path; "" when it can't be
// created. The caller deletes the file.
string temp_file_name();
// "<what> failed with error <errno>: <the system's text>" for the calling
// thread's last error (errno at the call).
string system_error_text(string what);

// ---------------------------------------------------------------- processes
// command is one line: the program and its arguments separated by white
// space. No shell sees it. Quoting: '...' keeps everything literally; "..."
// keeps everything, except that \" and \\ stand for " and \; outside quotes
// a backslash keeps the next character literally; quoted and unquoted text
// that touch form one word ("" alone is an empty word). A program name
// without "/" is searched on PATH. The program inherits the environment and
// standard input, output and error, and no other descriptor; its signal mask
// is empty and every signal has its default action.
// show (a window shown or hidden) has no meaning for programs on this
// platform and is ignored.

// Starts the program and returns at once; true when it could be started
// (it was found and its execution began). No process handle is kept: the
// program runs on its own and its exit status is collected by the system.
bool start_program(string command, bool show);
// Starts the program and waits until it ends; true when it could be started,
// whatever its exit status.
bool run_and_wait(string command, bool show);
// Starts the program and waits at most seconds * 1000 milliseconds
// (truncated); true only when it ended within that time. A program that
// outlives the time keeps running (its exit status is collected when it
// ends); one that can't be started gives false at once.
bool run_with_timeout(string command, float seconds);

// ---------------------------------------------------------------- documents

// Hands path to the desktop's opener (xdg-open, found on PATH, started
// without waiting); true when the opener could be started. A path that starts
// with "-" is passed as "./" + path, so it can't be read as an option.
bool open_with_default_application(string path);
// The program or command line that opens files with extension ext (".html"
// style, dot included); "" when none is known. For ".html" and ".htm" a
// Chromium-family browser on PATH comes first (its full path). Otherwise the
// MIME type of ext from ~/.mime.types or /etc/mime.types, its default
// application from the mimeapps.list (and defaults.list) files of the XDG
// configuration and data directories, and that application's Exec line
// (field codes such as %u kept) from its desktop entry.
string open_command_for_extension(string ext);
// Shows an HTML document: with a Chromium-family browser as the opener, in
// that browser's application window ("--app=" + path as one argument,
// without waiting); otherwise through open_with_default_application. False
// when neither ".html" nor ".htm" has an opener (nothing is started).
bool open_html_document(string path);

// ---------------------------------------------------------------- machine

// The number of processors online, at least 1.
int processor_count();
// From the kernel's power-supply classes (/sys/class/power_supply): ac is 1
// when a mains or USB supply is online, 0 when none is (or, without any such
// supply, the battery is discharging), 255 when it can't tell; percent is the
// remaining charge of the system batteries (255 without a battery); seconds
// the remaining time while discharging (-1 when it can't tell). False, with
// nothing stored, when there is no power-supply information at all.
bool power_status(int& ac, int& percent, int& seconds);

// ---------------------------------------------------------------- the process's surroundings

// The account name of the effective user (account database, then the login
// name); "unknown" when neither can be had.
string user_name();
// The host's name; "unknown" when it can't be had.
string host_name();
bool environment_is_set(const char* name);
bool environment_is_set(const string& name);
// Whether the variable exists; if so value becomes its text, else value stays.
bool environment_value(const char* name, string& value);
bool environment_value(const string& name, string& value);
// Local time of the running system (time zone and daylight saving applied).
void current_date_time(int& year, int& month, int& day, int& hour, int& minute, int& second);
// "%4d/%02d/%02d %02d:%02d:%02d" of the local time of t (seconds since
// 1970-01-01 00:00 UTC); "" when t can't be converted.
string date_time_text(std::int64_t t);
string date_time_text();
// Suspends the calling thread for s seconds, truncated to whole milliseconds
// (0.0015 sleeps 1 ms); s <= 0 or NaN does not sleep.
void sleep_seconds(double s);
// The process's command line (program name included), split at white space
// into at most 32 words; quotes get no special treatment. argv receives a new
// array (new[]) of argc words, each a std::strdup copy: the caller frees each
// word with std::free and the array with delete[]. argc == 0 when the command
// line can't be read. A word that can't be copied is reported as
// "string::str_dup: out of memory" (error 1, unit "_string"); should the
// handler return, std::bad_alloc is thrown.
void command_line_words(int& argc, char**& argv);

}  // namespace zarn
