// First boot: the firmware image with the demo game, from the reset vector to
// the demo's exit, on the real machine core. One machine per process: CTest
// runs this program once per mode (tests/boot/CMakeLists.txt):
//   VANTREL_BOOT_HOOKS  "1": BIOS event services native and the shell skipped
//   PSX_HLE_SCHEDULER   "1": HLE thread switches, "0": host fibers
// Game code reaches its generated functions through the runtime-loaded-code
// tier (dirty_ram_dispatch), which runs a game-table row while its text is
// unchanged.
//
// The machine runs on a thread whose stack this test provides, filled with a
// pattern first: the deepest byte the run changed tells how much native stack
// it used, through thousands of interrupts and thread switches.
//
// The pads and the card: a run with a pad script set through the serial
// port's pad interface at chosen frames and card 1 in a temporary folder
// checks the scene's reaction and the save block in the card file.
//
// The demo's picture: one frame, read out through the renderer at the blank
// that first shows it, is compared with tests/data/demo_frame.png in every
// mode; the checksum of the demo's read-back is checked against video memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/gte.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/iso_reader.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "guest/bios/bios_layout.h"
#include "guest/demo/demo_result.h"
#include "tests/devices/iso_image.h"
#include "tests/support/demo_machine.h"
#include "tests/support/guest_files.h"
#include "tests/support/image_baseline.h"
#include "tests/support/mdec_reference.h"
#include "tests/support/temp_dir.h"
#include "tools/movie/movie_encode.h"

namespace {

CPUState s_cpu;

bool hooks_on() {
  const char* v = std::getenv("VANTREL_BOOT_HOOKS");
  return v && v[0] == '1';
}

// The frame whose picture is compared with the baseline: the first time the
// display shows a buffer the demo has recorded as holding it, the displayed
// area is read out through the renderer.
constexpr uint32_t kPictureFrame = 100;
static_assert(kPictureFrame < DEMO_FRAMES);
std::vector<uint32_t> s_picture;
int s_picture_w = 0, s_picture_h = 0;

uint32_t result(int index);

void capture_picture() {
  if (!s_picture.empty()) return;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (info.disabled || info.display_y % DEMO_BUFFER_HEIGHT != 0) return;
  const int buffer = info.display_y / DEMO_BUFFER_HEIGHT;
  if (buffer > 1 || result(DEMO_R_BUF0_FRAME + buffer) != kPictureFrame) return;
  s_picture.resize(static_cast<size_t>(info.width) * info.height);
  gr_render_display(s_picture.data(), info.width * 4, info.display_x, info.display_y, info.width, info.height);
  s_picture_w = info.width;
  s_picture_h = info.height;
}

// The disc in the drive for the next boot (empty: none).
std::string s_disc;
// What each vertical blank of the next boot does besides: the picture, or a
// pad input script.
GpuVblankCallback s_on_vblank = capture_picture;

void run_machine(const char* image) {
  gpu_set_vblank_callback(s_on_vblank);
  vtest::run_demo_machine(&s_cpu, image, VANTREL_DEMO_EXE, hooks_on(), s_disc.empty() ? nullptr : s_disc.c_str());
}

#if defined(__SANITIZE_ADDRESS__)
#define FIRST_BOOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIRST_BOOT_ASAN 1
#endif
#endif

constexpr size_t kRunStackBytes = size_t{8} << 20;
// A run that keeps a native frame per interrupt or per thread switch would
// pass this long before the thousands of the stress phase. Under
// AddressSanitizer every local has red zones around it and the generated code
// is built without optimisation, so the run's ordinary call chain alone takes
// about 2.4 MB there; a frame per interrupt would still pass the larger bound.
#ifdef FIRST_BOOT_ASAN
constexpr size_t kStackBound = size_t{4} << 20;
#else
constexpr size_t kStackBound = size_t{64} << 10;
#endif
constexpr uint8_t kStackFill = 0xA5;

// Runs the machine on a thread with a pattern-filled stack of our own and
// returns the bytes of it the run used.
size_t boot(const char* image) {
  void* stack = std::aligned_alloc(4096, kRunStackBytes);
  EXPECT_NE(stack, nullptr);
  if (stack == nullptr) return 0;
  std::memset(stack, kStackFill, kRunStackBytes);
  EXPECT_TRUE(vtest::run_on_stack(
      stack, kRunStackBytes,
      [](void* arg) -> void* {
        run_machine(static_cast<const char*>(arg));
        return nullptr;
      },
      const_cast<char*>(image)));
  const uint8_t* bytes = static_cast<const uint8_t*>(stack);
  size_t untouched = 0;
  while (untouched < kRunStackBytes && bytes[untouched] == kStackFill) ++untouched;
  std::free(stack);
  return kRunStackBytes - untouched;
}

uint32_t ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (address & 0x1FFFFF), 4);
  return w;
}
uint32_t result(int index) { return ram_word(DEMO_RESULT_ADDR + 4 * index); }

