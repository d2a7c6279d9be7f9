/* The kernel's pad and card services on the serial port (JOY_* registers):
   the two pad buffers a game registers, filled on each vertical blank, and
   single card sectors read and written with their completion events.

   A byte goes as the console's port wants it: written while the device is
   selected with the /ACK interrupt enabled, then the transfer's end awaited
   (a byte in the receive FIFO), then the device's acknowledge. The /ACK
   pulse is too short to be seen as a level by a polling loop; the port
   latches it as its interrupt request (JOY_STAT bit 9, IRQ 7), which is
   taken and cleared at I_STAT and through JOY_CTRL bit 4 before the next
   byte.

   Every wait on the port is bounded: a slot without a pad or a card ends its
   exchange after a fixed number of status polls, never hangs the machine.
   Card transfers run to their end inside the call and deliver their event
   before it returns, so a game that waits for the event finds it delivered;
   while one runs, the blank's pad poll leaves the port (and the buffers)
   alone. */
#include "bios.h"

#define JOY_DATA (*(volatile u8*)IO_JOY_DATA)
#define JOY_STAT (*(volatile u32*)IO_JOY_STAT)
#define JOY_MODE (*(volatile u16*)IO_JOY_MODE)
#define JOY_CTRL (*(volatile u16*)IO_JOY_CTRL)
#define JOY_BAUD (*(volatile u16*)IO_JOY_BAUD)

#define STAT_RX 0x0002u
#define STAT_IRQ 0x0200u
#define CTRL_SELECT 0x1003u /* TX enable, /CS and the /ACK interrupt */
#define CTRL_ACK 0x0010u
#define CTRL_PORT2 0x2000u
#define MODE_8BIT_X1 0x000Du
#define BAUD_250K 0x0088u
#define I_STAT_SIO 0x0080u
/* Status polls for a byte's transfer to end: a card's byte takes some 1100
   cycles on the wire, a pad's less. */
#define BYTE_POLLS 3000
/* Status polls for the acknowledge after the transfer: a device pulls /ACK
   within about 1300 cycles of the byte (a poll costs at least four), and
   none in this many polls (well past the console's 100 us) is no device or
   the packet's end. */
#define ACK_POLLS 1500
/* Idle loops after selecting a device before its first byte, and after an
   acknowledge before the next byte: the device needs the time to see /CS,
   and to release /ACK. */
#define SELECT_PAUSE 64
#define ACK_PAUSE 16

#define PAD_ADDRESS 0x01u
#define PAD_READ 0x42u
#define PAD_ID_HIGH 0x5Au
#define PAD_BUF_HEADER 2 /* status byte, ID byte */
#define CARD_ADDRESS 0x81u
#define CARD_READ 0x52u  /* 'R' */
#define CARD_WRITE 0x57u /* 'W' */
#define CARD_GOOD 0x47u  /* 'G' */
#define CARD_SECTORS 0x400u
#define CARD_SECTOR_BYTES 128

#define CARD_OK 0
#define CARD_ABSENT 1
#define CARD_FAILED 2

static inline KERNEL_CODE void port_setup(void) {
  JOY_MODE = MODE_8BIT_X1;
  JOY_BAUD = BAUD_250K;
}

/* A short wait that the compiler keeps. */
static inline KERNEL_CODE void port_pause(u32 loops) {
  for (u32 i = 0; i < loops; ++i) __asm__ volatile("nop");
}

/* Selects the device of `ctrl` with no acknowledge left over from before. */
static KERNEL_CODE void port_select(u32 ctrl) {
  IO_WORD(IO_I_STAT) = ~I_STAT_SIO;
  JOY_CTRL = (u16)(ctrl | CTRL_ACK);
  port_pause(SELECT_PAUSE);
}

/* Sends one byte with the selection `ctrl` and returns the byte received (FFh
   when none came). *acked tells whether the device acknowledged it; with
   want_ack clear (the last byte of a packet, which no device acknowledges)
   only the received byte is awaited. */
