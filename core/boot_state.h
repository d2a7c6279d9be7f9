// Machine snapshot file: a header and sixteen sections holding the whole
// emulated machine. Slots and the boot capture write and read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "overlay/overlay_hash.h"  // generated at build time

struct CPUState;

inline constexpr uint32_t kSnapshotMagic = 0x50535842u;  // "BXSP" in file order
inline constexpr uint32_t kSnapshotVersion = 3;
// Names the build of the generated code: the hash of the interface the
// generated code and the overlay libraries are built against, which also
// names the overlay cache's build folder. A snapshot from another build is
// refused.
inline constexpr uint32_t kSnapshotBuildStamp = kOverlayCodegenHash;
inline constexpr uint32_t kSnapshotOverlayInterface = 12;
inline constexpr uint32_t kSnapshotCodegenVersion = 5;
// Sections written. The first 14 make a complete machine; the vertical
// blank's phase (15) and the instruction cache (16) make a loaded state
// replay its timing exactly, and a file without them still loads.
inline constexpr uint32_t kSnapshotSectionCount = 16;
inline constexpr uint32_t kSnapshotRequiredSections = 14;
inline constexpr size_t kSnapshotHeaderBytes = 36;
inline constexpr uint64_t kSnapshotMaxSectionBytes = 64ull << 20;
inline constexpr size_t kSnapshotPathMax = 511;  // characters of a snapshot path

// Builds the whole file image of the machine, with `ctx`'s architectural
// registers as the CPU section. False (and nothing in `out`) when ctx->pc
// could not be dispatched on resume.
bool boot_state_capture(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, std::string* out);
// Checks the whole image first; only a complete, consistent image is applied
// (1), anything else changes nothing (0, with the reason on stdout).
int boot_state_apply(const uint8_t* data, size_t size, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx);

// Writes the snapshot through a temporary file and a rename, so a failed save
// leaves an older file whole. Nonzero when the whole file was written.
int boot_state_save(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
// The writing half of boot_state_save for an image captured earlier; it
// touches no machine state, so any thread may call it. Nonzero when the
// whole file was written; a failure is reported on stderr.
int boot_state_write_image(const std::string& image, const char* path);
// 1 when the file was complete and has been applied, else 0 and nothing changed.
// A file longer than a whole snapshot is refused before any of it is read.
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx);
// Why the last load (or apply) was refused, in a few words; empty after a
// load that succeeded.
const char* boot_state_last_refusal();

// Arms the one-shot boot capture; an empty or null path disarms. A path longer
// than kSnapshotPathMax is refused with a message (0) and disarms.
int boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
// Takes the boot capture at game start (once per arming).
void boot_state_trigger_capture(CPUState* ctx);