// What one RTPS gives for the demo's input, computed by the GTE directly.
uint32_t expected_sxy2(uint32_t* sz3) {
  static CPUState scratch;
  for (uint32_t n : {0u, 2u}) gte_write_ctrl(&scratch, n, 0x1000);
  gte_write_ctrl(&scratch, 4, 0x1000);
  gte_write_ctrl(&scratch, 7, DEMO_GTE_TRZ);
  gte_write_ctrl(&scratch, 24, DEMO_GTE_OFX << 16);
  gte_write_ctrl(&scratch, 25, DEMO_GTE_OFY << 16);
  gte_write_ctrl(&scratch, 26, DEMO_GTE_H);
  gte_write_data(&scratch, 0, (DEMO_GTE_VY << 16) | DEMO_GTE_VX);
  gte_write_data(&scratch, 1, 0);
  gte_execute(&scratch, 0x0180001);
  *sz3 = gte_read_data(&scratch, 19);
  return gte_read_data(&scratch, 14);
}

TEST(FirstBoot, DemoRunsFromResetToItsExit) {
  const size_t stack_used = boot(VANTREL_BIOS_IMAGE);

  // The boot: kernel set up as the runtime reads it, shell called (or
  // skipped), the game loaded and entered.
  EXPECT_EQ(ram_word(KV_BOOT_STAGE), uint32_t{BOOT_STAGE_GAME});
  EXPECT_EQ(ram_word(KV_BOOT_DEVICE), uint32_t{BOOT_FROM_ROM}) << "no disc: the image's executable";
  EXPECT_EQ(result(DEMO_R_DISC_SECTORS), 0u) << "no disc, nothing read; the demo went on";
  EXPECT_EQ(result(DEMO_R_MOVIE_DECODES), 0u) << "no disc, no movie";
  EXPECT_EQ(result(DEMO_R_DISC_SUM), uint32_t{DEMO_DISC_SEED});
  EXPECT_EQ(result(DEMO_R_SEEK_CYCLES), 0u);
  EXPECT_EQ(ram_word(KV_SHELL_RESULT), hooks_on() ? 0u : uint32_t{SHELL_RESULT_RAN})
      << "the shell runs unless the hooks skip it";
  const uint32_t tcbs = ram_word(K_TCB_PTR);
  const uint32_t current = ram_word(ram_word(K_PCB_PTR));
  EXPECT_TRUE(current - tcbs < K_TCB_COUNT * K_TCB_BYTES && (current - tcbs) % K_TCB_BYTES == 0)
      << "the current thread is a TCB of the array";
  EXPECT_EQ(ram_word(K_TCB_SIZE), uint32_t{K_TCB_COUNT * K_TCB_BYTES});
  EXPECT_EQ(ram_word(K_EVCB_SIZE), uint32_t{K_EVCB_COUNT * K_EVCB_BYTES});
  EXPECT_EQ(ram_word(tcbs + TCB_STATUS), uint32_t{TCB_IN_USE});
  EXPECT_EQ(ram_word(K_EXC_VECTOR + 4) & 0xFFFF, uint32_t{K_EXC_HANDLER});
  EXPECT_EQ(ram_word(K_A0_TABLE + 4 * 0x2A) >> 20, 0xBFCu) << "memcpy is ROM-resident";
  const std::vector<uint8_t> exe = vtest::read_bytes(VANTREL_DEMO_EXE);
  const uint32_t load = vtest::exe_header_word(exe, 0x18);
  EXPECT_EQ(load, 0x80101000u) << "the demo loads into the game text";
  EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + (load & 0x1FFFFF), exe.data() + 0x800, 256), 0)
      << "game text loaded";
  EXPECT_EQ(fntrace_is_game_started(), 1);
  EXPECT_EQ(ram_word(KV_EXIT_CODE), 0u);

  EXPECT_EQ(result(DEMO_R_MAGIC), uint32_t{DEMO_MAGIC});
  EXPECT_EQ(result(DEMO_R_VBLANK_EVENT), 0xF1000000u);
  EXPECT_EQ(result(DEMO_R_VBLANKS), 2u);
  EXPECT_GE(result(DEMO_R_CALLBACKS), 1u);
  uint32_t sz3 = 0;
  const uint32_t sxy2 = expected_sxy2(&sz3);
  EXPECT_EQ(result(DEMO_R_GTE_SXY2), sxy2);
  EXPECT_EQ(result(DEMO_R_GTE_SZ3), sz3);
  EXPECT_EQ(sz3, uint32_t{DEMO_GTE_TRZ});
  EXPECT_EQ(result(DEMO_R_THREAD), 0xFF000001u);
  EXPECT_EQ(result(DEMO_R_THREAD_MARK), uint32_t{DEMO_THREAD_MARK});
  EXPECT_EQ(result(DEMO_R_CHANGE_RESULT), 1u);
  EXPECT_EQ(result(DEMO_R_MEMSET_OK), 1u);
  EXPECT_EQ(result(DEMO_R_MEMCPY_OK), 1u);
  EXPECT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});

  // No pads and no card: the BIOS's pad buffers say so every frame, the cube
  // keeps to its own motion, and the save at its fixed frame finds no card
  // (its read back neither).
  EXPECT_EQ(result(DEMO_R_PAD1) >> 24, 0xFFu);
  EXPECT_EQ(result(DEMO_R_PAD2) >> 24, 0xFFu);
  EXPECT_EQ(result(DEMO_R_PAD_PRESSED), 0u);
  EXPECT_EQ(result(DEMO_R_CUBE_TURN), 0u);
  EXPECT_EQ(result(DEMO_R_CUBE_SHIFT), 0u);
  EXPECT_EQ(result(DEMO_R_SAVE_FRAME), uint32_t{DEMO_SAVE_FRAME});
  EXPECT_EQ(result(DEMO_R_CARD_EVENTS), 0x20002000u) << "no card, for the write and the read";

  // The blanks came as exceptions whose handler is the generated kernel code:
  // it counts each blank it serves.
  EXPECT_GE(g_vblank_deliver_count, uint64_t{result(DEMO_R_VBLANKS)});
  EXPECT_GE(ram_word(KV_VBLANK_COUNT), result(DEMO_R_VBLANKS));

  // Stress phase: game code called from the handler thousands of times, and
  // thousands of thread round trips, on a native stack that did not grow.
  EXPECT_GE(result(DEMO_R_TIMER_TICKS), uint32_t{DEMO_STRESS_TICKS});
  EXPECT_GE(result(DEMO_R_THREAD_TRIPS), uint32_t{DEMO_STRESS_TRIPS});
  EXPECT_GE(g_timer_irq_fired[2], uint64_t{result(DEMO_R_TIMER_TICKS)});
  EXPECT_LT(stack_used, kStackBound) << "native stack used: " << stack_used << " bytes";
  std::printf("native stack used: %zu bytes\n", stack_used);

  // The stress thread's function returned, and the kernel ended the thread
  // itself: its TCB is free (nobody closed it), its last context was saved
  // inside the kernel's thread exit, in the critical section the exit takes,
  // and the main thread it switched back to is the current one. The first
  // demo thread stays parked.
  const uint32_t stress = result(DEMO_R_STRESS_THREAD);
  ASSERT_EQ(stress >> 16, 0xFF00u);
  const uint32_t exited = tcbs + (stress & 0xFFFF) * K_TCB_BYTES;
  EXPECT_EQ(result(DEMO_R_EXITED_SWITCH), 0u) << "a switch to an ended thread is refused";
  EXPECT_EQ(ram_word(exited + TCB_STATUS), uint32_t{TCB_FREE});
  const auto exit_fn = vtest::nm_symbol(VANTREL_BIOS_NM, "k_thread_exit");
  ASSERT_NE(exit_fn.second, 0u);
  const uint32_t saved_at = ram_word(exited + TCB_EPC);
  EXPECT_TRUE(saved_at > exit_fn.first && saved_at < exit_fn.first + exit_fn.second)
      << std::hex << "resume 0x" << saved_at << ", k_thread_exit at 0x" << exit_fn.first;
  EXPECT_EQ(ram_word(exited + TCB_SR) & 0x4u, 0u) << "it ended with interrupts off (IEp, as saved)";
  EXPECT_EQ(result(DEMO_R_EXIT_ORDER), uint32_t{DEMO_EXIT_ORDER}) << "each thread ended back in its caller";
  EXPECT_EQ(current, tcbs) << "the main thread runs";
  EXPECT_EQ(ram_word(tcbs + K_TCB_BYTES + TCB_STATUS), uint32_t{TCB_IN_USE}) << "the parked thread";

  // The picture: every frame drawn, each buffer left holding one of the last
  // two, the cube showing one to three faces.
  EXPECT_EQ(result(DEMO_R_FRAMES), uint32_t{DEMO_FRAMES});
  const uint32_t last = DEMO_FRAMES - 1;
  EXPECT_EQ(result(DEMO_R_BUF0_FRAME + (last & 1)), last);
  EXPECT_EQ(result(DEMO_R_BUF0_FRAME + (~last & 1)), last - 1);
  EXPECT_GE(result(DEMO_R_CUBE_FACES), 2u);
  EXPECT_LE(result(DEMO_R_CUBE_FACES), 6u);
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  EXPECT_EQ(info.disabled, 0);
  EXPECT_EQ(info.width, DEMO_SCREEN_W);
  EXPECT_EQ(info.height, DEMO_SCREEN_H);
  EXPECT_EQ(info.display_y, static_cast<int>((last & 1) * DEMO_BUFFER_HEIGHT)) << "the last frame is shown";

  // The read-back went through GPUREAD two pixels a word: its checksum is the
  // one of the same rectangle of video memory, which nothing drew over since.
  const uint32_t readback_y = result(DEMO_R_READBACK_Y);
  EXPECT_EQ(readback_y, (last & 1) * DEMO_BUFFER_HEIGHT + DEMO_READBACK_OFF_Y);
  const uint16_t* vram = gpu_get_vram();
  uint32_t sum = DEMO_READBACK_SEED;
  for (uint32_t y = 0; y < DEMO_READBACK_H; ++y) {
    const uint16_t* row = vram + (readback_y + y) * 1024 + DEMO_READBACK_X;
    for (uint32_t x = 0; x < DEMO_READBACK_W; x += 2) {
      sum = DEMO_READBACK_STEP(sum, row[x] | uint32_t{row[x + 1]} << 16);
    }
  }
  EXPECT_EQ(result(DEMO_R_READBACK_SUM), sum);
  EXPECT_NE(sum, DEMO_READBACK_SEED);

  ASSERT_FALSE(s_picture.empty()) << "the display never showed frame " << kPictureFrame;
  const std::string problem = vtest::compare_with_png_baseline(VANTREL_TEST_DATA_DIR "/demo_frame.png",
                                                                s_picture.data(), s_picture_w, s_picture_h);
  EXPECT_TRUE(problem.empty()) << "frame " << kPictureFrame << ": " << problem;
}

