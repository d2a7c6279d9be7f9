/* Vantrel firmware: booting the game from the disc, as the console does.

   The drive is driven by polling its interrupt flag (the kernel has no CD
   services): reset of the interrupt state, Init, GetStat, GetID, double-speed
   data mode; then the primary volume descriptor (sector 16) gives the root
   directory, the root gives SYSTEM.CNF, its BOOT line names the executable,
   whose header and text are read from the disc to their load address.

   A drive is slow to come up after power-on: its motor spins up for a while
   after Init, and its first reads may fail. The boot waits for it as the
   console's does: after Init, GetStat is polled once a vertical blank until
   the motor runs with no error, for a few seconds at most; a command or a
   read that fails is tried again a few times, a few blanks apart. Only then
   does the caller fall back to the executable in the ROM image, with the
   drive left spinning for the game's own reads.

   Every wait is bounded: a lid that stays open (no disc) ends the wait at
   once, a drive that never gets ready runs the time out, and one that does
   not answer at all runs each answer's wait out. Nothing here uses .rodata:
   names are compared as words built from character constants. */
#include "bios.h"

#define CD_INDEX 0x1F801800u
#define CD_PORT1 0x1F801801u /* bank 0 write: command; read: response */
#define CD_PORT2 0x1F801802u /* bank 0 write: parameter; bank 1 write: interrupt enable; read: data */
#define CD_PORT3 0x1F801803u /* bank 0 write: request; bank 1 write: acknowledge; bank 1 read: flags */
#define IO_BYTE(a) (*(volatile u8*)(a))

#define CD_STATUS_RESPONSE 0x20u /* response FIFO not empty */
#define CD_STATUS_DATA 0x40u     /* data FIFO not empty */
#define CD_REQUEST_DATA 0x80u
#define CD_ACK_ALL 0x1Fu
#define CD_ACK_PARAMS 0x40u

#define CD_INT_DATA 1
#define CD_INT_COMPLETE 2
#define CD_INT_ACK 3
#define CD_INT_ERROR 5

#define CD_GETSTAT 0x01
#define CD_SETLOC 0x02
#define CD_READN 0x06
#define CD_MOTOR_ON 0x07
#define CD_PAUSE 0x09
#define CD_INIT 0x0A
#define CD_DEMUTE 0x0C
#define CD_SETMODE 0x0E
#define CD_GETID 0x1A
#define CD_MODE_DOUBLE_SPEED 0x80u

#define CD_STAT_ERROR 0x01u
#define CD_STAT_MOTOR 0x02u
#define CD_STAT_SHELL_OPEN 0x10u

/* The waits for a drive coming up, in vertical blanks: about five seconds for
   the motor, and a tenth of a second between the tries of a command or a
   read. */
#define CD_READY_BLANKS 300u
#define CD_RETRY_BLANKS 6u
#define CD_TRIES 4u
#define I_STAT_VBLANK 0x1u
/* Polls of I_STAT for one blank: some four times a frame's cycles, so a
   blank that never comes still ends the wait. */
#define BLANK_POLLS 0x80000u

/* Polls of the flag register before a wait gives up. A poll costs a few
   cycles, so this covers the slowest answer (Pause from far out, some 2.3
   million cycles at single speed) many times over, and still ends within a
   couple of emulated seconds when nothing answers. */
#define CD_WAIT_POLLS 0x800000u
#define CD_SECTOR 2048u
#define CD_PREGAP 150u
#define CD_PVD_LBA 16u
#define CD_MAX_DIR_SECTORS 16u
#define CD_NAME_MAX 32u
#define RAM_USER_START 0x10000u
#define RAM_END 0x200000u

static ROM_CODE void cd_bank(u32 bank) { IO_BYTE(CD_INDEX) = (u8)bank; }

/* The pending interrupt type, 0 when the wait ran out. */
static ROM_CODE u32 cd_wait(void) {
  cd_bank(1);
  for (u32 i = 0; i < CD_WAIT_POLLS; ++i) {
    u32 type = IO_BYTE(CD_PORT3) & 7u;
    if (type != 0) return type;
  }
  return 0;
}

static ROM_CODE void cd_ack(void) {
  cd_bank(1);
  IO_BYTE(CD_PORT3) = CD_ACK_ALL;
}

/* The first byte of the response (the status); the rest is drained. */
static ROM_CODE u32 cd_status_byte(void) {
  u32 first = 0, n = 0;
  while ((IO_BYTE(CD_INDEX) & CD_STATUS_RESPONSE) && n < 16) {
    u32 b = IO_BYTE(CD_PORT1);
    if (n == 0) first = b;
    ++n;
  }
  return first;
}

