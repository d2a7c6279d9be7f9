// Linux library layer of the overlay cache.
//
// A cached library is native code written by an external step into a folder
// the user owns; before the loader lets the dynamic linker run its
// initialisers, the file must be a plain file of the user's, writable by no one
// else, and carry an x86-64 ELF shared-object header. The export walk reads
// the object's own dynamic symbol table (DT_SYMTAB, DT_STRTAB, sized by its
// hash table) so names come back in table order without parsing the file.
#include "overlay/overlay_posix.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

thread_local std::string s_last_error;

// Symbol count from DT_HASH: its second word is nchain, one per symbol.
uint32_t count_from_sysv_hash(const uint32_t* hash) { return hash[1]; }

// Symbol count from DT_GNU_HASH: one past the highest index reachable from the
// buckets, found by walking that bucket's chain to its end bit.
uint32_t count_from_gnu_hash(const uint32_t* hash) {
  const uint32_t nbuckets = hash[0];
  const uint32_t symoffset = hash[1];
  const uint32_t bloom_size = hash[2];
  const auto* buckets = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint64_t*>(hash + 4) + bloom_size);
  const uint32_t* chain = buckets + nbuckets;
  uint32_t last = 0;
  for (uint32_t b = 0; b < nbuckets; ++b) last = std::max(last, buckets[b]);
  if (last < symoffset) return symoffset;
  while ((chain[last - symoffset] & 1u) == 0) ++last;
  return last + 1;
}

}  // namespace

std::vector<std::string> overlay_posix_list(const char* dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.find('_') != std::string::npos && name.ends_with(".so")) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t overlay_posix_mtime(const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

OverlayFileCheck overlay_posix_check_file(const char* path, std::string* why) {
  auto fail = [why](OverlayFileCheck verdict, const char* reason) {
    if (why != nullptr) *why = reason;
    return verdict;
  };
  // O_NOFOLLOW and fstat on the same descriptor: the file checked is the file read.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(OverlayFileCheck::kNotPlain, errno == ELOOP ? "a symbolic link" : "cannot be opened");
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(OverlayFileCheck::kNotPlain, "not a regular file");
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    return fail(OverlayFileCheck::kForeign, "owned by another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return fail(OverlayFileCheck::kForeign, "writable by group or others");
  }
  Elf64_Ehdr h{};
  const ssize_t got = read(fd, &h, sizeof h);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
      h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_type != ET_DYN ||
      h.e_machine != EM_X86_64) {
    return fail(OverlayFileCheck::kNotElf64So, "not an x86-64 ELF shared object");
  }
  return OverlayFileCheck::kOk;
}

void* overlay_posix_library_open(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    s_last_error = e != nullptr ? e : "unknown error";
  }
  return h;
}

void* overlay_posix_library_symbol(void* handle, const char* name) {
  return handle != nullptr ? dlsym(handle, name) : nullptr;
}

void overlay_posix_library_close(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

const char* overlay_posix_last_error() { return s_last_error.c_str(); }

int overlay_posix_library_exports(void* handle, std::vector<OverlayExport>* out) {
  out->clear();
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) {
    return -1;
  }
  const Elf64_Sym* symtab = nullptr;
  const char* strtab = nullptr;
  const uint32_t* sysv = nullptr;
  const uint32_t* gnu = nullptr;
  // The dynamic section's pointers are already relocated by the loader on glibc.
  for (const Elf64_Dyn* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const Elf64_Sym*>(d->d_un.d_ptr); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(d->d_un.d_ptr); break;
      case DT_HASH: sysv = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr); break;
      case DT_GNU_HASH: gnu = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr); break;
      default: break;
    }
  }
  if (symtab == nullptr || strtab == nullptr || (sysv == nullptr && gnu == nullptr)) return -1;
  const uint32_t count = sysv != nullptr ? count_from_sysv_hash(sysv) : count_from_gnu_hash(gnu);
  for (uint32_t i = 1; i < count; ++i) {
    const Elf64_Sym& s = symtab[i];
    if (s.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s.st_info) != STT_FUNC) continue;
    out->push_back({strtab + s.st_name, reinterpret_cast<void*>(map->l_addr + s.st_value)});
  }
  return static_cast<int>(out->size());
}