static_assert(DEMO_MOVIE_W == movie_encode::kWidth && DEMO_MOVIE_H == movie_encode::kHeight);
static_assert(movie_encode::kFrames <= DEMO_MOVIE_MAX_FRAMES);

// The movie phase left every frame of MOVIE.BIN in VRAM, 15-bit and 24-bit:
// each exactly the reference decoder's picture of the file on the disc, and
// close to the encoder's source. The encoder's quantisation (intra matrix at
// scale 2, chroma at half resolution) gives 37 to 39 dB PSNR: the 24-bit
// pictures must stay above 34 dB. The 15-bit ones lose three bits a channel
// more (an error of up to 4, some 41 dB alone): above 32 dB.
void expect_movie(PS1::ISOReader& iso) {
  constexpr double kMinPsnr24Db = 34.0;
  constexpr double kMinPsnr15Db = 32.0;
  constexpr int kW = DEMO_MOVIE_W, kH = DEMO_MOVIE_H;
  std::vector<uint8_t> file(iso.GetFileSize("MOVIE.BIN"));
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(iso.ReadFile("MOVIE.BIN", file.data(), file.size()), file.size());
  EXPECT_LE(file.size(), size_t{DEMO_MOVIE_MAX_SECTORS} * 2048);
  const std::vector<std::vector<uint8_t>> frames = vtest::decode_movie_file(file, kW, kH);
  ASSERT_EQ(frames.size(), size_t{movie_encode::kFrames});
  EXPECT_EQ(result(DEMO_R_MOVIE_DECODES), uint32_t{movie_encode::kFrames} * 0x10001u)
      << "every frame decoded and shown in both depths";
  const uint16_t* vram = gpu_get_vram();
  for (int f = 0; f < movie_encode::kFrames; ++f) {
    const std::vector<uint8_t>& want = frames[static_cast<size_t>(f)];
    const int top = DEMO_MOVIE_Y + f * kH;
    std::vector<uint8_t> got24(want.size());
    std::vector<uint8_t> got15(want.size());
    int wrong15 = 0;
    for (int y = 0; y < kH; ++y) {
      const uint16_t* row = vram + static_cast<size_t>(top + y) * 1024;
      for (int x = 0; x < kW; ++x) {
        const size_t i = (static_cast<size_t>(y) * kW + x) * 3;
        const uint16_t px = row[DEMO_MOVIE_X15 + x];
        wrong15 += px != vtest::mdec_reference_15bit(&want[i]);
        for (int c = 0; c < 3; ++c) {
          got15[i + c] = static_cast<uint8_t>((px >> (5 * c) & 31) << 3 | 4);
          const int byte = x * 3 + c;
          got24[i + c] = static_cast<uint8_t>(row[DEMO_MOVIE_X24 + byte / 2] >> (8 * (byte % 2)));
        }
      }
    }
    EXPECT_EQ(wrong15, 0) << "frame " << f << ": 15-bit pixels unlike the reference decode";
    EXPECT_EQ(got24, want) << "frame " << f << ": 24-bit pixels unlike the reference decode";
    const std::vector<uint8_t> source = movie_encode::source_frame(f);
    EXPECT_GT(vtest::psnr_db(source, got24), kMinPsnr24Db) << "frame " << f;
    EXPECT_GT(vtest::psnr_db(source, got15), kMinPsnr15Db) << "frame " << f;
  }
}

