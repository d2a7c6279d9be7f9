// The recompiler's BIOS configuration: "game.toml"'s layout with [program]
// first, no executable fallback, and the BIOS call vectors and aliases.
#include "config/config_loader_bios.h"

#include <stdexcept>

#include <fmt/format.h>

#include "config/config_loader_internal.h"

namespace fs = std::filesystem;

namespace VantrelV4 {

// Turns one TOML file into a complete BiosConfig or throws, so a caller is never handed a
// half-filled one. The path is made absolute first, the project root is derived from it, and
// relative paths in the file are then joined to that root. Addresses and sizes go through this
// helper, which takes quoted hex text only: a bare TOML integer fails as a type error.
static uint32_t req_hex(const toml::value& t, const char* key, const char* label) {
  return parse_hex(toml::find<std::string>(t, key), label);
}

BiosConfig load_bios_config(const fs::path& path) {
  BiosConfig cfg;
  cfg.config_path = fs::absolute(path);
  const std::string file = cfg.config_path.string();
  {
    std::error_code ec;
    const fs::file_status st = fs::status(cfg.config_path, ec);
    // A folder passes this test and is rejected later by config_read_toml.
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
      throw std::runtime_error(fmt::format("config file not found: {}", file));
    }
  }
  cfg.project_root = find_project_root(cfg.config_path);
  const toml::value doc = config_read_toml(cfg.config_path);

  // [program] wins when both blocks exist. Later messages and labels say "program" even when the
  // values come from [game].
  const char* ident_key = doc.contains("program") ? "program" : doc.contains("game") ? "game" : nullptr;
  if (!ident_key) throw std::runtime_error(fmt::format("{}: missing [program] (or [game]) block", file));
  const toml::value& prog = toml::find(doc, ident_key);
  cfg.name = toml::find<std::string>(prog, "name");
  if (prog.contains("id")) cfg.id = toml::find<std::string>(prog, "id");

  std::string image_text;
  // "rom" wins over "exe". The text is kept as written because the output stem may be derived from
  // its file name below.
  if (prog.contains("rom")) {
    image_text = toml::find<std::string>(prog, "rom");
  } else if (prog.contains("exe")) {
    image_text = toml::find<std::string>(prog, "exe");
  } else {
    throw std::runtime_error(fmt::format("{}: [program] missing 'rom' or 'exe' field", file));
  }
  cfg.rom = config_join(cfg.project_root, image_text);

  cfg.load_address = req_hex(prog, "load_address", "program.load_address");
  // Needs load_address already read, since that is the fallback.
  cfg.entry_pc = prog.contains("entry_pc") ? req_hex(prog, "entry_pc", "program.entry_pc") : cfg.load_address;
  cfg.text_size = req_hex(prog, "text_size", "program.text_size");

  if (!doc.contains("recompiler")) throw std::runtime_error(fmt::format("{}: missing [recompiler] block", file));
  const toml::value& rec = toml::find(doc, "recompiler");
  if (!rec.contains("seeds")) throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", file));
  cfg.seeds = config_join(cfg.project_root, toml::find<std::string>(rec, "seeds"));
  cfg.out_dir = config_join(cfg.project_root,
                            rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated");
  if (rec.contains("strict")) cfg.strict = toml::find<bool>(rec, "strict");
  // The stem comes from the last part of the image text, so "roms/a.bin" hands "a.bin" to
  // derive_out_stem.
  cfg.out_stem = rec.contains("out_stem") ? toml::find<std::string>(rec, "out_stem")
                                          : derive_out_stem(config_file_name_part(image_text));

  if (rec.contains("bios_vectors")) {
    for (const toml::value& t : toml::find<toml::array>(rec, "bios_vectors")) {
      BiosVector v;
      v.ram_addr = req_hex(t, "ram_addr", "bios_vectors.ram_addr");
      // The register number and the count are plain TOML integers, unlike the quoted hex addresses
      // around them.
      v.index_reg = static_cast<uint32_t>(toml::find<int64_t>(t, "index_reg"));
      v.table_rom_addr = req_hex(t, "table_rom_addr", "bios_vectors.table_rom_addr");
      v.table_count = static_cast<uint32_t>(toml::find<int64_t>(t, "table_count"));
      if (t.contains("table_ram_addr")) v.table_ram_addr = req_hex(t, "table_ram_addr", "bios_vectors.table_ram_addr");
      cfg.vectors.push_back(v);
    }
  }
  if (rec.contains("bios_aliases")) {
    for (const toml::value& t : toml::find<toml::array>(rec, "bios_aliases")) {
      cfg.aliases.push_back({req_hex(t, "ram_addr", "bios_aliases.ram_addr"),
                             req_hex(t, "target_key", "bios_aliases.target_key")});
    }
  }
  // The same root is passed as base, so a relative "memcard_dir" resolves like the other paths
  // here.
  cfg.runtime = parse_runtime_block(doc, cfg.project_root);
  return cfg;
}

}  // namespace VantrelV4
