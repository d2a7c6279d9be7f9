/*
 * Checks the memory card store through real files in a temporary folder: each test sets up card
 * files, loads two slots with memcard_init_slots, reads or writes 128-byte frames, and compares
 * the resulting files byte by byte. Writes change an image in memory first and reach the disk
 * through a writer thread, so tests call memcard_sync or memcard_flush_all before looking at a
 * file they have changed. Slots count from 0 in calls but from 1 in file names and messages, so
 * slot 0 is card1.mcd. The cases cover formatting, files that must not be touched, failed saves,
 * links, shared files and a process killed while saving.
 */
#include "devices/memcard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Folds n bytes into one. A frame whose last byte is the XOR of the 127 before it gives 0 over all
// 128, so a checksum can be tested without working out its value.
uint8_t xor_of(const std::string& s, size_t from, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= static_cast<uint8_t>(s[from + i]);
  return x;
}

class MemcardTest : public ::testing::Test {
 protected:
  // With a null path a slot takes its file from the folder given, card1.mcd for slot 0 and
  // card2.mcd for slot 1. A test must put its own files in place before this call, since a missing
  // card is created here.
  void init(int enable1 = 1, int enable2 = 1) {
    const MemcardSlotConfig slots[2] = {{nullptr, enable1}, {nullptr, enable2}};
    memcard_init_slots(dir_.path().c_str(), slots);
  }
  // Takes the number used in the file name, one more than the slot number: card(2) belongs to slot
  // 1.
  fs::path card(int n) const { return dir_.path() / ("card" + std::to_string(n) + ".mcd"); }

  vtest::TempDir dir_;
};

TEST_F(MemcardTest, MissingCardIsCreatedFormatted) {
  init();
  ASSERT_EQ(memcard_is_present(0), 1);
  ASSERT_EQ(memcard_is_present(1), 1);
  const std::string img = vtest::read_file(card(1));
  ASSERT_EQ(img.size(), 131072u);
  EXPECT_EQ(img.substr(0, 2), "MC");
  EXPECT_EQ(img.substr(2, 125), std::string(125, '\0'));
  // The last byte of a frame is the XOR of the others: 'M' is 0x4D and 'C' is 0x43, which gives
  // 0x0E, and the zeros between add nothing.
  EXPECT_EQ(static_cast<uint8_t>(img[127]), 0x0E);
  // Frames 1 to 15 describe the 15 blocks. The two 0xFF bytes cancel each other in the checksum,
  // so byte 127 repeats the 0xA0 of byte 0.
  for (size_t f = 1; f <= 15; ++f) {
    const size_t o = f * 128;
    ASSERT_EQ(static_cast<uint8_t>(img[o]), 0xA0) << f;
    ASSERT_EQ(img.substr(o + 1, 7), std::string(7, '\0'));
    ASSERT_EQ(img.substr(o + 8, 2), "\xFF\xFF");
    ASSERT_EQ(img.substr(o + 10, 117), std::string(117, '\0'));
    ASSERT_EQ(static_cast<uint8_t>(img[o + 127]), 0xA0);
  }
  for (size_t f = 16; f <= 35; ++f) {
    const size_t o = f * 128;
    ASSERT_EQ(img.substr(o, 4), "\xFF\xFF\xFF\xFF") << f;
    ASSERT_EQ(img.substr(o + 8, 2), "\xFF\xFF");
    ASSERT_EQ(xor_of(img, o, 128), 0) << f;
  }
  // Frames 36 to 62 are 27 frames of zeros, and frame 63 repeats frame 0. The data begins at frame
  // 64, byte 8192, which leaves 122880 bytes of 0xFF.
  EXPECT_EQ(img.substr(36 * 128, 27 * 128), std::string(27 * 128, '\0'));
  EXPECT_EQ(img.substr(63 * 128, 128), img.substr(0, 128));
  EXPECT_EQ(img.substr(64 * 128), std::string(131072 - 64 * 128, '\xFF'));
  EXPECT_EQ(vtest::read_file(card(2)), img);

  MemcardSummary s;
  ASSERT_EQ(memcard_summary_path(card(1).c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.formatted, 1);
  EXPECT_EQ(s.used_blocks, 0);
  EXPECT_EQ(s.total_blocks, 15);
  EXPECT_EQ(s.size_read, 131072);
}

TEST_F(MemcardTest, UnusableFilesAreLeftAloneAndTheCardIsAbsent) {
  struct Case {
    const char* name;
    std::string contents;
  };
  // A card is exactly 131072 bytes. The cases are one byte less, a good deal more, and an existing
  // file with nothing in it, which must not be taken for a missing card and formatted.
  const Case cases[] = {
      {"short", std::string(131071, 'x')},
      {"long", std::string(200000, 'y')},
      {"empty", std::string()},
  };
  for (const Case& c : cases) {
    vtest::TempDir dir;
    const fs::path p = dir.write_file("card1.mcd", c.contents);
    const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 0}};
    testing::internal::CaptureStderr();
    memcard_init_slots(dir.path().c_str(), slots);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_present(0), 0) << c.name;
    EXPECT_NE(err.find("memory card 1"), std::string::npos) << c.name;
    // Flushing before the comparison gives a wrongly queued write the chance to land in the file,
    // so the check below would see it.
    memcard_flush_all();
    EXPECT_EQ(vtest::read_file(p), c.contents) << c.name;
  }
}

