// Shared pieces of the configuration readers; not for other units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

#include "config/config_loader.h"

namespace VantrelV4 {

// Parses a whole TOML file. A syntax error becomes std::runtime_error
// "TOML syntax error in <path>: <library text>"; a file that cannot be read
// (a folder in its place included) or that is not valid UTF-8 ("<path>:<line>:
// invalid UTF-8 ...") throws std::runtime_error.
toml::value config_read_toml(const std::filesystem::path& path);
// The same without rewrapping the library's syntax error.
toml::value config_read_toml_raw(const std::filesystem::path& path);

// The runtime tables of a parsed document; relative "memcard_dir" against `base`.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& base);

// [widescreen] and its sub-tables into `cfg` (path for the messages).
void config_read_widescreen(const toml::value& root, GameConfig& cfg);

// Every string of the array at `key` through parse_hex with `label`, appended.
void config_read_hex_list(const toml::value& table, const std::string& key,
                          const std::string& label, std::vector<uint32_t>& out);

// absolute(root / text): an absolute text replaces the root.
std::filesystem::path config_join(const std::filesystem::path& root, const std::string& text);

// The text after the last '/' or '\\' of `text`.
std::string config_file_name_part(const std::string& text);

}  // namespace VantrelV4
