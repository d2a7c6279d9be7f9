// Command line and the run of the recompiler: load, analyse, emit, and write
// both units through temporary files so that a failure never leaves a
// half-written unit over a good one.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/config_loader_bios.h"
#include "tools/recompiler/rc_internal.h"
#include "tools/recompiler/rc_recompiler.h"

namespace fs = std::filesystem;

// Turns the command line into RcOptions, lets a BIOS configuration file fill the gaps, and drives
// one translation to its two generated units. rc_main calls rc_parse_args first,
// rc_apply_bios_config only when a configuration file was named, and rc_run last. That order gives
// the command line precedence, because the file's paths and stem go only into fields that are
// still empty. Each step reports failure by returning false with a message, which rc_main prints
// and turns into the exit code.
static const char* kUsage =
    "usage: vantrel_recompiler (--bios IMAGE | --exe FILE | --raw FILE --load-address ADDR)\n"
    "                          --entries LIST --out-dir DIR --stem STEM [options]\n"
    "       vantrel_recompiler --bios-config FILE [options]\n"
    "  --strict                  refuse the run when code cannot be translated, or when\n"
    "                            a JR other than a return goes where the analysis\n"
    "                            cannot follow (not a jump table, constant, return\n"
    "                            address or pointer along every path) (the default,\n"
    "                            unless a --bios-config file says otherwise)\n"
    "  --no-strict               warn instead: the code stops before the word and the\n"
    "                            generated code leaves its address to the runtime; a\n"
    "                            function with no translatable code gets no row; such\n"
    "                            a JR leaves through pc\n"
    "  --bios-config FILE        a BIOS configuration file (TOML). It names the image\n"
    "                            ([program] rom), the entry list ([recompiler] seeds),\n"
    "                            out_dir, out_stem and strict; --bios, --entries,\n"
    "                            --out-dir, --stem and --strict/--no-strict given with it\n"
    "                            override the file. Each [[recompiler.bios_vectors]]\n"
    "                            table (table_count words at table_rom_addr in the image;\n"
    "                            0 words are empty slots) adds its functions to the entry\n"
    "                            list; strict refuses an entry that names no code in the\n"
    "                            image, otherwise it is left out with a warning. Each\n"
    "                            [[recompiler.bios_aliases]] entry adds a dispatch row\n"
    "                            keyed by ram_addr that runs the function keyed\n"
    "                            target_key from its entry; an alias inside the kernel\n"
    "                            image or the shell window (looked up under other keys),\n"
    "                            on an address that already has a row, or to a key with\n"
    "                            no function is refused. Not used: load_address, entry_pc\n"
    "                            and text_size (the image is always 512 KiB at\n"
    "                            0xBFC00000 and the entry list names every function), a\n"
    "                            vector's ram_addr, index_reg and table_ram_addr (the\n"
    "                            vector code and the RAM table are read by the guest at\n"
    "                            run time), and the runtime tables.\n"
    "  BIOS images only (defaults are the console BIOS's addresses):\n"
    "    --probe ADDR            a probe point (repeatable; replaces the defaults)\n"
    "    --no-probes             no probe points\n"
    "    --patch-slot ADDR|none  the exception handler's patchable word\n"
    "    --restore-escape ADDR   a JR that ends a context restore (repeatable)\n"
    "    --no-restore-escapes    no context-restore escapes\n"
    "    --placeholder ADDR      an address without generated body (repeatable)\n"
    "    --no-placeholders       no placeholder functions\n";

// The text is read as 64 bits so that an overlong address is seen as too large instead of being
// cut: 100000000 is refused, FFFFFFFF accepted. A 0x prefix is optional, since strtoull takes it
// in base 16.
static bool parse_addr(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 16);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Runs at the end of rc_parse_args when there is no configuration file, otherwise at the end of
// rc_apply_bios_config, when the file has had its chance to supply what is missing.
static bool check_complete(const RcOptions& o, std::string& error) {
  // Each test adds 0 or 1, so naming no image and naming two are both refused. An option given an
  // empty string counts as not given.
  const int images = !o.bios.empty() + !o.exe.empty() + !o.raw.empty();
  if (images != 1) {
    error = "name exactly one image with --bios, --exe or --raw";
    return false;
  }
  if (!o.raw.empty() && !o.load_address_set) {
    error = "--raw needs --load-address";
    return false;
  }
  if (o.entries.empty() || o.out_dir.empty() || o.stem.empty()) {
    error = "--entries, --out-dir and --stem are required";
    return false;
  }
  return true;
}