// What every boot from the disc shows: the firmware took the boot file that
// SYSTEM.CNF names (the image holds no executable of its own), loaded its
// text and ran the demo to its end.
void expect_disc_boot() {
  EXPECT_EQ(ram_word(KV_BOOT_STAGE), uint32_t{BOOT_STAGE_GAME});
  EXPECT_EQ(ram_word(KV_BOOT_DEVICE), uint32_t{BOOT_FROM_CD});
  const std::vector<uint8_t> exe = vtest::read_bytes(VANTREL_DEMO_EXE);
  const uint32_t load = vtest::exe_header_word(exe, 0x18);
  const uint32_t size = vtest::exe_header_word(exe, 0x1C);
  ASSERT_EQ(exe.size(), size + 0x800u);
  // The payload's padding past the text and constants lies over the demo's
  // zeroed data, which the run has changed since.
  uint32_t bss = load + size;
  for (const vtest::NmSymbol& sym : vtest::read_nm_sized(VANTREL_DEMO_NM)) {
    if (sym.kind == 'b' || sym.kind == 'B') bss = std::min(bss, sym.address);
  }
  ASSERT_GT(bss, load);
  const uint32_t loaded = std::min(size, bss - load);
  // The demo rewrites one function of its own at run time: its two words
  // are compared as the rewrite leaves them.
  std::vector<uint8_t> text(exe.begin() + 0x800, exe.begin() + 0x800 + loaded);
  const uint32_t patched = vtest::nm_symbol(VANTREL_DEMO_NM, "demo_patch_target").first;
  ASSERT_GE(patched, load);
  ASSERT_LE(patched + 8, load + loaded);
  const uint32_t words[2] = {0x03E00008u, 0x24820000u | DEMO_PATCH_ADD};
  std::memcpy(text.data() + (patched - load), words, sizeof words);
  EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + (load & 0x1FFFFF), text.data(), loaded), 0)
      << "the whole text came from the disc";
  EXPECT_EQ(ram_word(KV_EXEC_INFO), vtest::exe_header_word(exe, 0x10)) << "the header's entry point";
  EXPECT_EQ(ram_word(KV_EXIT_CODE), 0u);
  EXPECT_EQ(result(DEMO_R_MAGIC), uint32_t{DEMO_MAGIC});
  EXPECT_EQ(result(DEMO_R_FRAMES), uint32_t{DEMO_FRAMES});
  EXPECT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});

  // The disc phase read the whole data file, at double speed, through DMA:
  // its checksum is the one of the file's words in the image.
  PS1::ISOReader iso;
  ASSERT_TRUE(iso.Open(VANTREL_DEMO_ISO));
  std::vector<uint8_t> data(iso.GetFileSize("DATA.BIN"));
  ASSERT_EQ(data.size(), size_t{DEMO_DISC_SECTORS} * 2048);
  ASSERT_EQ(iso.ReadFile("DATA.BIN", data.data(), data.size()), data.size());
  uint32_t sum = DEMO_DISC_SEED;
  for (size_t at = 0; at < data.size(); at += 4) {
    uint32_t word;
    std::memcpy(&word, data.data() + at, 4);
    sum = DEMO_DISC_STEP(sum, word);
  }
  EXPECT_EQ(result(DEMO_R_DISC_SECTORS), uint32_t{DEMO_DISC_SECTORS});
  EXPECT_EQ(result(DEMO_R_DISC_SUM), sum);
  // A far seek takes the drive some 1.8 million cycles (about 53 ms); the
  // demo's counter saw it whole, and not a blank longer.
  EXPECT_GT(result(DEMO_R_SEEK_CYCLES), 1700000u);
  EXPECT_LT(result(DEMO_R_SEEK_CYCLES), 1900000u);
  expect_movie(iso);
}

