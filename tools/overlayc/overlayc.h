// The overlay compile step: turns the windows of a capture file into cached
// native libraries with their manifests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OverlaycOptions {
  std::string captures;         // the capture file
  std::string cache_dir;        // the cache root
  std::string game_id;          // second folder level of the cache
  std::string runtime_include;  // folder holding core/ and overlay/ headers
  std::string hash_include;     // folder holding overlay/overlay_hash.h
  std::string compiler = "g++";
  std::string work_dir;         // scratch folder; empty: a fresh one under /tmp
};

struct CaptureWindow {
  uint32_t load_addr = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> seeds;
};

// Parses a capture file; false with the reason when it is not one.
bool overlayc_parse_captures(const std::string& text, std::vector<CaptureWindow>* windows, std::string* error);
// Compiles every window into the cache; false with the reason on the first
// failure (the cache then holds no file of that window).
bool overlayc_run(const OverlaycOptions& options, std::string* error);
// The command line: 0 when everything was written.
int overlayc_main(int argc, char** argv);