/* Waits for an answer other than a sector report (those of a stream still
   running are taken and dropped) and acknowledges it; returns its type and
   its status byte into *stat. */
static ROM_CODE u32 cd_answer_stat(u32* stat) {
  for (;;) {
    u32 type = cd_wait();
    if (type == 0) return 0;
    *stat = cd_status_byte();
    cd_ack();
    if (type != CD_INT_DATA) return type;
  }
}

static ROM_CODE u32 cd_answer(void) {
  u32 stat = 0;
  return cd_answer_stat(&stat);
}

/* Sends a command with up to three parameters; returns the first answer and
   its status byte. */
static ROM_CODE u32 cd_command_stat(u32 cmd, u32 count, u32 p0, u32 p1, u32 p2, u32* stat) {
  cd_bank(0);
  if (count > 0) IO_BYTE(CD_PORT2) = (u8)p0;
  if (count > 1) IO_BYTE(CD_PORT2) = (u8)p1;
  if (count > 2) IO_BYTE(CD_PORT2) = (u8)p2;
  IO_BYTE(CD_PORT1) = (u8)cmd;
  return cd_answer_stat(stat);
}

static ROM_CODE u32 cd_command(u32 cmd, u32 count, u32 p0, u32 p1, u32 p2) {
  u32 stat = 0;
  return cd_command_stat(cmd, count, p0, p1, p2, &stat);
}

/* A command with a second answer: 1 when both came as they should. */
static ROM_CODE int cd_command_complete(u32 cmd) {
  if (cd_command(cmd, 0, 0, 0, 0) != CD_INT_ACK) return 0;
  return cd_answer() == CD_INT_COMPLETE;
}

/* Waits `blanks` vertical blanks, seen as the controller's flag (it is set
   whatever the mask; nothing handles it this early). */
static ROM_CODE void cd_pause(u32 blanks) {
  for (u32 b = 0; b < blanks; ++b) {
    IO_WORD(IO_I_STAT) = ~I_STAT_VBLANK;
    for (u32 i = 0; i < BLANK_POLLS && !(IO_WORD(IO_I_STAT) & I_STAT_VBLANK); ++i) {
    }
  }
  IO_WORD(IO_I_STAT) = ~I_STAT_VBLANK;
}

/* A command answered with an acknowledge, tried again a few times. */
static ROM_CODE int cd_command_retry(u32 cmd, u32 count, u32 p0) {
  for (u32 t = 0; t < CD_TRIES; ++t) {
    if (t > 0) cd_pause(CD_RETRY_BLANKS);
    if (cd_command(cmd, count, p0, 0, 0) == CD_INT_ACK) return 1;
  }
  return 0;
}

/* A command with a second answer, tried again a few times. */
static ROM_CODE int cd_command_complete_retry(u32 cmd) {
  for (u32 t = 0; t < CD_TRIES; ++t) {
    if (t > 0) cd_pause(CD_RETRY_BLANKS);
    if (cd_command_complete(cmd)) return 1;
  }
  return 0;
}

static ROM_CODE u32 cd_bcd(u32 v) { return (v / 10) << 4 | (v % 10); }

/* Reads `bytes` from the sectors starting at `lba` into dst (the unused tail
   of the last sector is left in the drive). 1 on success. */
static ROM_CODE int cd_read(u32 lba, u8* dst, u32 bytes) {
  u32 pos = lba + CD_PREGAP;
  u32 ok = 1;
  if (cd_command(CD_SETLOC, 3, cd_bcd(pos / 4500), cd_bcd(pos / 75 % 60), cd_bcd(pos % 75)) != CD_INT_ACK)
    return 0;
  if (cd_command(CD_READN, 0, 0, 0, 0) != CD_INT_ACK) return 0;
  while (bytes > 0) {
    u32 type = cd_wait();
    if (type != CD_INT_DATA) {
      /* A failed read ends the stream with an error answer: take it. */
      if (type != 0) {
        cd_status_byte();
        cd_ack();
      }
      ok = 0;
      break;
    }
    cd_status_byte();
    u32 n = bytes < CD_SECTOR ? bytes : CD_SECTOR;
    cd_bank(0);
    IO_BYTE(CD_PORT3) = CD_REQUEST_DATA;
    for (u32 i = 0; i < n; ++i) dst[i] = IO_BYTE(CD_PORT2);
    IO_BYTE(CD_PORT3) = 0;
    cd_ack();
    dst += n;
    bytes -= n;
  }
  /* Stop the stream either way; an error answer was already taken above. */
  if (cd_command(CD_PAUSE, 0, 0, 0, 0) == CD_INT_ACK) cd_answer();
  return (int)ok;
}