TEST(FirstBoot, DemoBootsFromIsoImage) {
  s_disc = VANTREL_DEMO_ISO;
  boot(VANTREL_BIOS_ALONE_IMAGE);
  expect_disc_boot();
  EXPECT_NE(result(DEMO_R_XA_DATA), 0u) << "the cooked image's stand-in for the XA file is data";
}

// The build's raw image: the same boot, and the scene's XA file, which on
// the cooked image is stand-in data, is audio the drive plays or passes over
// (the sound tests look at what it plays).
TEST(FirstBoot, DemoBootsFromRawImageAndCueSheet) {
  s_disc = VANTREL_DEMO_CUE;
  boot(VANTREL_BIOS_ALONE_IMAGE);
  expect_disc_boot();
  EXPECT_NE(result(DEMO_R_XA_LBA), 0u);
  EXPECT_EQ(result(DEMO_R_XA_DATA), 0u) << "an XA audio sector came as data";
}

// The blank at which the game's entry was about to run (0: not yet).
uint64_t s_blanks = 0, s_game_blank = 0;
void note_game_start() {
  ++s_blanks;
  if (s_game_blank == 0 && ram_word(KV_BOOT_STAGE) == BOOT_STAGE_GAME) s_game_blank = s_blanks;
}

// A drive that comes up slowly, as a console's does after power-on: its motor
// runs only after some two seconds and its first reads fail. The boot waits
// for it and tries the reads again: the game still comes from the disc.
constexpr uint32_t kSlowDriveBlanks = 120;
TEST(FirstBoot, DiscBootWaitsForASlowDrive) {
  s_disc = VANTREL_DEMO_ISO;
  s_on_vblank = note_game_start;
  cdrom_test_hold_drive(kSlowDriveBlanks, 3);
  boot(VANTREL_BIOS_ALONE_IMAGE);
  expect_disc_boot();
  EXPECT_GT(s_game_blank, uint64_t{kSlowDriveBlanks});
}