// Walks the arguments once, left to right. The address lists in o may hold defaults on entry, and
// the three given flags record whether those have already been dropped.
bool rc_parse_args(const std::vector<std::string>& args, RcOptions& o, std::string& error) {
  bool probes_given = false, escapes_given = false, placeholders_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, so "--stem --strict" makes "--strict" the
    // stem. Advancing i here keeps the loop from reading the value as an option; a stays bound to
    // the option's own text for the messages.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = "option " + a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto addr = [&](uint32_t& out) {
      std::string v;
      if (!value(v)) return false;
      if (!parse_addr(v, out)) {
        error = "option " + a + ": not a hex address: '" + v + "'";
        return false;
      }
      return true;
    };
    uint32_t x = 0;
    std::string s;
    if (a == "--bios-config") { if (!value(o.bios_config)) return false; }
    else if (a == "--strict" || a == "--no-strict") { o.strict = a == "--strict"; o.strict_set = true; }
    else if (a == "--bios") { if (!value(o.bios)) return false; }
    else if (a == "--exe") { if (!value(o.exe)) return false; }
    else if (a == "--raw") { if (!value(o.raw)) return false; }
    else if (a == "--load-address") { if (!addr(o.load_address)) return false; o.load_address_set = true; }
    else if (a == "--entries") { if (!value(o.entries)) return false; }
    else if (a == "--out-dir") { if (!value(o.out_dir)) return false; }
    else if (a == "--stem") { if (!value(o.stem)) return false; }
    else if (a == "--probe") {
      if (!addr(x)) return false;
      // Only the first --probe clears the defaults, so repeated ones add up. --no-probes sets the
      // flag too: followed by --probe X it leaves just X, while the reverse order leaves nothing.
      if (!probes_given) o.probes.clear();
      probes_given = true;
      o.probes.push_back(x);
    } else if (a == "--no-probes") { o.probes.clear(); probes_given = true; }
    else if (a == "--patch-slot") {
      // "none" has to be recognised before addr sees it, because it is not a hex number. When no
      // argument follows, control falls through to addr, which reports the missing value.
      if (i + 1 < args.size() && args[i + 1] == "none") { ++i; o.patch_slots.clear(); continue; }
      if (!addr(x)) return false;
      // Assigns the whole list, so the last --patch-slot wins, unlike the repeatable options.
      o.patch_slots = {x};
    } else if (a == "--restore-escape") {
      if (!addr(x)) return false;
      // Same rule as for --probe: the first address replaces the defaults and later ones are
      // appended.
      if (!escapes_given) o.restore_escapes.clear();
      escapes_given = true;
      o.restore_escapes.push_back(x);
    } else if (a == "--no-restore-escapes") { o.restore_escapes.clear(); escapes_given = true; }
    else if (a == "--placeholder") {
      if (!addr(x)) return false;
      if (!placeholders_given) o.placeholders.clear();
      placeholders_given = true;
      o.placeholders.push_back(x);
    } else if (a == "--no-placeholders") { o.placeholders.clear(); placeholders_given = true; }
    else {
      error = "unknown option '" + a + "'";
      return false;
    }
  }
  // Entries, folder and stem may still be missing at this point, so only the conflict that the
  // file cannot resolve is tested.
  if (!o.bios_config.empty()) {
    if (!o.exe.empty() || !o.raw.empty()) {
      error = "--bios-config translates a BIOS image: --exe and --raw cannot go with it";
      return false;
    }
    return true;  // the rest is checked once the file has filled it in
  }
  return check_complete(o, error);
}

// Merges the file into options that rc_parse_args has already filled; run the other way round, the
// file's values would look like command-line ones.
bool rc_apply_bios_config(RcOptions& o, std::string& error) {
  VantrelV4::BiosConfig cfg;
  try {
    // The loader reports problems by exception; they are turned into the error string here so that
    // callers have one way of failing to handle.
    cfg = VantrelV4::load_bios_config(o.bios_config);
  } catch (const std::exception& e) {
    error = "failed to load --bios-config " + o.bios_config + ": " + e.what();
    return false;
  }
  // The file's image is used only if no image at all was named, otherwise the exactly-one-image
  // rule could break.
  if (o.bios.empty() && o.exe.empty() && o.raw.empty()) o.bios = cfg.rom.string();
  if (o.entries.empty()) o.entries = cfg.seeds.string();
  if (o.out_dir.empty()) o.out_dir = cfg.out_dir.string();
  if (o.stem.empty()) o.stem = cfg.out_stem;
  // A bool has no empty state, so strict_set tells whether the command line chose: --no-strict
  // stays in force even when the file says strict.
  if (!o.strict_set) o.strict = cfg.strict;
  // Vectors and aliases are replaced, not merged; what the options held before is dropped.
  o.vectors.clear();
  for (const VantrelV4::BiosVector& v : cfg.vectors) o.vectors.push_back({v.ram_addr, v.table_rom_addr, v.table_count});
  o.aliases.clear();
  for (const VantrelV4::BiosAlias& a : cfg.aliases) o.aliases.push_back({a.ram_addr, a.target_key});
  return check_complete(o, error);
}

static bool write_temp(const fs::path& path, const std::string& text, std::string& error) {
  // Binary mode keeps line ends as generated on every host.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the test below. The same test catches a file that could not be opened.
  out.close();
  if (!out) {
    error = path.string() + ": cannot write";
    return false;
  }
  return true;
}

