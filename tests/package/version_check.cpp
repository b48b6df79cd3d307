// SPDX-License-Identifier: MIT
// Checks that zarn's version agrees wherever a program can read it: the
// macros of <zarn/version.h> among themselves, those headers with the library
// (zarn::version()), the library with a pkg-config file, and, where the
// library is a shared object the program loaded, its soname with the major
// version (libzarn.so.<major>). Prints each disagreement and exits 1, else
// prints "version ok <version> (<how the library is linked>)".
//
//   version_check <zarn.pc> --shared|--static
//
// --shared: the library must be a loaded shared object; --static: it must be
// linked into the program.
#include <zarn/version.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <dlfcn.h>
#include <link.h>

namespace {

int failures = 0;

void check(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "version_check: %s\n", what.c_str());
  ++failures;
}

// The Version field of a pkg-config file, empty when it has none.
std::string pc_version(const char* path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Version:", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", 8);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

// The soname of the shared object that defines zarn::version, empty when that
// is the program itself (a static libzarn) or the object has none.
std::string library_soname() {
  Dl_info info{};
  link_map* object = nullptr;
  // A function's address as the data pointer dladdr1 takes (POSIX allows it).
  void* const address = reinterpret_cast<void*>(&zarn::version);
  if (dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 || object == nullptr) {
    return {};
  }
  ElfW(Addr) strings = 0;
  ElfW(Xword) soname = 0;
  bool has_soname = false;
  for (const ElfW(Dyn)* entry = object->l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
    if (entry->d_tag == DT_SONAME) {
      soname = entry->d_un.d_val;
      has_soname = true;
    }
  }
  if (!has_soname || strings == 0) return {};
  // The loader relocates the string table's address in place; where it did
  // not, the address is relative to the object's load address.
  if (strings < object->l_addr) strings += object->l_addr;
  // Reached from the dynamic section's own address, both in the same object.
  const auto* dynamic = reinterpret_cast<const char*>(object->l_ld);
  const auto offset = static_cast<std::ptrdiff_t>(strings - reinterpret_cast<ElfW(Addr)>(object->l_ld));
  return dynamic + offset + soname;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "--shared") != 0 && std::strcmp(argv[2], "--static") != 0)) {
    std::fprintf(stderr, "usage: version_check <zarn.pc> --shared|--static\n");
    return 2;
  }
  const bool shared = std::strcmp(argv[2], "--shared") == 0;

  const std::string header = std::to_string(ZARN_VERSION_MAJOR) + "." + std::to_string(ZARN_VERSION_MINOR) + "." +
                             std::to_string(ZARN_VERSION_PATCH);
  check(header == ZARN_VERSION_STRING,
        "ZARN_VERSION_STRING is " + std::string(ZARN_VERSION_STRING) + ", the version macros say " + header);
  check(ZARN_VERSION == ZARN_VERSION_MAJOR * 10000 + ZARN_VERSION_MINOR * 100 + ZARN_VERSION_PATCH,
        "ZARN_VERSION is " + std::to_string(ZARN_VERSION) + " for " + header);

  const std::string library = zarn::version();
  check(library == header, "the headers say " + header + ", the library (zarn::version()) " + library);
  const std::string pc = pc_version(argv[1]);
  check(pc == library, "the pkg-config file " + std::string(argv[1]) + " says '" + pc + "', the library " + library);

  const std::string soname = library_soname();
  if (shared) {
    const std::string expected = "libzarn.so." + std::to_string(ZARN_VERSION_MAJOR);
    check(soname == expected, "the loaded library's soname is '" + soname + "', not " + expected);
  } else {
    check(soname.empty(), "zarn::version comes from a shared object (" + soname + "), not from the program");
  }
  if (failures != 0) return 1;
  std::printf("version ok %s (%s)\n", library.c_str(), shared ? soname.c_str() : "static");
  return 0;
}