// A drive that never gets ready: the boot gives up after its few seconds and
// falls back to the image's executable, with the drive's motor asked to run.
TEST(FirstBoot, DriveThatNeverGetsReadyFallsBackWithinTheBound) {
  s_disc = VANTREL_DEMO_ISO;
  s_on_vblank = note_game_start;
  cdrom_test_hold_drive(0xFFFFFFFFu, 0);
  boot(VANTREL_BIOS_IMAGE);
  EXPECT_EQ(ram_word(KV_BOOT_DEVICE), uint32_t{BOOT_FROM_ROM});
  EXPECT_EQ(result(DEMO_R_MAGIC), uint32_t{DEMO_MAGIC}) << "the image's game ran";
  EXPECT_GT(s_game_blank, 250u) << "the boot waited for the drive";
  EXPECT_LT(s_game_blank, 400u) << "and not past its bound";
}

// A disc without SYSTEM.CNF boots the console's default file, PSX.EXE.
TEST(FirstBoot, DiscWithoutSystemCnfBootsPsxExe) {
  const std::vector<uint8_t> exe = vtest::read_bytes(VANTREL_DEMO_EXE);
  vtest::TempDir dir;
  s_disc = dir.write_file("plain.iso", vtest::IsoBuilder::build(
                                           "PLAIN", {vtest::iso_file("PSX.EXE", std::string(exe.begin(), exe.end()))}))
               .string();
  boot(VANTREL_BIOS_ALONE_IMAGE);
  EXPECT_EQ(ram_word(KV_BOOT_DEVICE), uint32_t{BOOT_FROM_CD});
  EXPECT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});
  EXPECT_EQ(result(DEMO_R_DISC_SECTORS), 0u) << "no data file on this disc";
}

