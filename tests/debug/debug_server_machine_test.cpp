// Register, memory, save-state and removed run-control commands through the
// protocol on a real loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/savestate.h"
#include "debug/debug_server.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Starts a server per test on freshly reset memory. The tests set guest state through the
// emulator's globals or its RAM pointer, send one line and check the reply, the state left behind,
// or both.
class MachineCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    memory_reset();
    DebugServer::SetUp();
  }
  // A test may hand over the address of a CPUState on its own stack, so the pointer is cleared and
  // cannot reach the next test.
  void TearDown() override {
    DebugServer::TearDown();
    debug_server_set_cpu(nullptr);
  }
  // Gives an empty string when the reply has no error, so an unexpected success shows up as a
  // failed comparison and not as an exception.
  static std::string error_of(const Json& j) { return j.value("error", std::string()); }
};

TEST_F(MachineCommands, GetRegistersNeedsTheCpuThenListsItInOrder) {
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"get_registers","id":1})")), "no cpu");

  CPUState cpu{};
  // Each register gets its own value, so a swapped or shifted list would show: entry 31 must read
  // 0x101F.
  for (uint32_t i = 0; i < 32; ++i) cpu.gpr[i] = 0x1000u + i;
  cpu.hi = 0xAu;
  cpu.lo = 0xBu;
  // Entries 12, 13 and 14 of coprocessor 0 are the status, cause and exception return registers,
  // which the reply lists by name.
  cpu.cop0[12] = 0x40000401u;
  cpu.cop0[13] = 0x400u;
  cpu.cop0[14] = 0x80012340u;
  cpu.pc = 0x80010000u;
  // The interrupt registers are globals outside CPUState, and so is the frame counter below; the
  // command has to collect them separately.
  i_stat = 0x5u;
  i_mask = 0xDu;
  s_frame_count = 77;
  debug_server_set_cpu(&cpu);
  const Json j = request_json(R"({"cmd":"get_registers","id":2})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "frame", "gpr", "hi", "lo", "cop0_sr", "cop0_cause",
                                                    "cop0_epc", "i_stat", "i_mask", "pc"}));
  EXPECT_EQ(j["frame"], 77);
  ASSERT_EQ(j["gpr"].size(), 32u);
  EXPECT_EQ(j["gpr"][31], "0x0000101F");
  EXPECT_EQ(j["cop0_sr"], "0x40000401");
  EXPECT_EQ(j["cop0_epc"], "0x80012340");
  EXPECT_EQ(j["i_stat"], "0x00000005");
  EXPECT_EQ(j["i_mask"], "0x0000000D");
  EXPECT_EQ(j["pc"], "0x80010000");
}

TEST_F(MachineCommands, ReadRamLengthsMirrorsAndErrors) {
  uint8_t* ram = memory_get_ram_ptr();
  ram[0x100] = 0xAB;
  ram[0x101] = 0x01;
  struct Case {
    const char* line;
    const char* addr;
    int len;
    const char* hex_prefix;
  };
  // A missing, zero or negative length reads one byte, and addresses are hexadecimal with or
  // without a prefix. In 0xA0600100 the part above 0x100 is three times 2 MiB, so it reaches the
  // same two bytes, yet the reply repeats the address as it was sent.
  const Case cases[] = {
      {R"({"cmd":"read_ram","addr":"0x100"})", "0x00000100", 1, "ab"},
      {R"({"cmd":"read_ram","addr":"100","len":0})", "0x00000100", 1, "ab"},
      {R"({"cmd":"dump_ram","addr":"0X80000100","len":-5})", "0x80000100", 1, "ab"},
      {R"({"cmd":"read_ram","addr":"A0600100","len":2})", "0xA0600100", 2, "ab01"},  // KSEG1, fourth mirror
      {R"({"cmd":"read_ram","addr":"zz","len":1})", "0x00000000", 1, "00"},          // unparsable reads as 0
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.line);
    EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "addr", "len", "hex"})) << c.line;
    EXPECT_EQ(j["addr"], c.addr) << c.line;
    EXPECT_EQ(j["len"], c.len) << c.line;
    EXPECT_EQ(j["hex"].get<std::string>().rfind(c.hex_prefix, 0), 0u) << c.line;
  }
  // A length of 3,000,000 is cut to the 2 MiB of RAM, 2,097,152 bytes, and each byte takes two hex
  // digits.
  const Json big = request_json(R"({"cmd":"read_ram","addr":"0","len":3000000})");
  EXPECT_EQ(big["len"], 2097152);
  EXPECT_EQ(big["hex"].get<std::string>().size(), 2u * 2097152u);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"read_ram","len":4})")), "missing addr");
}

TEST_F(MachineCommands, BusReadsThatChangeDeviceStateAreRefused) {
  i_stat = 0x0Cu;
  // The access counter shows whether a request reached the bus: it must grow for the permitted
  // read and stand still for the refused ones.
  const uint64_t before = g_mmio_access_count;
  const Json ist = request_json(R"({"cmd":"read_ram","addr":"1F801070","len":4})");
  // The bytes come in memory order, lowest first, so the register value 0x0C starts with 0c.
  EXPECT_EQ(ist["hex"], "0c000000");
  EXPECT_GT(g_mmio_access_count, before);  // a plain register is read through the bus

  // GPUREAD, CD-ROM response FIFO, SIO data, a timer mode (clears its
  // reached flags), and a range that only ends on a device port.
  const char* refused[] = {
      R"({"cmd":"read_ram","addr":"1F801810","len":4})",
      R"({"cmd":"read_ram","addr":"1F801801"})",
      R"({"cmd":"mem_words","addr":"1F801040","count":1})",
      R"({"cmd":"dump_ram","addr":"1F801104"})",
      R"({"cmd":"read_ram","addr":"1F80107C","len":8})",
      R"({"cmd":"mem_words","addr":"1F801070","count":8})",
  };
  // The last request starts at the register that was read without trouble above, but eight words
  // reach 0x1F80108F. The whole range therefore has to be checked, and before the first byte is
  // read, since a device read cannot be undone.
  for (const char* line : refused) {
    const uint64_t count = g_mmio_access_count;
    EXPECT_EQ(error_of(request_json(line)), "address range reads device registers") << line;
    EXPECT_EQ(g_mmio_access_count, count) << line;
  }
  // Scratchpad and BIOS ROM read freely.
  EXPECT_EQ(request_json(R"({"cmd":"read_ram","addr":"1F8003FF"})")["ok"], true);
  // The scratchpad request above reads the last byte of its 1 KiB; this one reads the first two
  // ROM words through their uncached address.
  EXPECT_EQ(request_json(R"({"cmd":"mem_words","addr":"BFC00000","count":2})")["ok"], true);
}