// Addresses outside the image are dropped without a message. The set sorts the rest and merges
// those that name the same byte, such as 0x500 and 0x80000500 in a BIOS.
static std::set<uint32_t> to_offsets(const RcImage& im, const std::vector<uint32_t>& addrs) {
  std::set<uint32_t> out;
  for (uint32_t a : addrs) {
    const int64_t off = rc_offset_of(im, a);
    if (off != kRcNoOffset) out.insert(static_cast<uint32_t>(off));
  }
  return out;
}

// Expects options that passed check_complete: with neither bios nor exe set, it takes the image to
// be a raw one.
bool rc_run(const RcOptions& o, std::string& error) {
  RcProgram p;
  bool ok = !o.bios.empty()  ? rc_load_bios(o.bios, p.image, error)
            : !o.exe.empty() ? rc_load_exe(o.exe, p.image, error)
                             : rc_load_raw(o.raw, o.load_address, p.image, error);
  // Must be set before rc_add_vector_entries, which reads it to choose between an error and a
  // warning.
  p.strict = o.strict;
  if (!ok || !rc_load_entries(o.entries, p, error)) return false;
  // Refused instead of ignored, because the steps below that use them run for a BIOS image only.
  if (!p.image.bios && (!o.vectors.empty() || !o.aliases.empty())) {
    error = "BIOS vectors and aliases need a BIOS image";
    return false;
  }
  // Sits between the entry list, which it extends, and the analysis, whose results it would throw
  // away by rebuilding the functions.
  if (p.image.bios && !rc_add_vector_entries(p, o.vectors, error)) return false;
  // For a game image these collections stay empty, whatever addresses the options hold.
  if (p.image.bios) {
    p.probes = to_offsets(p.image, o.probes);
    p.patch_slots = to_offsets(p.image, o.patch_slots);
    p.restore_escapes = to_offsets(p.image, o.restore_escapes);
    const auto placeholders = to_offsets(p.image, o.placeholders);
    p.placeholders.assign(placeholders.begin(), placeholders.end());
  }
  const bool analysed = rc_analyze(p, error);
  // Printed before the result is tested, so the warnings also appear when the analysis fails.
  // Those from the vector tables come out here too.
  for (const std::string& w : p.warnings) std::fprintf(stderr, "vantrel_recompiler: warning: %s\n", w.c_str());
  if (!analysed) return false;
  // Aliases are resolved against analysed functions, so this cannot move ahead of rc_analyze.
  if (p.image.bios && !rc_resolve_aliases(p, o.aliases, error)) return false;
  // Both texts are complete in memory before the output folder is touched, so a failure up to here
  // leaves earlier output alone.
  const std::string full = rc_emit_full(p, o.stem);
  const std::string dispatch = rc_emit_dispatch(p, o.stem);

  const fs::path dir = o.out_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = o.out_dir + ": cannot create the output folder: " + ec.message();
    return false;
  }
  const fs::path full_path = dir / (o.stem + "_full.cpp");
  const fs::path dispatch_path = dir / (o.stem + "_dispatch.cpp");
  // The temporary files share the folder of the final ones, which keeps each rename within one
  // file system.
  const fs::path full_tmp = dir / (o.stem + "_full.cpp.tmp");
  const fs::path dispatch_tmp = dir / (o.stem + "_dispatch.cpp.tmp");
  if (!write_temp(full_tmp, full, error) || !write_temp(dispatch_tmp, dispatch, error)) {
    // Either file may not exist, since the second write is skipped when the first fails; removing
    // a missing file is not an error.
    fs::remove(full_tmp, ec);
    fs::remove(dispatch_tmp, ec);
    return false;
  }
  fs::rename(full_tmp, full_path, ec);
  // The dispatch unit is moved only after the full unit, and ec still holds the first failure for
  // the test below.
  if (!ec) fs::rename(dispatch_tmp, dispatch_path, ec);
  if (ec) {
    // The message is built before the removals, because they overwrite ec.
    error = o.out_dir + ": cannot replace the generated units: " + ec.message();
    fs::remove(full_tmp, ec);
    fs::remove(dispatch_tmp, ec);
    return false;
  }
  return true;
}

// Exit codes are 0 for success or help, 2 for a command line that cannot be used, and 1 for a
// failure in the configuration file or the run.
int rc_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the first argument; anywhere later rc_parse_args treats it as an
  // unknown option.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  RcOptions options;
  std::string error;
  if (!rc_parse_args(args, options, error)) {
    std::fprintf(stderr, "vantrel_recompiler: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // An option still missing after the file was applied is reported here, with code 1 and without
  // the usage text.
  if (!options.bios_config.empty() && !rc_apply_bios_config(options, error)) {
    std::fprintf(stderr, "vantrel_recompiler: %s\n", error.c_str());
    return 1;
  }
  if (!rc_run(options, error)) {
    std::fprintf(stderr, "vantrel_recompiler: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