// A disc whose boot file is unusable (its header claims more text than the
// file holds) is given up before anything runs from it: the image's
// executable boots.
TEST(FirstBoot, UnusableBootFileFallsBackToTheImage) {
  std::vector<uint8_t> exe = vtest::read_bytes(VANTREL_DEMO_EXE);
  const uint32_t claimed = vtest::exe_header_word(exe, 0x1C) + 0x800;
  std::memcpy(exe.data() + 0x1C, &claimed, 4);
  vtest::TempDir dir;
  s_disc = dir.write_file("bad.iso", vtest::IsoBuilder::build(
                                         "BAD", {vtest::iso_file("SYSTEM.CNF", "BOOT = cdrom:\\GAME.EXE;1\r\n"),
                                                 vtest::iso_file("GAME.EXE", std::string(exe.begin(), exe.end()))}))
               .string();
  boot(VANTREL_BIOS_IMAGE);
  EXPECT_EQ(ram_word(KV_BOOT_DEVICE), uint32_t{BOOT_FROM_ROM});
  EXPECT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});
}

// A game whose header claims more payload than the image holds is refused
// before anything is copied, and the run ends by itself.
TEST(FirstBoot, BrokenExecutableHeaderIsRefused) {
  std::ifstream in(VANTREL_BIOS_IMAGE, std::ios::binary);
  std::vector<char> rom{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(rom.size(), static_cast<size_t>(BIOS_ROM_SIZE));
  const uint32_t huge = BIOS_GAME_EXE_MAX;  // t_size past the space kept for a game
  std::memcpy(rom.data() + BIOS_GAME_EXE_ROM_OFF + 0x1C, &huge, 4);
  vtest::TempDir dir;
  const std::filesystem::path path = dir.path() / "broken.bin";
  std::ofstream(path, std::ios::binary).write(rom.data(), static_cast<std::streamsize>(rom.size()));

  boot(path.c_str());

  EXPECT_EQ(ram_word(KV_BOOT_STAGE), uint32_t{BOOT_STAGE_NO_GAME});
  EXPECT_EQ(ram_word(KV_EXIT_CODE), 1u);
  EXPECT_EQ(result(DEMO_R_MAGIC), 0u) << "nothing of the game ran";
}

}  // namespace

// The pad script: pad 1 an analog pad with its left stick pushed right from
// the start, holding Right for scene frames [kTurnFrom, kTurnTo) and Cross
// from kSaveAt; pad 2 a digital pad holding Down for [kTiltFrom, kTiltTo).
constexpr uint32_t kTurnFrom = 10, kTurnTo = 30;
constexpr uint32_t kTiltFrom = 40, kTiltTo = 50;
constexpr uint32_t kSaveAt = 60;
constexpr uint8_t kStickRight = 200;
uint32_t s_script_blanks = 0;

void pad_script() {
  if (s_script_blanks++ == 0) {
    sio_set_pad_connected(0, 1);
    sio_set_pad_connected(1, 1);
    sio_set_pad_analog(0, 1, kStickRight, 0x80, 0x80, 0x80);
    sio_set_pad_analog(1, 0, 0x80, 0x80, 0x80, 0x80);
  }
  const uint32_t frame = result(DEMO_R_FRAMES);
  uint16_t pad1 = 0xFFFF, pad2 = 0xFFFF;
  if (frame >= kTurnFrom && frame < kTurnTo) pad1 &= ~DEMO_BTN_RIGHT;
  if (frame >= kSaveAt) pad1 &= ~DEMO_BTN_CROSS;
  if (frame >= kTiltFrom && frame < kTiltTo) pad2 &= ~DEMO_BTN_DOWN;
  sio_set_pad_state_slot(0, pad1);
  sio_set_pad_state_slot(1, pad2);
}

