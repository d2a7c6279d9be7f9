/* The demo's disc phase, through its own drive routines (the firmware's are
   not offered to games): the file DATA.BIN is found through the volume
   descriptor and the root directory, then read in one double-speed stream,
   each sector moved by DMA channel 3 and folded into a checksum; then one
   far seek is timed with root counter 2. Every wait is bounded, so a run
   without a disc goes on with DEMO_R_DISC_SECTORS at 0. */
#include "demo.h"
#include "demo_result.h"

#define CD_REG(n) (*(volatile u8*)(0x1F801800u + (n)))
#define D3_MADR (*(volatile u32*)0x1F8010B0)
#define D3_BCR (*(volatile u32*)0x1F8010B4)
#define D3_CHCR (*(volatile u32*)0x1F8010B8)
#define DPCR (*(volatile u32*)0x1F8010F0)
#define I_STAT (*(volatile u32*)0x1F801070)
#define RCNT2_COUNT (*(volatile u32*)0x1F801120)
#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)

#define CD_WAIT_POLLS 0x400000u
#define CD_INT_DATA 1u
#define CD_INT_COMPLETE 2u
#define CD_INT_ACK 3u
#define CD_SETLOC 0x02u
#define CD_READN 0x06u
#define CD_PAUSE 0x09u
#define CD_SETMODE 0x0Eu
#define CD_SEEKL 0x15u
#define CD_MODE_DOUBLE_SPEED 0x80u
#define DMA_CD_ENABLE 0x8000u
#define DMA_BUSY 0x01000000u
#define DMA_CD_TO_RAM 0x11000000u
#define SECTOR_WORDS 512u

static u32 s_sector[SECTOR_WORDS];

static u32 cd_wait(void) {
  CD_REG(0) = 1;
  for (u32 i = 0; i < CD_WAIT_POLLS; ++i) {
    u32 type = CD_REG(3) & 7u;
    if (type != 0) return type;
  }
  return 0;
}

/* Takes the response and acknowledges the interrupt. */
static void cd_take(void) {
  for (u32 n = 0; n < 16 && (CD_REG(0) & 0x20u); ++n) (void)CD_REG(1);
  CD_REG(0) = 1;
  CD_REG(3) = 0x1Fu;
}

u32 cd_answer(void) {
  for (;;) {
    u32 type = cd_wait();
    if (type == 0) return 0;
    cd_take();
    if (type != CD_INT_DATA) return type;
  }
}

u32 cd_command(u32 cmd, const u8* params, u32 count, u8* resp, u32 max) {
  CD_REG(0) = 0;
  for (u32 i = 0; i < count; ++i) CD_REG(2) = params[i];
  CD_REG(1) = (u8)cmd;
  for (;;) {
    u32 type = cd_wait();
    if (type == 0) return 0;
    for (u32 n = 0; n < 16 && (CD_REG(0) & 0x20u); ++n) {
      u8 b = CD_REG(1);
      if (resp && n < max) resp[n] = b;
    }
    CD_REG(0) = 1;
    CD_REG(3) = 0x1Fu;
    if (type != CD_INT_DATA) return type;
  }
}

u32 cd_poll(void) {
  CD_REG(0) = 1;
  u32 type = CD_REG(3) & 7u;
  if (type != 0) cd_take();
  return type;
}

static u32 cd_send(u32 cmd, u32 count, u32 param) {
  u8 p = (u8)param;
  return cd_command(cmd, &p, count, 0, 0);
}

static u32 bcd(u32 v) { return (v / 10) << 4 | (v % 10); }

u32 cd_setloc(u32 lba) {
  u32 pos = lba + 150;
  CD_REG(0) = 0;
  CD_REG(2) = (u8)bcd(pos / 4500);
  CD_REG(2) = (u8)bcd(pos / 75 % 60);
  CD_REG(2) = (u8)bcd(pos % 75);
  CD_REG(1) = CD_SETLOC;
  return cd_answer();
}

/* Moves the sector the drive holds to `into` through DMA channel 3. */
static u32 cd_dma_sector(u32* into) {
  CD_REG(0) = 0;
  CD_REG(3) = 0x80u; /* want data */
  DPCR = DPCR | DMA_CD_ENABLE;
  D3_MADR = (u32)into;
  D3_BCR = 0x00010000u | SECTOR_WORDS;
  D3_CHCR = DMA_CD_TO_RAM;
  for (u32 i = 0; i < CD_WAIT_POLLS && (D3_CHCR & DMA_BUSY); ++i) {
  }
  CD_REG(3) = 0;
  return (D3_CHCR & DMA_BUSY) == 0;
}

/* Starts a stream at lba and takes count sectors; returns the sectors moved.
   With fold, each sector's words go into RESULT[DEMO_R_DISC_SUM]; with dst,
   the sectors are copied there one after another, or with direct moved
   there by the DMA itself. */
