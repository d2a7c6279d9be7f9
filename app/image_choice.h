// Choice and validation of the BIOS and disc images before the machine
// starts: the configured path, then the path remembered in "bios.cfg" /
// "disc.cfg" beside the executable, then an explanation and a file dialog
// that repeats until a usable file is picked or the user cancels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

inline constexpr uint64_t kBiosImageSize = 524288;    // 512 KiB
inline constexpr uint32_t kScph1001Crc32 = 0x37157331;  // the image this build was validated with

// The BIOS image to load, or empty when none was chosen.
std::filesystem::path resolve_bios_for_runtime(const std::string& given, const char* argv0);
// The disc image to run, or empty. `override_path` (the "--disc" value, may
// be null) is used alone when given.
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path& configured, const char* override_path,
                                               const std::string& expected_serial, const char* argv0);

// Exactly 512 KiB and readable; a folder or another size warns and fails,
// another CRC-32 only warns.
bool validate_bios_for_launch(const std::filesystem::path& path);
// The image opens; a missing ISO9660 header or serial only warns.
bool validate_disc_for_launch(const std::filesystem::path& path, const std::string& expected_serial);

// The path remembered in `file_name` beside the executable; empty when none.
std::filesystem::path read_cached_path(const char* argv0, const char* file_name);
// Remembers `path`; errors are ignored.
void write_cached_path(const char* argv0, const char* file_name, const std::filesystem::path& path);
