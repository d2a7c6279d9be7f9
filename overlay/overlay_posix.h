// The library layer of the overlay cache on Linux: folder listing, the checks
// a file must pass before it is opened as native code, dlopen and the walk
// over a loaded object's exported symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Names in `dir` that hold a '_' and end in ".so", sorted; empty when the
// folder cannot be read.
std::vector<std::string> overlay_posix_list(const char* dir);
// Last-modification time in nanoseconds, 0 when the file cannot be read.
uint64_t overlay_posix_mtime(const char* path);

// Whether `path` may be opened as native code.
enum class OverlayFileCheck {
  kOk,
  kNotPlain,    // missing, a symlink or not a regular file
  kForeign,     // owned by another user, or writable by group or others
  kNotElf64So,  // no x86-64 ELF shared-object header
};
// The verdict, with a short reason in `why` (for messages) when not kOk.
OverlayFileCheck overlay_posix_check_file(const char* path, std::string* why);

// RTLD_NOW | RTLD_LOCAL; null on failure (overlay_posix_last_error says why).
void* overlay_posix_library_open(const char* path);
void* overlay_posix_library_symbol(void* handle, const char* name);
void overlay_posix_library_close(void* handle);
const char* overlay_posix_last_error();

// The defined function symbols of a loaded object in the order of its dynamic
// symbol table. -1 when the object has no usable table.
struct OverlayExport {
  std::string name;
  void* address;
};
int overlay_posix_library_exports(void* handle, std::vector<OverlayExport>* out);