static KERNEL_CODE u32 exchange(u32 ctrl, u32 tx, u32 want_ack, u32* acked) {
  JOY_DATA = (u8)tx;
  u32 i = 0;
  while (!(JOY_STAT & STAT_RX) && i < BYTE_POLLS) ++i;
  u32 rx = (JOY_STAT & STAT_RX) ? JOY_DATA : 0xFFu;
  u32 ack = 0;
  if (want_ack) {
    for (i = 0; i < ACK_POLLS && !ack; ++i) ack = (JOY_STAT & STAT_IRQ) != 0;
  }
  if (ack) {
    /* The controller's flag first, then the port's latch. */
    IO_WORD(IO_I_STAT) = ~I_STAT_SIO;
    JOY_CTRL = (u16)(ctrl | CTRL_ACK);
    port_pause(ACK_PAUSE);
  }
  *acked = ack;
  return rx;
}

/* ---- Pads (B0 12h-14h) */

/* Registers the two buffers; each reads "no pad" until the first blank fills
   it. */
u32 KERNEL_CODE k_init_pad(u32 buf1, u32 size1, u32 buf2, u32 size2) {
  KWORD(KV_PAD_BUF) = buf1;
  KWORD(KV_PAD_BUF + 4) = buf2;
  KWORD(KV_PAD_SIZE) = size1;
  KWORD(KV_PAD_SIZE + 4) = size2;
  if (buf1 != 0 && size1 != 0) *(volatile u8*)buf1 = 0xFF;
  if (buf2 != 0 && size2 != 0) *(volatile u8*)buf2 = 0xFF;
  port_setup();
  return 1;
}

/* The pads are read on each blank from now on, which needs the blank's
   interrupt. */
u32 KERNEL_CODE k_start_pad(void) {
  KWORD(KV_PAD_RUNNING) = 1;
  IO_WORD(IO_I_MASK) |= 1;
  return 1;
}

u32 KERNEL_CODE k_stop_pad(void) {
  KWORD(KV_PAD_RUNNING) = 0;
  return 1;
}

/* One pad's packet into its buffer: [0] 00h and the ID at [1], then the
   reply bytes as far as the buffer holds them; [0] FFh when no pad answered. */
static KERNEL_CODE void pad_read(u32 slot) {
  volatile u8* buf = (volatile u8*)KWORD(KV_PAD_BUF + 4 * slot);
  u32 size = KWORD(KV_PAD_SIZE + 4 * slot);
  if (buf == 0 || size < PAD_BUF_HEADER) return;
  u32 ctrl = CTRL_SELECT | (slot ? CTRL_PORT2 : 0);
  u32 acked = 0;
  port_select(ctrl);
  exchange(ctrl, PAD_ADDRESS, 1, &acked);
  u32 id = acked ? exchange(ctrl, PAD_READ, 1, &acked) : 0xFFu;
  u32 high = acked ? exchange(ctrl, 0, 1, &acked) : 0xFFu;
  if (id == 0xFFu || high != PAD_ID_HIGH || !acked) {
    JOY_CTRL = 0;
    buf[0] = 0xFF;
    return;
  }
  /* The ID's low digit counts halfwords; 0 stands for 16. */
  u32 count = (id & 0xFu) ? (id & 0xFu) * 2 : 32;
  for (u32 i = 0; i < count && acked; ++i) {
    u32 b = exchange(ctrl, 0, i + 1 < count, &acked);
    if (PAD_BUF_HEADER + i < size) buf[PAD_BUF_HEADER + i] = (u8)b;
  }
  JOY_CTRL = 0;
  buf[1] = (u8)id;
  buf[0] = 0;
}

/* Called by the interrupt work on each vertical blank. */
void KERNEL_CODE k_pad_vblank(void) {
  if (!KWORD(KV_PAD_RUNNING) || KWORD(KV_SIO_BUSY)) return;
  pad_read(0);
  pad_read(1);
}

/* ---- Cards (B0 4Ah-4Ch, 4Eh, 4Fh) */

u32 KERNEL_CODE k_init_card(u32 pad_enable) {
  (void)pad_enable;
  port_setup();
  return 1;
}

u32 KERNEL_CODE k_start_card(void) { return 1; }
u32 KERNEL_CODE k_stop_card(void) { return 1; }

/* Selects the card and sends the address and the command: CARD_OK when a
   card took all of it, CARD_ABSENT when nothing answered the address. */
static KERNEL_CODE u32 card_begin(u32 ctrl, u32 command) {
  u32 acked = 0;
  port_select(ctrl);
  exchange(ctrl, CARD_ADDRESS, 1, &acked);
  if (!acked) return CARD_ABSENT;
  exchange(ctrl, command, 1, &acked);
  u32 a = acked ? exchange(ctrl, 0, 1, &acked) : 0;
  u32 b = acked ? exchange(ctrl, 0, 1, &acked) : 0;
  return acked && a == 0x5Au && b == 0x5Du ? CARD_OK : CARD_FAILED;
}

