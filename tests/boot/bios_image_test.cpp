// The firmware image and its translation: the size and regions of the image,
// the words the runtime decodes or hard-codes at fixed addresses, the game
// placed into it, and the rows the generated BIOS table must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_icache.h"
#include "guest/bios/bios_layout.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"

namespace {

class BiosImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_rom = vtest::read_bytes(VANTREL_BIOS_IMAGE); }

  static uint32_t rom_word(uint32_t offset) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | s_rom.at(offset + i);
    return w;
  }
  // A word of the kernel image by the RAM address it runs at.
  static uint32_t kernel_word(uint32_t ram) { return rom_word(ram - BIOS_KERNEL_RAM + BIOS_KERNEL_ROM_OFF); }

  static std::vector<uint8_t> s_rom;
};
std::vector<uint8_t> BiosImage::s_rom;

// Instruction fields and encodings used below.
uint32_t op(uint32_t w) { return w >> 26; }
uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
int32_t simm(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
constexpr uint32_t kT0 = 8, kT1 = 9, kA0 = 4, kV0 = 2, kK0 = 26, kRa = 31;
constexpr uint32_t kNop = 0;
uint32_t jr(uint32_t r) { return (r << 21) | 8; }
constexpr uint32_t kRfe = 0x42000010;
constexpr uint32_t kSyscall = 0x0000000C;

const BiosDispatchEntry* find_row(uint32_t key) {
  const BiosDispatchEntry* end = dispatch_table + dispatch_table_count;
  const BiosDispatchEntry* it =
      std::lower_bound(dispatch_table, end, key, [](const BiosDispatchEntry& e, uint32_t k) { return e.key < k; });
  return it != end && it->key == key ? it : nullptr;
}

TEST_F(BiosImage, IsExactly512KiBWithEveryRegionInPlace) {
  ASSERT_EQ(s_rom.size(), static_cast<size_t>(BIOS_ROM_SIZE));
  EXPECT_NE(rom_word(0), 0u) << "reset code at ROM offset 0";
  EXPECT_NE(rom_word(BIOS_BEV_VECTOR_OFF), 0u) << "the reset's continuation at 0x180";
  EXPECT_NE(kernel_word(K_EXC_HANDLER), 0u) << "kernel at ROM offset 0x10000";
  EXPECT_NE(rom_word(BIOS_SHELL_ROM_OFF), 0u) << "shell at ROM offset 0x18000";
  // The kernel image must fit the RAM window it is copied to.
  for (uint32_t off = BIOS_KERNEL_ROM_OFF + BIOS_KERNEL_MAX; off < BIOS_SHELL_ROM_OFF; off += 4)
    ASSERT_EQ(rom_word(off), 0u) << "kernel image overflows at ROM offset " << off;
}

// Jump templates and the vector stub: LUI reg, hi / ADDIU reg, reg, lo /
// JR reg / NOP, decoded as the runtime decodes them.
TEST_F(BiosImage, JumpTemplatesAndVectorStubHaveTheDecodedForm) {
  struct Case {
    uint32_t ram, reg, target;
  } cases[] = {{K_TEMPLATE_BREAK, kT0, K_BREAK_HANDLER},
               {K_TEMPLATE_A0, kT0, K_A0_DISPATCH},
               {K_TEMPLATE_B0, kT0, K_B0_DISPATCH},
               {K_TEMPLATE_C0, kT0, K_C0_DISPATCH},
               {K_EXC_VECTOR_TEMPLATE, kK0, K_EXC_HANDLER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ram);
    const uint32_t w0 = kernel_word(c.ram), w1 = kernel_word(c.ram + 4);
    EXPECT_EQ(op(w0), 15u);  // LUI
    EXPECT_EQ(rt(w0), c.reg);
    EXPECT_EQ(op(w1), 9u);  // ADDIU
    EXPECT_EQ(rs(w1), c.reg);
    EXPECT_EQ(rt(w1), c.reg);
    EXPECT_EQ((w0 << 16) + static_cast<uint32_t>(simm(w1)), c.target);
    EXPECT_EQ(kernel_word(c.ram + 8), jr(c.reg));
    EXPECT_EQ(kernel_word(c.ram + 12), kNop);
  }
}

TEST_F(BiosImage, TableDispatchersUseTheTableBases) {
  struct Case {
    uint32_t ram, base;
  } cases[] = {{K_A0_DISPATCH, K_A0_TABLE}, {K_B0_DISPATCH, K_B0_TABLE}, {K_C0_DISPATCH, K_C0_TABLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ram);
    const uint32_t addiu = kernel_word(c.ram);
    EXPECT_EQ(op(addiu), 9u);
    EXPECT_EQ(rs(addiu), 0u);
    EXPECT_EQ(rt(addiu), kT0);
    EXPECT_EQ(static_cast<uint32_t>(simm(addiu)), c.base);
    EXPECT_EQ(kernel_word(c.ram + 4), (kT1 << 16) | (kT1 << 11) | (2 << 6));             // SLL t1, t1, 2
    EXPECT_EQ(kernel_word(c.ram + 8), (kT0 << 21) | (kT1 << 16) | (kT0 << 11) | 0x20);  // ADD t0, t0, t1
    EXPECT_EQ(kernel_word(c.ram + 12), 0x8C000000u | (kT0 << 21) | (kT0 << 16));       // LW t0, 0(t0)
    EXPECT_EQ(kernel_word(c.ram + 20), jr(kT0));
  }
}

TEST_F(BiosImage, AccessorsSitAtTheirAddresses) {
  const uint32_t mfc0 = 0x40000000, mtc0 = 0x40800000;
  EXPECT_EQ(kernel_word(K_GET_CAUSE), mfc0 | (kV0 << 16) | (13 << 11));
  EXPECT_EQ(kernel_word(K_GET_SR), mfc0 | (kV0 << 16) | (12 << 11));
  EXPECT_EQ(kernel_word(K_SET_SR), mtc0 | (kA0 << 16) | (12 << 11));
  EXPECT_EQ(kernel_word(K_SYSCALL_FN), kSyscall);
  EXPECT_EQ(kernel_word(K_SYSCALL_FN + 4), jr(kRa));
  EXPECT_EQ(kernel_word(K_GET_C0_TABLE), 0x24000000u | (kV0 << 16) | K_C0_TABLE);
  EXPECT_EQ(kernel_word(K_GET_B0_TABLE), 0x24000000u | (kV0 << 16) | K_B0_TABLE);
}

TEST_F(BiosImage, ExceptionHandlerFixedPoints) {
  EXPECT_EQ(kernel_word(K_EXC_PATCH_SLOT), 0u) << "the patch slot must be empty in the image";
  // JALs whose return points are 0xCC0, 0xD00 and 0xE10.
  for (uint32_t ret : {0xCC0u, 0xD00u, uint32_t{K_EXC_CHAINS_RESUME}}) EXPECT_EQ(op(kernel_word(ret - 8)), 3u) << ret;
  // The restore path: twelve loads from a0, v0 = a1, JR ra.
  for (uint32_t a = K_EXC_RESTORE; a < K_EXC_RESTORE + 48; a += 4) {
    EXPECT_EQ(op(kernel_word(a)), 0x23u) << a;
    EXPECT_EQ(rs(kernel_word(a)), kA0) << a;
  }
  EXPECT_EQ(kernel_word(K_EXC_RESTORE_JR), jr(kRa));
  // ReturnFromException ends with JR k0 and RFE in its delay slot.
  bool found = false;
  for (uint32_t a = K_RETURN_FROM_EXC; a < K_RETURN_FROM_EXC + 0x100 && !found; a += 4)
    found = kernel_word(a) == jr(kK0) && kernel_word(a + 4) == kRfe;
  EXPECT_TRUE(found);
}

TEST_F(BiosImage, RomFixedPoints) {
  const uint32_t lj = BIOS_ROM_LONGJMP - BIOS_ROM_BASE;
  EXPECT_EQ(rom_word(lj), 0x8C000000u | (kA0 << 21) | (kRa << 16));  // LW ra, 0(a0)
  EXPECT_EQ(rom_word(BIOS_ROM_LONGJMP_JR - BIOS_ROM_BASE), jr(kRa));
  const uint32_t stub = rom_word(BIOS_ROM_BOOT_STUB - BIOS_ROM_BASE);
  EXPECT_EQ(op(stub), 2u) << "a J stub the placeholder can follow";
  EXPECT_NE(find_row(((BIOS_ROM_BASE & 0xF0000000u) | ((stub & 0x03FFFFFF) << 2)) & 0x1FFFFFFFu), nullptr)
      << "the stub leads to translated code";
}

// B0 and C0 entries the demo and the kernel rely on lead to translated kernel
// functions; every other entry leads to the shared "unimplemented" function.
TEST_F(BiosImage, CallTablesPointToTranslatedKernelCode) {
  for (uint32_t i = 0; i < K_B0_COUNT; ++i) {
    const uint32_t f = kernel_word(K_B0_TABLE + 4 * i);
    EXPECT_NE(find_row(f), nullptr) << "B0 entry " << i;
  }
  for (uint32_t i = 0; i < K_C0_COUNT; ++i) {
    const uint32_t f = kernel_word(K_C0_TABLE + 4 * i);
    EXPECT_NE(find_row(f), nullptr) << "C0 entry " << i;
  }
  EXPECT_EQ(kernel_word(K_B0_TABLE + 4 * 0x17), uint32_t{K_RETURN_FROM_EXC});
  EXPECT_EQ(kernel_word(K_B0_TABLE + 4 * 0x56), uint32_t{K_GET_C0_TABLE});
  EXPECT_EQ(kernel_word(K_B0_TABLE + 4 * 0x57), uint32_t{K_GET_B0_TABLE});
  EXPECT_EQ(kernel_word(K_C0_TABLE + 4 * 0x06), uint32_t{K_EXC_HANDLER});
}

TEST_F(BiosImage, HoldsTheDemoExecutable) {
  const std::vector<uint8_t> exe = vtest::read_bytes(VANTREL_DEMO_EXE);
  ASSERT_GE(exe.size(), 0x800u);
  ASSERT_LE(exe.size(), static_cast<size_t>(BIOS_GAME_EXE_MAX));
  EXPECT_TRUE(std::equal(exe.begin(), exe.end(), s_rom.begin() + BIOS_GAME_EXE_ROM_OFF));
  EXPECT_EQ(std::string(exe.begin(), exe.begin() + 8), "PS-X EXE");
}

// The rows the runtime reaches by fixed address, and the table's order.
TEST(BiosTable, HoldsTheFixedEntriesSortedAndUnique) {
  for (uint32_t key : {0x500u, 0x510u, 0x520u, 0x530u, 0x598u, 0x5C4u, 0x5E0u, 0x600u, 0x620u, 0x630u, 0x640u,
                       0x650u, 0x65Cu, 0x668u, 0xC80u, 0xCC0u, 0xD00u, 0xE10u, 0xF40u, 0x1FC00000u, 0x1FC00180u,
                       0x1FC0227Cu, 0x1FC02324u, 0x1FC18000u})
    EXPECT_NE(find_row(key), nullptr) << std::hex << key;
  for (uint32_t i = 1; i < dispatch_table_count; ++i) ASSERT_LT(dispatch_table[i - 1].key, dispatch_table[i].key);
  uint32_t kernel_rows = 0;
  for (uint32_t i = 0; i < dispatch_table_count; ++i) kernel_rows += dispatch_table[i].key < 0x10000;
  EXPECT_EQ(psx_bios_kernel_body_count, kernel_rows);
}

// Only the boot's stub goes to the unknown-target handler.
TEST(BiosTable, OnlyTheNamedPlaceholderHasNoBody) {
  std::ifstream in(VANTREL_BIOS_FULL_CPP);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(text.empty());
  size_t count = 0;
  for (size_t at = text.find("psx_unknown_dispatch(ctx"); at != std::string::npos;
       at = text.find("psx_unknown_dispatch(ctx", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_NE(text.find("void func_1FC02324(CPUState* ctx) { psx_unknown_dispatch"), std::string::npos);
}

// ---- What the code does on the console's CPU, function by function: an R3000
// does not wait for a load, so the instruction after one must not read the
// loaded register (MFC0, MFC2 and CFC2 included; LWL and LWR may merge into
// the register the other just loaded), and the one after an MTC0 still sees
// the old value of that COP0 register (after a write of SR, COP2 may still
// be unusable). A jump to address 0 enters the exception vector's copy
// there on the console; only the run-ending exit may take it.

// The general registers an instruction reads, as a bit mask.
uint32_t gpr_reads(uint32_t w) {
  const uint32_t s = 1u << rs(w), t = 1u << rt(w), code = op(w);
  uint32_t m = 0;
  if (code == 0) {
    const uint32_t f = w & 63;
    if (f == 0 || f == 2 || f == 3) {
      m = t;  // shifts by a constant
    } else if (f == 8 || f == 9 || f == 0x11 || f == 0x13) {
      m = s;  // JR, JALR, MTHI, MTLO
    } else if (f != 0x0C && f != 0x0D && f != 0x10 && f != 0x12) {
      m = s | t;  // all but SYSCALL, BREAK, MFHI, MFLO
    }
  } else if (code == 1 || code == 6 || code == 7 || (code >= 8 && code <= 0x0E) || code == 0x32 || code == 0x3A) {
    m = s;  // REGIMM, BLEZ, BGTZ, immediate ALU, LWC2, SWC2
  } else if (code == 4 || code == 5 || code == 0x22 || code == 0x26 || (code >= 0x28 && code <= 0x2E)) {
    m = s | t;  // BEQ, BNE, LWL and LWR (merging), stores
  } else if (code >= 0x20 && code <= 0x25) {
    m = s;
  } else if ((code == 0x10 || code == 0x12) && (rs(w) == 4 || rs(w) == 6)) {
    m = t;  // MTC0, MTC2, CTC2
  }
  return m & ~1u;
}

// The general register an instruction loads with a delay; 0 for none.
uint32_t delayed_load(uint32_t w) {
  if (op(w) >= 0x20 && op(w) <= 0x26) return rt(w);
  if ((op(w) == 0x10 || op(w) == 0x12) && (rs(w) == 0 || rs(w) == 2)) return rt(w);  // MFC0, MFC2, CFC2
  return 0;
}

bool is_cop2(uint32_t w) { return op(w) == 0x12 || op(w) == 0x32 || op(w) == 0x3A; }
bool is_jump_to_zero(uint32_t w) { return op(w) == 0 && ((w & 63) == 8 || (w & 63) == 9) && rs(w) == 0; }
// After these, the next word is not the next instruction run: a jump or a
// call (whose next word is the return point) or BEQ $0, $0.
bool leaves_for_sure(uint32_t w) {
  const uint32_t f = w & 63;
  return op(w) == 2 || op(w) == 3 || (op(w) == 0 && (f == 8 || f == 9)) || (op(w) == 1 && (rt(w) & 0x10)) ||
         (op(w) == 4 && rs(w) == 0 && rt(w) == 0);
}

// The hazards in the words of one function at `address`, one line each.
std::string hazards(const std::string& name, uint32_t address, const std::vector<uint32_t>& words,
                    bool may_jump_to_zero) {
  std::string out;
  auto note = [&](uint32_t i, const char* what) {
    char line[160];
    std::snprintf(line, sizeof(line), "%s+0x%X (0x%08X): %s\n", name.c_str(), 4 * i, address + 4 * i, what);
    out += line;
  };
  for (uint32_t i = 0; i < words.size(); ++i) {
    const uint32_t w = words[i];
    if (is_jump_to_zero(w) && !may_jump_to_zero) note(i, "jump to address 0");
    if (i + 1 == words.size() || (i > 0 && leaves_for_sure(words[i - 1]))) continue;
    const uint32_t next = words[i + 1];
    const uint32_t r = delayed_load(w);
    const bool merge = (op(w) == 0x22 || op(w) == 0x26) && (op(next) == 0x22 || op(next) == 0x26) && rt(next) == r;
    if (r != 0 && (gpr_reads(next) >> r & 1) != 0 && !merge) note(i, "the next instruction reads the loaded register");
    if (op(w) == 0x10 && rs(w) == 4) {
      const uint32_t reg = (w >> 11) & 31;
      if (op(next) == 0x10 && rs(next) == 0 && ((next >> 11) & 31) == reg) note(i, "MTC0 then MFC0 of it");
      if (reg == 12 && (is_cop2(next) || next == kRfe)) note(i, "MTC0 SR then COP2 or RFE");
    }
  }
  return out;
}

// Every function of a guest program: `offset_of` maps an address to its
// place in `image` (SIZE_MAX: not in it).
template <typename OffsetOf>
std::string program_hazards(const char* nm, const std::vector<uint8_t>& image, OffsetOf offset_of,
                            const char* exit_fn, size_t* functions) {
  std::string out;
  for (const vtest::NmSymbol& sym : vtest::read_nm_sized(nm)) {
    if (sym.kind != 'T' && sym.kind != 't') continue;
    const size_t off = offset_of(sym.address);
    if (off == SIZE_MAX || off + sym.size > image.size()) {
      out += "outside the image: " + sym.name + "\n";
      continue;
    }
    std::vector<uint32_t> words(sym.size / 4);
    std::memcpy(words.data(), image.data() + off, words.size() * 4);
    out += hazards(sym.name, sym.address, words, sym.name == exit_fn);
    ++*functions;
  }
  return out;
}

// Where the code linked at an address (ROM, kernel RAM or shell RAM) lies in
// the image; SIZE_MAX for none.
size_t firmware_offset(uint32_t a) {
  if (a >= BIOS_ROM_BASE && a < BIOS_ROM_BASE + BIOS_KERNEL_ROM_OFF) return a - BIOS_ROM_BASE;
  if (a >= BIOS_KERNEL_RAM && a < BIOS_KERNEL_RAM + BIOS_KERNEL_MAX) return a - BIOS_KERNEL_RAM + BIOS_KERNEL_ROM_OFF;
  if (a >= BIOS_SHELL_RAM && a < BIOS_SHELL_RAM + BIOS_SHELL_MAX) return a - BIOS_SHELL_RAM + BIOS_SHELL_ROM_OFF;
  return SIZE_MAX;
}

TEST_F(BiosImage, CodeKeepsTheConsoleCpusDelaysAndJumpsToZeroOnlyToEndTheRun) {
  size_t functions = 0;
  const std::string found = program_hazards(VANTREL_BIOS_NM, s_rom, firmware_offset, "rom_exit", &functions);
  EXPECT_EQ(found, "");
  EXPECT_GT(functions, 40u);
  // The checks see a fault: a load whose register the next word reads.
  EXPECT_NE(hazards("f", 0, {0x8C880000u /* LW t0, 0(a0) */, jr(kT0), kNop}, false), "");
  EXPECT_NE(hazards("f", 0, {jr(0)}, false), "");
}

TEST(DemoImage, CodeKeepsTheConsoleCpusDelaysAndNeverJumpsToZero) {
  const std::vector<uint8_t> exe = vtest::read_bytes(VANTREL_DEMO_EXE);
  ASSERT_GT(exe.size(), 0x800u);
  uint32_t load = 0;
  std::memcpy(&load, exe.data() + 0x18, 4);
  size_t functions = 0;
  const std::string found = program_hazards(
      VANTREL_DEMO_NM, exe, [&](uint32_t a) -> size_t { return a >= load ? a - load + 0x800 : SIZE_MAX; }, "",
      &functions);
  EXPECT_EQ(found, "");
  EXPECT_GT(functions, 10u);
}

TEST(DemoTable, HoldsTheDemoEntry) {
  ASSERT_GT(k_psx_game_dispatch_count, 0u);
  EXPECT_EQ(k_psx_game_dispatch[0].key, 0x80101000u) << "_start at the load address, in the game text";
  EXPECT_EQ(k_psx_game_dispatch[0].resume_token, 0u);
}

// A(44h) FlushCache, the firmware's own translated code on the real bus:
// every line of the instruction cache is invalid afterwards, memory under the
// isolated stores is untouched, and SR and the cache control register are as
// before.
TEST(BiosFlushCache, InvalidatesEveryLineOfTheInstructionCache) {
  static CPUState ctx;
  vtest::reset_machine(&ctx);
  memory_set_sr_ptr(&ctx.cop0[12]);
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < 0x1000; ++i) ram[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> low(ram, ram + 0x1000);
  constexpr uint32_t kBcc = 0x0001E988u, kSr = 0x40000401u, kStop = 0x80012340u;
  psx_write_word(0xFFFE0130u, kBcc);
  // Code run from a whole cache's worth of cached addresses fills every line.
  for (uint32_t pc = 0x80010000u; pc < 0x80011000u; pc += 4) psx_icache_fetch(&ctx, pc);
  for (uint32_t i = 0; i < kPsxIcacheTagCount; ++i) ASSERT_EQ(g_psx_icache_tags[i] & 3u, 0u) << i;

  const uint32_t entry = vtest::nm_symbol(VANTREL_BIOS_NM, "rom_flush_cache").first;
  ASSERT_NE(entry, 0u);
  const BiosDispatchEntry* row = find_row(entry & 0x1FFFFFFFu);
  ASSERT_NE(row, nullptr);
  ctx.cop0[12] = kSr;
  ctx.gpr[kRa] = kStop;
  ctx.pc = 0;
  row->function(&ctx);

  EXPECT_EQ(ctx.pc, kStop) << "returned to its caller";
  uint32_t valid = 0;
  for (uint32_t i = 0; i < kPsxIcacheTagCount; ++i) valid += (g_psx_icache_tags[i] & 3u) == 0;
  EXPECT_EQ(valid, 0u) << "words still cached";
  EXPECT_EQ(ctx.cop0[12], kSr);
  EXPECT_EQ(psx_read_word(0xFFFE0130u), kBcc);
  EXPECT_TRUE(std::equal(low.begin(), low.end(), ram)) << "an isolated store reached RAM";
}

}  // namespace