TEST_F(MemcardTest, CardPathThatIsAFolderIsNotReplaced) {
  // The inner folder makes the path a folder with content, so a replacement would be noticed by
  // its loss.
  fs::create_directories(card(1) / "inside");
  testing::internal::CaptureStderr();
  init();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
  EXPECT_EQ(memcard_is_present(0), 0);
  // One unusable path must not keep the other slot from loading.
  EXPECT_EQ(memcard_is_present(1), 1);
  EXPECT_TRUE(fs::is_directory(card(1) / "inside"));
}

TEST_F(MemcardTest, CardNameThatCannotBeResolvedIsNotReplaced) {
  // A symbolic link to itself exists but can never be read, for root too.
  fs::create_symlink("card1.mcd", card(1));
  testing::internal::CaptureStderr();
  init();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be examined"), std::string::npos);
  EXPECT_EQ(memcard_is_present(0), 0);
  EXPECT_TRUE(fs::is_symlink(card(1)));
}

TEST_F(MemcardTest, UnreadableFileIsNotReplaced) {
  // The folder cannot be searched: the file cannot even be examined. Root
  // passes permission checks, so this case only shows for other users.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path sub = dir_.path() / "locked";
  const std::string data(131072, 'z');
  const fs::path p = dir_.write_file("locked/card1.mcd", data);
  // Without search permission on the folder, even asking for the file's size fails. That must be
  // told apart from a file that does not exist, or a new card would be made over it.
  fs::permissions(sub, fs::perms::none);
  const MemcardSlotConfig slots[2] = {{p.c_str(), 1}, {nullptr, 0}};
  testing::internal::CaptureStderr();
  memcard_init_slots(nullptr, slots);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(memcard_is_present(0), 0);
  // The permission has to come back before the file can be read for the comparison.
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(vtest::read_file(p), data);
}

TEST_F(MemcardTest, ExistingCardLoadsAndWritesBackWhole) {
  std::string img(131072, '\0');
  // Only the first bytes of the frames matter here. Frames 1 and 3 are marked as used, and since
  // frame n describes block n, they appear below as used[0] and used[2].
  img[0] = 'M', img[1] = 'C', img[128] = 0x51, img[3 * 128] = 0x53;
  dir_.write_file("card2.mcd", img);
  init();
  ASSERT_EQ(memcard_is_present(1), 1);
  uint8_t frame[128];
  ASSERT_EQ(memcard_read_sector(1, 1, frame), 0);
  EXPECT_EQ(frame[0], 0x51);

  MemcardSummary s;
  ASSERT_EQ(memcard_summary_path(card(2).c_str(), &s), 0);
  EXPECT_EQ(s.used_blocks, 2);
  EXPECT_EQ(s.used[0], 1);
  EXPECT_EQ(s.used[2], 1);
  EXPECT_GT(s.mtime, 0);

  std::memset(frame, 0x77, sizeof(frame));
  // Sector 1023 is the last one: it starts at byte 130944 and ends exactly at 131072, so an image
  // cut short or grown by the rewrite would show.
  ASSERT_EQ(memcard_write_sector(1, 1023, frame), 0);
  // A result of 0 means the frame is on disk, so the file can be read straight away.
  EXPECT_EQ(memcard_sync(1), 0);
  const std::string after = vtest::read_file(card(2));
  ASSERT_EQ(after.size(), 131072u);
  EXPECT_EQ(after.substr(1023 * 128), std::string(128, '\x77'));
  EXPECT_EQ(after.substr(0, 1023 * 128), img.substr(0, 1023 * 128));
  // No temporary file is left beside the card.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) files += e.is_regular_file() ? 1 : 0;
  // The two files are card2.mcd, written above, and card1.mcd, which init created for the empty
  // slot.
  EXPECT_EQ(files, 2);
}