static KERNEL_CODE u32 card_transfer_read(u32 ctrl, u32 sector, volatile u8* buf) {
  u32 acked = 0;
  exchange(ctrl, sector >> 8, 1, &acked);
  if (acked) exchange(ctrl, sector & 0xFF, 1, &acked);
  if (acked) exchange(ctrl, 0, 1, &acked); /* 5Ch */
  if (acked) exchange(ctrl, 0, 1, &acked); /* 5Dh */
  u32 msb = acked ? exchange(ctrl, 0, 1, &acked) : 0xFFu;
  u32 lsb = acked ? exchange(ctrl, 0, 1, &acked) : 0xFFu;
  if (!acked || msb != (sector >> 8) || lsb != (sector & 0xFF)) return CARD_FAILED;
  u32 sum = msb ^ lsb;
  for (u32 i = 0; i < CARD_SECTOR_BYTES && acked; ++i) {
    u32 b = exchange(ctrl, 0, 1, &acked);
    buf[i] = (u8)b;
    sum ^= b;
  }
  u32 check = acked ? exchange(ctrl, 0, 1, &acked) : 0;
  if (!acked) return CARD_FAILED;
  u32 end = exchange(ctrl, 0, 0, &acked);
  return check == (sum & 0xFF) && end == CARD_GOOD ? CARD_OK : CARD_FAILED;
}

static KERNEL_CODE u32 card_transfer_write(u32 ctrl, u32 sector, volatile const u8* buf) {
  u32 acked = 0;
  u32 sum = (sector >> 8) ^ (sector & 0xFF);
  exchange(ctrl, sector >> 8, 1, &acked);
  if (acked) exchange(ctrl, sector & 0xFF, 1, &acked);
  for (u32 i = 0; i < CARD_SECTOR_BYTES && acked; ++i) {
    exchange(ctrl, buf[i], 1, &acked);
    sum ^= buf[i];
  }
  if (acked) exchange(ctrl, sum & 0xFF, 1, &acked);
  if (acked) exchange(ctrl, 0, 1, &acked); /* 5Ch */
  if (acked) exchange(ctrl, 0, 1, &acked); /* 5Dh */
  if (!acked) return CARD_FAILED;
  return exchange(ctrl, 0, 0, &acked) == CARD_GOOD ? CARD_OK : CARD_FAILED;
}

/* Delivers the outcome as the card's low- and high-level events. */
static KERNEL_CODE void card_finish(u32 outcome) {
  u32 spec = outcome == CARD_OK ? EV_SPEC_IOE : outcome == CARD_ABSENT ? EV_SPEC_NEW_DEVICE : EV_SPEC_ERROR;
  k_deliver_event(EV_CLASS_CARD_LOW, spec);
  k_deliver_event(EV_CLASS_CARD, spec);
}

/* One sector to or from the card of `port` (00h slot 1, 10h slot 2): 1 when
   the transfer ran (its event tells how it ended), 0 for a bad port, sector
   or buffer. */
static KERNEL_CODE u32 card_sector(u32 port, u32 sector, u32 buf, u32 write) {
  if ((port != 0x00 && port != 0x10) || sector >= CARD_SECTORS || buf == 0) return 0;
  KWORD(KV_SIO_BUSY) = 1;
  port_setup();
  u32 ctrl = CTRL_SELECT | (port ? CTRL_PORT2 : 0);
  u32 outcome = card_begin(ctrl, write ? CARD_WRITE : CARD_READ);
  if (outcome == CARD_OK) {
    outcome = write ? card_transfer_write(ctrl, sector, (volatile const u8*)buf)
                    : card_transfer_read(ctrl, sector, (volatile u8*)buf);
  }
  JOY_CTRL = 0;
  KWORD(KV_SIO_BUSY) = 0;
  card_finish(outcome);
  return 1;
}

u32 KERNEL_CODE k_card_write(u32 port, u32 sector, u32 buf) { return card_sector(port, sector, buf, 1); }
u32 KERNEL_CODE k_card_read(u32 port, u32 sector, u32 buf) { return card_sector(port, sector, buf, 0); }
