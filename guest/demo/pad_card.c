/* The demo's pads and memory card, through the BIOS's services: both pad
   buffers, which the BIOS fills on each vertical blank, read once a frame
   into the cube's turn and shift; and one save block written to card 1 and
   read back, when pad 1 presses Cross or, without that, at a fixed frame. */
#include "demo.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define CARD1_PORT 0x00
#define CARD_SECTOR_BYTES 128
#define EV_CLASS_CARD 0xF4000001u
#define EV_SPEC_IOE 0x0004u
#define EV_SPEC_NO_CARD 0x2000u
#define EV_SPEC_ERROR 0x8000u
#define PAD_OK 0x00
#define STICK_CENTRE 128
#define ANALOG_TYPE 0x70u /* ID high digit 7 */

static u8 s_pad[2][DEMO_PAD_BUF_BYTES];
static u32 s_saved;
static u8 s_block[CARD_SECTOR_BYTES];
static u8 s_back[CARD_SECTOR_BYTES];

void pads_start(void) {
  RESULT[DEMO_R_SAVE_FRAME] = DEMO_NO_FRAME;
  bios_init_pad(s_pad[0], DEMO_PAD_BUF_BYTES, s_pad[1], DEMO_PAD_BUF_BYTES);
  bios_start_pad();
  bios_init_card(1);
  bios_start_card();
}

void pads_stop(void) { bios_stop_pad(); }

static u32 block_sum(const u8* b) {
  u32 sum = DEMO_SAVE_SEED;
  for (u32 i = 0; i < CARD_SECTOR_BYTES; i += 4)
    sum = DEMO_SAVE_STEP(sum, b[i] | (u32)b[i + 1] << 8 | (u32)b[i + 2] << 16 | (u32)b[i + 3] << 24);
  return sum;
}

static void put_word(u8* b, u32 at, u32 w) {
  for (u32 k = 0; k < 4; ++k) b[at + k] = (u8)(w >> (8 * k));
}

/* The spec of the card event that came (0 when none did): the BIOS delivers
   it before the call returns. */
static u32 card_call(u32 write, void* buf) {
  u32 specs[3];
  specs[0] = EV_SPEC_IOE;
  specs[1] = EV_SPEC_NO_CARD;
  specs[2] = EV_SPEC_ERROR;
  u32 ev[3];
  enter_critical_section();
  for (u32 i = 0; i < 3; ++i) {
    ev[i] = bios_open_event(EV_CLASS_CARD, specs[i], EV_MODE_MARK, 0);
    bios_enable_event(ev[i]);
  }
  exit_critical_section();
  u32 started = write ? bios_card_write(CARD1_PORT, DEMO_SAVE_SECTOR, buf)
                      : bios_card_read(CARD1_PORT, DEMO_SAVE_SECTOR, buf);
  u32 seen = 0;
  for (u32 i = 0; i < 3; ++i)
    if (started && !seen && bios_test_event(ev[i])) seen = specs[i];
  enter_critical_section();
  for (u32 i = 0; i < 3; ++i) bios_close_event(ev[i]);
  exit_critical_section();
  return seen;
}

static void save(u32 frame, const DemoInput* in, u32 buttons) {
  put_word(s_block, 0, DEMO_SAVE_MAGIC);
  put_word(s_block, 4, frame);
  put_word(s_block, 8, buttons);
  put_word(s_block, 12, in->yaw | in->pitch << 16);
  put_word(s_block, 16, (u32)in->shift);
  for (u32 i = 20; i < CARD_SECTOR_BYTES; ++i) s_block[i] = (u8)(i * 7 + frame);
  RESULT[DEMO_R_SAVE_FRAME] = frame;
  RESULT[DEMO_R_SAVE_SUM] = block_sum(s_block);
  u32 written = card_call(1, s_block);
  for (u32 i = 0; i < CARD_SECTOR_BYTES; ++i) s_back[i] = 0;
  u32 read = card_call(0, s_back);
  RESULT[DEMO_R_LOAD_SUM] = block_sum(s_back);
  RESULT[DEMO_R_CARD_EVENTS] = written | read << 16;
}

/* One pad's buffer: its active-low buttons (FFFFh when no pad answered), and
   its left stick's X when it is analog. */
static u32 pad_buttons(u32 slot, s32* stick_x) {
  const volatile u8* b = s_pad[slot];
  *stick_x = STICK_CENTRE;
  RESULT[DEMO_R_PAD1 + slot] = (u32)b[0] << 24 | (u32)b[1] << 16 | b[2] | (u32)b[3] << 8;
  if (b[0] != PAD_OK) return 0xFFFF;
  if ((b[1] & 0xF0u) == ANALOG_TYPE) *stick_x = b[6];
  return b[2] | (u32)b[3] << 8;
}

void pads_frame(u32 frame, DemoInput* in) {
  u32 pad1 = 0;
  for (u32 slot = 0; slot < 2; ++slot) {
    s32 x;
    u32 held = ~pad_buttons(slot, &x) & 0xFFFF;
    if (slot == 0) pad1 = held;
    RESULT[DEMO_R_PAD_PRESSED] |= held << (16 * slot);
    if (held & DEMO_BTN_LEFT) in->yaw -= DEMO_TURN_STEP;
    if (held & DEMO_BTN_RIGHT) in->yaw += DEMO_TURN_STEP;
    if (held & DEMO_BTN_UP) in->pitch -= DEMO_TURN_STEP;
    if (held & DEMO_BTN_DOWN) in->pitch += DEMO_TURN_STEP;
    in->yaw &= 255;
    in->pitch &= 255;
    s32 shift = in->shift + (x - STICK_CENTRE) / DEMO_SHIFT_DIV;
    in->shift = shift > DEMO_SHIFT_LIMIT ? DEMO_SHIFT_LIMIT : shift < -DEMO_SHIFT_LIMIT ? -DEMO_SHIFT_LIMIT : shift;
  }
  RESULT[DEMO_R_CUBE_TURN] = in->yaw | in->pitch << 16;
  RESULT[DEMO_R_CUBE_SHIFT] = (u32)in->shift;
  if (!s_saved && ((pad1 & DEMO_BTN_CROSS) || frame == DEMO_SAVE_FRAME)) {
    s_saved = 1;
    save(frame, in, pad1);
  }
}