/* cd_read, tried again a few times. */
static ROM_CODE int cd_read_retry(u32 lba, u8* dst, u32 bytes) {
  for (u32 t = 0; t < CD_TRIES; ++t) {
    if (t > 0) cd_pause(CD_RETRY_BLANKS);
    if (cd_read(lba, dst, bytes)) return 1;
  }
  return 0;
}

static ROM_CODE u32 le32(const volatile u8* p) {
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static ROM_CODE u32 upper(u32 c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

/* Looks `name` (len bytes, no version) up in a directory; 1 with its extent
   and size when found. The directory is read a sector at a time into the
   kernel's sector buffer. */
static ROM_CODE int cd_find(u32 dir_lba, u32 dir_size, const u8* name, u32 len, u32* lba, u32* size) {
  volatile u8* buf = (volatile u8*)KPTR(K_CD_SECTOR_BUF);
  u32 sectors = (dir_size + CD_SECTOR - 1) / CD_SECTOR;
  if (sectors > CD_MAX_DIR_SECTORS) sectors = CD_MAX_DIR_SECTORS;
  for (u32 s = 0; s < sectors; ++s) {
    if (!cd_read_retry(dir_lba + s, (u8*)buf, CD_SECTOR)) return 0;
    u32 at = 0;
    while (at + 33 < CD_SECTOR) {
      u32 rec = buf[at];
      if (rec < 34 || at + rec > CD_SECTOR) break; /* zero: padding to the next sector */
      u32 id_len = buf[at + 32];
      if (id_len > rec - 33) id_len = rec - 33;
      u32 n = 0;
      while (n < id_len && buf[at + 33 + n] != ';') ++n;
      if (n == len) {
        u32 k = 0;
        while (k < len && upper(buf[at + 33 + k]) == upper(name[k])) ++k;
        if (k == len) {
          *lba = le32(buf + at + 2);
          *size = le32(buf + at + 10);
          return 1;
        }
      }
      at += rec;
    }
  }
  return 0;
}

/* The file name of SYSTEM.CNF's BOOT line ("BOOT = cdrom:\NAME.EXT;1") into
   name; its length, 0 when there is no usable line. Only files in the root
   are named: a path with a folder gives 0. */
static ROM_CODE u32 cd_boot_name(const volatile u8* text, u32 size, u8* name) {
  u32 i = 0;
  while (i + 4 <= size) {
    /* At a line start. */
    while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i + 4 <= size && upper(text[i]) == 'B' && upper(text[i + 1]) == 'O' && upper(text[i + 2]) == 'O' &&
        upper(text[i + 3]) == 'T') {
      u32 j = i + 4;
      while (j < size && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < size && text[j] == '=') {
        ++j;
        while (j < size && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j + 6 <= size && upper(text[j]) == 'C' && upper(text[j + 1]) == 'D' && upper(text[j + 2]) == 'R' &&
            upper(text[j + 3]) == 'O' && upper(text[j + 4]) == 'M' && text[j + 5] == ':') {
          j += 6;
          if (j < size && (text[j] == '\\' || text[j] == '/')) ++j;
          u32 n = 0;
          while (j < size && n < CD_NAME_MAX) {
            u32 c = text[j];
            if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0) break;
            if (c == '\\' || c == '/') return 0;
            name[n++] = (u8)c;
            ++j;
          }
          return n < CD_NAME_MAX ? n : 0;
        }
      }
    }
    while (i < size && text[i] != '\n') ++i;
    ++i;
  }
  return 0;
}

static ROM_CODE int cd_in_user_ram(u32 addr, u32 size) {
  u32 p = addr & 0x1FFFFFFFu;
  return (addr >> 29) != 5 && (addr >> 29) != 7 && p >= RAM_USER_START && p <= RAM_END && size <= RAM_END - p;
}

/* Polls GetStat once a blank until the motor runs with no error: 1 when it
   does within CD_READY_BLANKS. The lid bit latches an opening until the next
   status read, so only a lid seen open by two reads in a row is open now:
   no disc, nothing to wait for. */
static ROM_CODE int cd_wait_ready(void) {
  u32 lid_open = 0;
  for (u32 b = 0; b <= CD_READY_BLANKS; ++b) {
    if (b > 0) cd_pause(1);
    u32 stat = 0;
    if (cd_command_stat(CD_GETSTAT, 0, 0, 0, 0, &stat) != CD_INT_ACK) continue;
    if ((stat & CD_STAT_MOTOR) && !(stat & CD_STAT_ERROR)) return 1;
    if (stat & CD_STAT_SHELL_OPEN) {
      if (lid_open) return 0;
      lid_open = 1;
    } else {
      lid_open = 0;
    }
  }
  return 0;
}

