/* XA audio in the scene: SOUND.XA, XA-ADPCM sectors of several channels
   interleaved one sector each in turn, streamed through the drive in real
   time. The drive plays the filter's channel itself through the SPU's CD
   input and passes over the others; none of them reaches the CPU as data.
   The demo starts the stream at DEMO_XA_START_FRAME, counts any sector that
   does come as data, and at DEMO_XA_STOP_FRAME asks where the drive is and
   what the last sector's subheader said, then stops it. Every wait is
   bounded: without a disc or the file the scene goes on without sound. */
#include "demo.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define SPU_REG(a) (*(volatile unsigned short*)(a))
#define SPU_CONTROL 0x1F801DAAu
#define SPU_CD_VOL_L 0x1F801DB0u
#define SPU_CD_VOL_R 0x1F801DB2u
#define SPU_CONTROL_ON 0xC000u
#define SPU_CONTROL_CD_AUDIO 0x0001u
#define SPU_CD_VOLUME 0x7FFFu
#define I_STAT (*(volatile u32*)0x1F801070)
#define IRQ_CDROM 0x04u

#define CD_INT_DATA 1u
#define CD_INT_ACK 3u
#define CD_DEMUTE 0x0Cu
#define CD_SETFILTER 0x0Du
#define CD_SETMODE 0x0Eu
#define CD_GETLOCL 0x10u
#define CD_PAUSE 0x09u
#define CD_READS 0x1Bu
#define CD_MODE_DOUBLE_SPEED 0x80u
#define CD_MODE_XA_ADPCM 0x40u
#define CD_MODE_XA_FILTER 0x08u

static u32 s_lba;

static u32 from_bcd(u8 v) { return (v >> 4) * 10u + (v & 15u); }

static void xa_start(void) {
  u32 size = 0;
  u8 filter[2] = {DEMO_XA_FILE, DEMO_XA_CHANNEL};
  u8 mode = CD_MODE_DOUBLE_SPEED | CD_MODE_XA_ADPCM | CD_MODE_XA_FILTER;
  u8 plain = CD_MODE_DOUBLE_SPEED;
  if (cd_command(CD_SETMODE, &plain, 1, 0, 0) != CD_INT_ACK) return;
  s_lba = cd_find_file("SOUND.XA", &size);
  if (s_lba == 0) return;
  SPU_REG(SPU_CD_VOL_L) = SPU_CD_VOLUME;
  SPU_REG(SPU_CD_VOL_R) = SPU_CD_VOLUME;
  SPU_REG(SPU_CONTROL) = SPU_CONTROL_ON | SPU_CONTROL_CD_AUDIO;
  if (cd_command(CD_SETFILTER, filter, 2, 0, 0) != CD_INT_ACK || cd_command(CD_SETMODE, &mode, 1, 0, 0) != CD_INT_ACK ||
      cd_command(CD_DEMUTE, 0, 0, 0, 0) != CD_INT_ACK || cd_setloc(s_lba) != CD_INT_ACK ||
      cd_command(CD_READS, 0, 0, 0, 0) != CD_INT_ACK) {
    s_lba = 0;
    return;
  }
  RESULT[DEMO_R_XA_LBA] = s_lba;
}

static void xa_stop(void) {
  u8 loc[8];
  if (cd_command(CD_GETLOCL, 0, 0, loc, sizeof loc) == CD_INT_ACK) {
    u32 lba = from_bcd(loc[0]) * 4500u + from_bcd(loc[1]) * 75u + from_bcd(loc[2]) - 150u;
    RESULT[DEMO_R_XA_SECTORS] = lba - s_lba + 1;
    RESULT[DEMO_R_XA_SUBHEADER] = (u32)loc[4] | (u32)loc[5] << 8 | (u32)loc[6] << 16 | (u32)loc[7] << 24;
  }
  /* Pause answers twice: at once, and when the drive has stopped. */
  if (cd_command(CD_PAUSE, 0, 0, 0, 0) == CD_INT_ACK) cd_answer();
  u8 plain = CD_MODE_DOUBLE_SPEED;
  cd_command(CD_SETMODE, &plain, 1, 0, 0);
  SPU_REG(SPU_CONTROL) = SPU_CONTROL_ON;
  I_STAT = ~IRQ_CDROM; /* polled, not taken */
  s_lba = 0;
}

void xa_scene_frame(u32 frame) {
  if (frame == DEMO_XA_START_FRAME) xa_start();
  if (s_lba == 0) return;
  if (cd_poll() == CD_INT_DATA) RESULT[DEMO_R_XA_DATA] = RESULT[DEMO_R_XA_DATA] + 1;
  if (frame == DEMO_XA_STOP_FRAME) xa_stop();
}
