// SPDX-License-Identifier: MIT
// Opening documents: the desktop's opener, the application registered for a
// file type (mime.types, mimeapps.list, desktop entries) and HTML documents.
#include <zarn/detail/system.h>
#include <zarn/system.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zarn {

namespace {

// Browsers of the Chromium family, in the order they are looked for on PATH.
constexpr const char* chromium_browsers[] = {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser",
                                             "chrome"};

bool is_chromium_program(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  for (const char* name : chromium_browsers)
    if (base == name) return true;
  return false;
}

std::string environment_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

std::string home() { return home_directory().characters(); }

std::string lower_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The MIME type for the extension (without its dot) from the mime.types
// files; "" when none names it.
std::string mime_type_for(const std::string& extension) {
  const std::string wanted = lower_case(extension);
  for (const std::string& file : {home() + "/.mime.types", std::string("/etc/mime.types")}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, word;
      fields >> type;
      while (fields >> word)
        if (lower_case(word) == wanted) return type;
    }
  }
  return "";
}

// Directories of the XDG base-directory scheme.
std::vector<std::string> config_directories() {
  std::vector<std::string> dirs{environment_or("XDG_CONFIG_HOME", home() + "/.config")};
  for (const std::string& d : detail::split_at(environment_or("XDG_CONFIG_DIRS", "/etc/xdg"), ':'))
    if (!d.empty()) dirs.push_back(d);
  return dirs;
}

std::vector<std::string> data_directories() {
  std::vector<std::string> dirs{environment_or("XDG_DATA_HOME", home() + "/.local/share")};
  for (const std::string& d : detail::split_at(environment_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
    if (!d.empty()) dirs.push_back(d);
  return dirs;
}

// The value of key in [group] of an INI-style file (desktop entries,
// mimeapps.list); false when the file or the key is missing.
bool ini_value(const std::string& file, const std::string& group, const std::string& key, std::string& value) {
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[" + group + "]";
      continue;
    }
    if (!in_group || line.compare(0, key.size(), key) != 0) continue;
    std::size_t i = key.size();
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    value = line.substr(i);
    return true;
  }
  return false;
}

// The Exec line of the desktop entry id from the applications directories;
// "" when there is none.
std::string desktop_exec(const std::string& id) {
  for (const std::string& dir : data_directories()) {
    std::string exec;
    std::string entry = dir;
    entry.append("/applications/").append(id);
    if (ini_value(entry, "Desktop Entry", "Exec", exec)) return exec;
  }
  return "";
}

// The command of the default application for a MIME type, from the first
// mimeapps.list (or legacy defaults.list) that names one with an entry.
std::string default_application_command(const std::string& type) {
  std::vector<std::string> lists;
  for (const std::string& dir : config_directories()) lists.push_back(dir + "/mimeapps.list");
  for (const std::string& dir : data_directories()) {
    lists.push_back(dir + "/applications/mimeapps.list");
    lists.push_back(dir + "/applications/defaults.list");
  }
  for (const std::string& file : lists) {
    std::string ids;
    if (!ini_value(file, "Default Applications", type, ids)) continue;
    for (const std::string& id : detail::split_at(ids, ';')) {
      if (id.empty()) continue;
      std::string exec = desktop_exec(id);
      if (!exec.empty()) return exec;
    }
  }
  return "";
}

// The command's argument vector: the command itself when it names an
// executable file (a path may hold blanks), else its words without the
// field codes of a desktop entry (%f, %U, ...), "%%" giving "%".
std::vector<std::string> command_words(const std::string& command) {
  if (detail::is_executable_file(command)) return {command};
  std::vector<std::string> words;
  if (!detail::split_command_line(command.c_str(), words)) return {};
  std::vector<std::string> kept;
  for (std::string& w : words) {
    if (w.size() == 2 && w[0] == '%' && w[1] != '%') continue;
    for (std::size_t at = w.find("%%"); at != std::string::npos; at = w.find("%%", at + 1)) w.erase(at, 1);
    kept.push_back(w);
  }
  return kept;
}

}  // namespace

bool open_with_default_application(string path) {
  std::string argument = path.characters();
  if (!argument.empty() && argument[0] == '-') argument = "./" + argument;
  pid_t pid = 0;
  return detail::spawn({"xdg-open", argument}, true, pid);
}

string open_command_for_extension(string ext) {
  const std::string extension = ext.characters();
  if (extension == ".html" || extension == ".htm") {
    for (const char* browser : chromium_browsers) {
      const std::string found = detail::find_program(browser);
      if (!found.empty()) return string(found.c_str());
    }
  }
  if (extension.size() < 2 || extension[0] != '.') return string();
  const std::string type = mime_type_for(extension.substr(1));
  if (type.empty()) return string();
  return string(default_application_command(type).c_str());
}

bool open_html_document(string path) {
  string command = open_command_for_extension(".html");
  if (command.length() == 0) command = open_command_for_extension(".htm");
  if (command.length() == 0) return false;
  std::vector<std::string> words = command_words(command.characters());
  if (!words.empty() && is_chromium_program(words[0])) {
    words.push_back(std::string("--app=") + path.characters());
    pid_t pid = 0;
    return detail::spawn(words, true, pid);
  }
  return open_with_default_application(path);
}

}  // namespace zarn