TEST(FirstBoot, DemoReadsPadsAndSavesToCard) {
  vtest::TempDir dir;
  const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 0}};
  memcard_init_slots(dir.path().c_str(), slots);
  ASSERT_EQ(memcard_is_present(0), 1) << "a fresh card 1 in the temporary folder";
  s_on_vblank = pad_script;
  boot(VANTREL_BIOS_IMAGE);
  EXPECT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});
  EXPECT_EQ(result(DEMO_R_FRAMES), uint32_t{DEMO_FRAMES});

  // Both pads answered every blank: pad 1 analog (73h), pad 2 digital (41h).
  EXPECT_EQ(result(DEMO_R_PAD1) >> 16, 0x0073u);
  EXPECT_EQ(result(DEMO_R_PAD2) >> 16, 0x0041u);
  EXPECT_EQ(result(DEMO_R_PAD_PRESSED), (DEMO_BTN_RIGHT | DEMO_BTN_CROSS) | uint32_t{DEMO_BTN_DOWN} << 16);
  // The scene's reaction: turned while Right was held, tilted while Down was,
  // a frame's step each (a blank late or early at either end), and shifted
  // by the stick as far as it goes.
  const uint32_t turn = result(DEMO_R_CUBE_TURN);
  const uint32_t yaw = turn & 0xFFFF, pitch = turn >> 16;
  EXPECT_GE(yaw, DEMO_TURN_STEP * (kTurnTo - kTurnFrom - 2));
  EXPECT_LE(yaw, DEMO_TURN_STEP * (kTurnTo - kTurnFrom + 2));
  EXPECT_GE(pitch, DEMO_TURN_STEP * (kTiltTo - kTiltFrom - 2));
  EXPECT_LE(pitch, DEMO_TURN_STEP * (kTiltTo - kTiltFrom + 2));
  EXPECT_EQ(result(DEMO_R_CUBE_SHIFT), uint32_t{DEMO_SHIFT_LIMIT});

  // Cross saved at once, not at the fixed frame; write and read both ended
  // well, and the block came back as written.
  const uint32_t saved = result(DEMO_R_SAVE_FRAME);
  EXPECT_GE(saved, kSaveAt);
  EXPECT_LE(saved, kSaveAt + 2);
  EXPECT_EQ(result(DEMO_R_CARD_EVENTS), 0x00040004u) << "write and read done";
  EXPECT_EQ(result(DEMO_R_LOAD_SUM), result(DEMO_R_SAVE_SUM));

  // The card file on disk holds the block, the rest of the card as formatted
  // (once the writer thread is done, as at the program's end).
  memcard_flush_all();
  const std::string card = vtest::read_file(dir.path() / "card1.mcd");
  ASSERT_EQ(card.size(), size_t{kMemcardBytes});
  const auto* block = reinterpret_cast<const uint8_t*>(card.data()) + DEMO_SAVE_SECTOR * kMemcardFrameBytes;
  uint32_t sum = DEMO_SAVE_SEED;
  uint32_t words[kMemcardFrameBytes / 4];
  std::memcpy(words, block, sizeof words);
  for (uint32_t w : words) sum = DEMO_SAVE_STEP(sum, w);
  EXPECT_EQ(words[0], uint32_t{DEMO_SAVE_MAGIC});
  EXPECT_EQ(words[1], saved);
  EXPECT_EQ(sum, result(DEMO_R_SAVE_SUM));
  EXPECT_EQ(card.substr(0, 2), "MC");

  // Every acknowledge the firmware took came as the port's interrupt, the
  // way a console's short /ACK pulse is seen: no pad byte was acknowledged
  // with the interrupt off (a level only a lenient port leaves standing),
  // and the card's bytes raised interrupt 7 too.
  uint32_t audit[21];
  sio_get_card_arm_audit(audit);
  const uint32_t* pad = audit + 7;  // writes, armed, no_ack, ack_irq_disabled
  EXPECT_GT(pad[1], 0u) << "pad acknowledges armed as interrupts";
  EXPECT_EQ(pad[3], 0u) << "pad bytes acknowledged with the interrupt off";
  const SioIrqEntry* ring = nullptr;
  const uint32_t raised = std::min<uint32_t>(sio_get_irq_ring(&ring, nullptr), kSioIrqRingSize);
  uint32_t card_irqs = 0;
  for (uint32_t i = 0; i < raised; ++i) card_irqs += ring[i].source == 1;
  EXPECT_GT(card_irqs, 0u) << "card acknowledges as interrupts";
}