static u32 cd_stream(u32 lba, u32 count, u32 fold, u32* dst, u32 direct) {
  u32 done = 0;
  if (cd_setloc(lba) != CD_INT_ACK || cd_send(CD_READN, 0, 0) != CD_INT_ACK) return 0;
  u32 sum = RESULT[DEMO_R_DISC_SUM];
  while (done < count) {
    if (cd_wait() != CD_INT_DATA) {
      cd_take();
      break;
    }
    for (u32 n = 0; n < 16 && (CD_REG(0) & 0x20u); ++n) (void)CD_REG(1);
    u32 moved = cd_dma_sector(direct ? dst + done * SECTOR_WORDS : s_sector);
    CD_REG(0) = 1;
    CD_REG(3) = 0x1Fu;
    if (!moved) break;
    if (fold)
      for (u32 i = 0; i < SECTOR_WORDS; ++i) sum = DEMO_DISC_STEP(sum, s_sector[i]);
    if (dst && !direct)
      for (u32 i = 0; i < SECTOR_WORDS; ++i) dst[done * SECTOR_WORDS + i] = s_sector[i];
    ++done;
  }
  RESULT[DEMO_R_DISC_SUM] = sum;
  if (cd_send(CD_PAUSE, 0, 0) == CD_INT_ACK) cd_answer();
  return done;
}

static u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* The file `name` (upper case, with its dot) in the root directory: its
   first sector and size, 0 when absent. */
u32 cd_find_file(const char* name, u32* size) {
  u32 len = 0;
  while (name[len]) ++len;
  const u8* b = (const u8*)s_sector;
  if (cd_stream(16, 1, 0, 0, 0) != 1 || b[0] != 1 || b[1] != 'C' || b[5] != '1') return 0;
  u32 root = le32(b + 158);
  u32 root_sectors = (le32(b + 166) + 2047) / 2048;
  for (u32 s = 0; s < root_sectors && s < 16; ++s) {
    if (cd_stream(root + s, 1, 0, 0, 0) != 1) return 0;
    for (u32 at = 0; at + 33 < 2048 && b[at] >= 34 && at + b[at] <= 2048; at += b[at]) {
      const u8* id = b + at + 33;
      u32 same = b[at + 32] >= len && (b[at + 32] == len || id[len] == ';');
      for (u32 i = 0; same && i < len; ++i) same = id[i] == (u8)name[i];
      if (same) {
        *size = le32(b + at + 10);
        return le32(b + at + 2);
      }
    }
  }
  return 0;
}

/* Counter 2 at the system clock / 8 from the Setloc to the seek's second
   answer; its 16-bit wraps are counted while polling. */
static u32 timed_seek(u32 lba) {
  RCNT2_MODE = RCNT2_CLOCK_DIV8; /* free-running; the write restarts it at 0 */
  u32 high = 0, last = 0;
  if (cd_setloc(lba) != CD_INT_ACK || cd_send(CD_SEEKL, 0, 0) != CD_INT_ACK) return 0;
  CD_REG(0) = 1;
  u32 type = 0;
  for (u32 i = 0; i < CD_WAIT_POLLS && type == 0; ++i) {
    type = CD_REG(3) & 7u;
    u32 now = RCNT2_COUNT & 0xFFFFu;
    if (now < last) high += 0x10000u;
    last = now;
  }
  if (type != 0) cd_take();
  RCNT2_MODE = 0;
  return type == CD_INT_COMPLETE ? (high + last) * 8u : 0;
}

void disc_phase(void) {
  RESULT[DEMO_R_DISC_SUM] = DEMO_DISC_SEED;
  if (cd_send(CD_SETMODE, 1, CD_MODE_DOUBLE_SPEED) == CD_INT_ACK) {
    u32 size = 0;
    u32 lba = cd_find_file("DATA.BIN", &size);
    if (lba != 0) {
      RESULT[DEMO_R_DISC_SECTORS] = cd_stream(lba, size / 2048, 1, 0, 0);
      /* Back from the file's end to the volume descriptor: a far seek. */
      RESULT[DEMO_R_SEEK_CYCLES] = timed_seek(16);
    }
  }
  I_STAT = ~0x4u; /* the drive's interrupts were polled, not taken */
}

static u32 cd_read_into(const char* name, u32* dst, u32 max_sectors, u32 direct) {
  u32 size = 0;
  if (cd_send(CD_SETMODE, 1, CD_MODE_DOUBLE_SPEED) != CD_INT_ACK) return 0;
  u32 lba = cd_find_file(name, &size);
  u32 sectors = (size + 2047) / 2048;
  u32 done = lba != 0 && sectors <= max_sectors ? cd_stream(lba, sectors, 0, dst, direct) : 0;
  I_STAT = ~0x4u;
  return done == sectors ? size : 0;
}

u32 cd_read_file(const char* name, u32* dst, u32 max_sectors) { return cd_read_into(name, dst, max_sectors, 0); }

u32 cd_load_file(const char* name, u32* dst, u32 max_sectors) { return cd_read_into(name, dst, max_sectors, 1); }