TEST_F(MemcardTest, FailedRewriteKeepsTheOldFileAndRetries) {
  init();
  const std::string before = vtest::read_file(card(1));
  uint8_t frame[128];
  std::memset(frame, 0x42, sizeof(frame));
  ASSERT_EQ(memcard_write_sector(0, 100, frame), 0);
  // The card's path taken by a folder: the rename over it fails, for root too.
  fs::rename(card(1), dir_.path() / "saved.mcd");
  fs::create_directories(card(1) / "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(memcard_sync(0), -1);
  EXPECT_EQ(memcard_flush(0), -1);  // after a failure a flush waits for its write
  const std::string err = testing::internal::GetCapturedStderr();
  // Two attempts failed but a single line was printed: a lasting failure is reported once, not at
  // each retry.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(vtest::read_file(dir_.path() / "saved.mcd"), before);
  int present = 0, dirty = 0;
  ASSERT_EQ(memcard_debug_info(0, nullptr, nullptr, &present, &dirty), 0);
  // The slot stays dirty after a failed save, which is what makes a later flush try again instead
  // of losing the frame.
  EXPECT_EQ(dirty, 1);
  // Once the path is free again the next flush writes the frame.
  fs::remove_all(card(1));
  EXPECT_EQ(memcard_flush(0), 0);
  memcard_flush_all();
  EXPECT_EQ(vtest::read_file(card(1)).substr(100 * 128, 128), std::string(128, '\x42'));
}

TEST_F(MemcardTest, SlotConfiguration) {
  dir_.write_file("card2.mcd", std::string(131072, 'q'));
  init(1, 0);
  EXPECT_EQ(memcard_is_present(0), 1);
  EXPECT_EQ(memcard_is_present(1), 0);  // disabled although its file exists

  const std::string mine = (dir_.path() / "mine.mcd").string();
  const MemcardSlotConfig own[2] = {{mine.c_str(), 1}, {nullptr, 1}};
  // Loading again replaces the whole earlier setup. With no folder, a slot needs a path of its own
  // to have a card.
  memcard_init_slots(nullptr, own);
  EXPECT_EQ(memcard_is_present(0), 1);
  EXPECT_EQ(memcard_is_present(1), 0);  // no folder, no own path
  EXPECT_TRUE(fs::exists(dir_.path() / "mine.mcd"));
}

TEST_F(MemcardTest, CallerNumbersAreChecked) {
  init();
  uint8_t frame[128] = {};
  // The numbers just outside 0 and 1. Reading and writing report an error, while flush and sync
  // return 0 because there is nothing to save.
  for (int card : {-1, 2}) {
    EXPECT_EQ(memcard_read_sector(card, 0, frame), -1);
    EXPECT_EQ(memcard_write_sector(card, 0, frame), -1);
    EXPECT_EQ(memcard_is_present(card), 0);
    EXPECT_EQ(memcard_debug_info(card, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(memcard_debug_read_buffer(card, 0, 16, frame), 0u);
    EXPECT_EQ(memcard_flush(card), 0);
    EXPECT_EQ(memcard_sync(card), 0);
  }
  // 131072 / 128 gives 1024 frames, so 1023 is the last valid number and 1024 the first one past
  // the end.
  for (int f : {-1, 1024}) {
    EXPECT_EQ(memcard_read_sector(0, f, frame), -1);
    EXPECT_EQ(memcard_write_sector(0, f, frame), -1);
  }
  std::vector<uint8_t> buf(1000);
  // A range that runs past the end is cut: 131072 - 131000 leaves 72 bytes. A start at the end or
  // before 0, or a negative length, copies nothing.
  EXPECT_EQ(memcard_debug_read_buffer(0, 131000, 1000, buf.data()), 72u);
  EXPECT_EQ(memcard_debug_read_buffer(0, -1, 10, buf.data()), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 0, -5, buf.data()), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 131072, 10, buf.data()), 0u);
}

// A card reached through a link: saves go to the file it names, the link stays.
TEST_F(MemcardTest, LinkedCardSavesIntoTheFileItNames) {
  const fs::path real = dir_.path() / "cards" / "real.mcd";
  const fs::path dangling = dir_.path() / "cards" / "later.mcd";
  fs::create_directories(real.parent_path());
  std::vector<uint8_t> img(kMemcardBytes);
  memcard_format(img.data());
  dir_.write_file("cards/real.mcd", std::string(img.begin(), img.end()));
  fs::create_symlink("cards/real.mcd", card(1));  // relative to the link's folder
  fs::create_symlink(dangling, card(2));          // names a file not made yet
  init();
  ASSERT_EQ(memcard_is_present(0), 1);
  ASSERT_EQ(memcard_is_present(1), 1);
  uint8_t frame[128];
  std::memset(frame, 0x5C, sizeof(frame));
  ASSERT_EQ(memcard_write_sector(0, 70, frame), 0);
  // Different sectors on the two cards, so a save that went to the wrong file would not pass.
  ASSERT_EQ(memcard_write_sector(1, 71, frame), 0);
  memcard_flush(0);
  memcard_flush(1);
  // memcard_flush starts the saves; waiting for the writer thread here is what makes the files
  // ready to compare.
  memcard_flush_all();
  EXPECT_TRUE(fs::is_symlink(card(1)));
  EXPECT_TRUE(fs::is_symlink(card(2)));
  EXPECT_EQ(vtest::read_file(real).substr(70 * 128, 128), std::string(128, '\x5C'));
  EXPECT_EQ(vtest::read_file(dangling).substr(71 * 128, 128), std::string(128, '\x5C'));
}

// A card file without write permission is the user's protection: it loads,
// the game's writes are refused (the protocol's failure status), and the file
// and its permissions stay as they were.
TEST_F(MemcardTest, ReadOnlyCardLoadsAndRefusesWrites) {
  std::vector<uint8_t> img(kMemcardBytes);
  memcard_format(img.data());
  img[5 * 128] = 0x33;
  const std::string before(img.begin(), img.end());
  dir_.write_file("card1.mcd", before);
  fs::permissions(card(1), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  testing::internal::CaptureStderr();
  init(1, 0);
  ASSERT_EQ(memcard_is_present(0), 1);
  uint8_t frame[128];
  ASSERT_EQ(memcard_read_sector(0, 5, frame), 0);
  EXPECT_EQ(frame[0], 0x33);
  std::memset(frame, 0x44, sizeof(frame));
  EXPECT_EQ(memcard_write_sector(0, 5, frame), -1);
  EXPECT_EQ(memcard_write_sector(0, 6, frame), -1);
  // Refused writes leave nothing to save, so the flush succeeds without touching the file.
  EXPECT_EQ(memcard_flush(0), 0);
  memcard_flush_all();
  const std::string err = testing::internal::GetCapturedStderr();
  // Two writes were refused, yet there is one line in all: the message must not repeat for each
  // frame a game tries.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("read-only"), std::string::npos) << err;
  EXPECT_EQ(vtest::read_file(card(1)), before);
  EXPECT_EQ(fs::status(card(1)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(memcard_read_sector(0, 5, frame), 0);
  EXPECT_EQ(frame[0], 0x33);  // nor changed in memory
  fs::permissions(card(1), fs::perms::owner_all);
}

// Two slots on one file would overwrite each other's saves: the second stays
// empty, however the path reaches the first's file.
TEST_F(MemcardTest, SecondSlotOnTheFirstsFileStaysEmpty) {
  // The folder has to exist for the path "sub/../card1.mcd" used below to resolve. The three
  // spellings are the plain path, a detour through a folder, and a symbolic link.
  dir_.write_file("sub/.keep", "");
  fs::create_symlink("card1.mcd", dir_.path() / "alias.mcd");
  const std::string first = card(1).string();
  const std::string same[] = {first, (dir_.path() / "sub" / ".." / "card1.mcd").string(),
                              (dir_.path() / "alias.mcd").string()};
  for (const std::string& second : same) {
    // In the first round no card file exists yet. Slot 0 creates it, and slot 1 is then compared
    // with a file that was just made.
    const MemcardSlotConfig slots[2] = {{first.c_str(), 1}, {second.c_str(), 1}};
    testing::internal::CaptureStderr();
    memcard_init_slots(nullptr, slots);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_present(0), 1) << second;
    EXPECT_EQ(memcard_is_present(1), 0) << second;
    EXPECT_NE(err.find("memory card 2"), std::string::npos) << second;
    EXPECT_NE(err.find("memory card 1's file"), std::string::npos) << err;
    EXPECT_EQ(memcard_same_file(first.c_str(), second.c_str()), 1) << second;
  }
  EXPECT_EQ(memcard_same_file(first.c_str(), card(2).c_str()), 0);
  // Two equal paths count as one file even though neither the file nor its folder exists. An empty
  // or null path matches nothing.
  EXPECT_EQ(memcard_same_file((dir_.path() / "new" / "a.mcd").c_str(), (dir_.path() / "new" / "a.mcd").c_str()), 1);
  EXPECT_EQ(memcard_same_file(first.c_str(), ""), 0);
  EXPECT_EQ(memcard_same_file(nullptr, first.c_str()), 0);
}

// A process killed right after saves leaves each card file whole: the image
// of one moment, never a mix or a short file.
TEST_F(MemcardTest, KilledRightAfterSavesTheFileIsWhole) {
  memcard_flush_all();  // no writer thread of this process is forked along
  init(1, 0);
  const std::vector<uint8_t> fresh = [] {
    std::vector<uint8_t> v(kMemcardBytes);
    memcard_format(v.data());
    return v;
  }();
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    // The pipe tells the parent when enough saves were made. The read below blocks until the child
    // writes its byte, so no sleep is needed.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // ends by itself should the test not end it
      close(ready[0]);
      uint8_t frame[128];
      // The loop has no exit, so the child does not return into the test framework; a signal ends
      // it. What it changes in memory is its own copy, so each round starts from the parent's
      // formatted image.
      for (int v = 1;; ++v) {
        // Each save puts one value in two frames far apart.
        std::memset(frame, v & 0xFF, sizeof(frame));
        memcard_write_sector(0, 100, frame);
        memcard_write_sector(0, 900, frame);
        memcard_flush(0);
        // The byte is sent at save 20, 27 and 34 in the three rounds, which moves the moment of
        // the kill.
        if (v == 20 + round * 7) (void)!write(ready[1], "x", 1);
      }
    }
    // The parent must close its write end. Otherwise, if the child died early, the read would wait
    // forever instead of returning 0 and failing the test.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    // Once waitpid returns the child is gone, so nothing can change the file while it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string img = vtest::read_file(card(1));
    ASSERT_EQ(img.size(), size_t{kMemcardBytes}) << round;
    const std::string a = img.substr(100 * 128, 128), b = img.substr(900 * 128, 128);
    // Both frames get the same value before each flush. Different values would mean the file mixes
    // two saves or caught one halfway.
    EXPECT_EQ(a, b) << "one moment's image, round " << round;
    EXPECT_EQ(a, std::string(128, a[0])) << round;
    if (a[0] == static_cast<char>(fresh[100 * 128])) continue;  // no save had reached the disk yet
    // Frames 0 to 99 were not written by the child, so they must still match the formatted image.
    EXPECT_EQ(img.substr(0, 100 * 128), std::string(fresh.begin(), fresh.begin() + 100 * 128)) << round;
  }
}

TEST_F(MemcardTest, FormatFileAndSummaryOfOtherFiles) {
  const fs::path p = dir_.path() / "new.mcd";
  ASSERT_EQ(memcard_format_file(p.c_str()), 0);
  std::vector<uint8_t> expect(131072);
  memcard_format(expect.data());
  EXPECT_EQ(vtest::read_file(p), std::string(expect.begin(), expect.end()));
  EXPECT_EQ(memcard_format_file(""), -1);
  EXPECT_EQ(memcard_format_file(nullptr), -1);
  // The parent folder is not created: a path inside a missing folder is an error.
  EXPECT_EQ(memcard_format_file((dir_.path() / "no" / "such.mcd").c_str()), -1);

  MemcardSummary s;
  EXPECT_EQ(memcard_summary_path(nullptr, nullptr), -1);
  // These 16 bytes start with the card mark "MC", but that alone must not make the file count as
  // formatted.
  dir_.write_file("odd.bin", "MC and then some");
  ASSERT_EQ(memcard_summary_path((dir_.path() / "odd.bin").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.formatted, 0);
  EXPECT_EQ(s.size_read, 16);
  // A missing file is an answer, not an error: the call returns 0 with exists at 0, and the block
  // total is still filled in.
  ASSERT_EQ(memcard_summary_path((dir_.path() / "none").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 0);
  EXPECT_EQ(s.total_blocks, 15);
}

}  // namespace