/* The drive answers with a disc in it: reset, Init, the wait for the motor,
   GetID and the data mode. */
static ROM_CODE int cd_disc_ready(void) {
  cd_bank(1);
  IO_BYTE(CD_PORT3) = CD_ACK_ALL | CD_ACK_PARAMS;
  IO_BYTE(CD_PORT2) = CD_ACK_ALL; /* interrupt enable, as the console leaves it */
  if (!cd_command_complete_retry(CD_INIT)) return 0;
  if (!cd_wait_ready()) return 0;
  if (!cd_command_retry(CD_DEMUTE, 0, 0)) return 0;
  if (!cd_command_complete_retry(CD_GETID)) return 0;
  return cd_command_retry(CD_SETMODE, 1, CD_MODE_DOUBLE_SPEED);
}

/* Before falling back: a disc in a drive whose motor is off gets it started,
   so that the game finds the drive as a console's boot leaves it. */
static ROM_CODE void cd_leave_spinning(void) {
  u32 stat = 0;
  if (cd_command_stat(CD_GETSTAT, 0, 0, 0, 0, &stat) != CD_INT_ACK) return;
  if ((stat & CD_STAT_SHELL_OPEN) || (stat & CD_STAT_MOTOR)) return;
  if (cd_command(CD_MOTOR_ON, 0, 0, 0, 0) == CD_INT_ACK) cd_answer();
}

/* Loads the disc's boot executable: its header into info (0x10-0x4B) and its
   text to its load address. 1 when the game is ready to run. */
ROM_CODE int rom_cd_load_game(volatile u32* info) {
  volatile u8* buf = (volatile u8*)KPTR(K_CD_SECTOR_BUF);
  int ok = cd_disc_ready();
  u32 root_lba = 0, root_size = 0, lba = 0, size = 0, len = 0;
  u8 name[CD_NAME_MAX];
  if (ok) ok = cd_read_retry(CD_PVD_LBA, (u8*)buf, CD_SECTOR);
  if (ok) {
    ok = buf[0] == 1 && buf[1] == 'C' && buf[2] == 'D' && buf[3] == '0' && buf[4] == '0' && buf[5] == '1';
    root_lba = le32(buf + 156 + 2);
    root_size = le32(buf + 156 + 10);
  }
  if (ok) {
    name[0] = 'S', name[1] = 'Y', name[2] = 'S', name[3] = 'T', name[4] = 'E', name[5] = 'M';
    name[6] = '.', name[7] = 'C', name[8] = 'N', name[9] = 'F';
    if (cd_find(root_lba, root_size, name, 10, &lba, &size) && size > 0 &&
        cd_read_retry(lba, (u8*)buf, size < CD_SECTOR ? size : CD_SECTOR)) {
      len = cd_boot_name(buf, size < CD_SECTOR ? size : CD_SECTOR, name);
    } else {
      /* No SYSTEM.CNF: the console's default boot file. */
      name[0] = 'P', name[1] = 'S', name[2] = 'X', name[3] = '.', name[4] = 'E', name[5] = 'X', name[6] = 'E';
      len = 7;
    }
    ok = len > 0 && cd_find(root_lba, root_size, name, len, &lba, &size) && size > 0x800;
  }
  if (ok) ok = cd_read_retry(lba, (u8*)buf, CD_SECTOR);
  if (ok) {
    u32 pc0 = le32(buf + 0x10), t_addr = le32(buf + 0x18), t_size = le32(buf + 0x1C);
    u32 b_addr = le32(buf + 0x28), b_size = le32(buf + 0x2C);
    ok = le32(buf) == 0x582D5350u /* "PS-X" */ && le32(buf + 4) == 0x45584520u /* " EXE" */ && t_size != 0 &&
         (t_size & 3) == 0 && (t_addr & 3) == 0 && t_size <= size - 0x800 && cd_in_user_ram(t_addr, t_size) &&
         (pc0 & 3) == 0 && pc0 - t_addr < t_size && (b_size == 0 || cd_in_user_ram(b_addr, b_size));
    if (ok) {
      for (u32 i = 0; i < 0x3C / 4; ++i) info[i] = le32(buf + 0x10 + 4 * i);
      ok = cd_read_retry(lba + 1, (u8*)t_addr, t_size);
    }
  }
  if (!ok) cd_leave_spinning();
  /* Nothing the drive did is left for the game's interrupt handlers. */
  IO_WORD(IO_I_STAT) = ~0x4u;
  return ok;
}