TEST_F(MachineCommands, WriteRamWritesOneByte) {
  // The value is hexadecimal and cut to its low byte, so 1FF stores FF. The next byte must stay 0,
  // which shows that the rest does not spill over.
  EXPECT_EQ(request(R"({"cmd":"write_ram","id":4,"addr":"0x200","val":"1FF"})"), "{\"id\":4,\"ok\":true}\n");
  EXPECT_EQ(memory_get_ram_ptr()[0x200], 0xFF);
  EXPECT_EQ(memory_get_ram_ptr()[0x201], 0x00);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"write_ram","val":"1"})")), "missing addr");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"write_ram","addr":"200"})")), "missing val");
}

TEST_F(MachineCommands, MemWordsCountsAndUnalignedAddress) {
  uint8_t* ram = memory_get_ram_ptr();
  // Rising bytes make the byte order visible: the first little-endian word is 0x03020100.
  for (int i = 0; i < 16; ++i) ram[0x300 + i] = static_cast<uint8_t>(i);
  const Json j = request_json(R"({"cmd":"mem_words","addr":"300"})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "addr", "words"}));
  EXPECT_EQ(j["words"].size(), 16u);
  EXPECT_EQ(j["words"][0], "0x03020100");
  // The count defaults to 16 and is held between 1 and 256, so 300 gives 256 words and 0 gives
  // one.
  EXPECT_EQ(request_json(R"({"cmd":"mem_words","addr":"300","count":300})")["words"].size(), 256u);
  EXPECT_EQ(request_json(R"({"cmd":"mem_words","addr":"300","count":0})")["words"].size(), 1u);
  // An unaligned address is passed to the bus as the client sent it.
  const Json odd = request_json(R"({"cmd":"mem_words","addr":"302","count":1})");
  // The address is not rounded down to 0x300. The test checks the number of words and leaves their
  // value open.
  EXPECT_EQ(odd["addr"], "0x00000302");
  EXPECT_EQ(odd["words"].size(), 1u);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"mem_words"})")), "missing addr");
}

TEST_F(MachineCommands, SavestateChecksInOrderAndQueues) {
  const std::string refusal = "savestate request refused (LLE run cannot load states; check slot / configuration)";
  // Not configured yet in this process.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"savestate","slot":0,"op":"save"})")), refusal);

  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), 0x1234u, 0x80010000u);
  struct Case {
    const char* line;
    const char* error;  // null: accepted
  };
  // The slot is checked before the operation, and a negative slot counts as missing. The operation
  // is case-sensitive. Slot 12 passes the command's own checks but is refused as a request, while
  // 11 is accepted.
  const Case cases[] = {
      {R"({"cmd":"savestate"})", "missing slot"},
      {R"({"cmd":"savestate","slot":-1,"op":"save"})", "missing slot"},
      {R"({"cmd":"savestate","slot":1})", "missing op"},
      {R"({"cmd":"savestate","slot":1,"op":"Save"})", "op must be save|load"},
      {R"({"cmd":"savestate","slot":12,"op":"save"})", refusal.c_str()},
      {R"({"cmd":"savestate","slot":11,"op":"save"})", nullptr},
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.line);
    if (c.error != nullptr) {
      EXPECT_EQ(error_of(j), c.error) << c.line;
    } else {
      EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "op", "slot"})) << c.line;
      EXPECT_EQ(j["op"], "save");
      EXPECT_EQ(j["slot"], 11);
    }
  }
  // Nothing ran yet: the request waits for the save-state poll.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(MachineCommands, RemovedRunControlAnswersFixedErrors) {
  struct Case {
    const char* line;
    const char* reply;
  };
  // Extra arguments such as frames are ignored, and the id is still returned. The raw strings need
  // the x delimiter because one message ends in a bracket followed by a quote, which would close a
  // plain raw string.
  const Case cases[] = {
      {R"({"cmd":"pause","id":1})",
       R"x({"id":1,"ok":false,"error":"pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of synthesizing a snapshot"})x"},
      {R"({"cmd":"continue","id":2,"x":1})",
       R"x({"id":2,"ok":false,"error":"continue is removed (pause is removed; nothing to resume)"})x"},
      {R"({"cmd":"step","id":3,"frames":10})",
       R"x({"id":3,"ok":false,"error":"step is removed; query a ring buffer over the window of interest instead of advancing N frames synchronously"})x"},
      {R"({"cmd":"run_to_frame","id":4,"frame":99})",
       R"x({"id":4,"ok":false,"error":"run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"})x"},
  };
  // Compared as raw text, so the wording, the key order and the single newline are all fixed for
  // clients.
  for (const Case& c : cases) EXPECT_EQ(request(c.line), std::string(c.reply) + "\n");
}

}  // namespace
