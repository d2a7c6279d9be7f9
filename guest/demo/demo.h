/* The BIOS calls of the demo (crt0.S). */
#ifndef VANTREL_GUEST_DEMO_H
#define VANTREL_GUEST_DEMO_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;

void bios_exit(s32 code);
void* bios_memcpy(void* dst, const void* src, s32 len);
void* bios_memset(void* dst, s32 c, s32 len);
void bios_flush_cache(void);
u32 bios_deliver_event(u32 cls, u32 spec);
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void (*handler)(void));
u32 bios_close_event(u32 event);
u32 bios_test_event(u32 event);
u32 bios_enable_event(u32 event);
u32 bios_open_thread(void (*pc)(void), u32 sp_fp, u32 gp);
u32 bios_close_thread(u32 thread);
u32 bios_change_thread(u32 thread);
u32 bios_init_pad(void* buf1, u32 size1, void* buf2, u32 size2);
u32 bios_start_pad(void);
u32 bios_stop_pad(void);
u32 bios_init_card(u32 pad_enable);
u32 bios_start_card(void);
u32 bios_card_write(u32 port, u32 sector, void* buf);
u32 bios_card_read(u32 port, u32 sector, void* buf);
u32 enter_critical_section(void);
void disc_phase(void); /* cd.c */
/* Reads the root directory's file `name` (e.g. "MOVIE.BIN") whole into dst;
   its size in bytes, 0 when it is absent, larger than max_sectors or the
   read failed (cd.c). */
u32 cd_read_file(const char* name, u32* dst, u32 max_sectors);
/* The same with the drive's DMA writing the sectors straight to dst, as a
   game loads code: whole sectors, so dst has room for max_sectors of them. */
u32 cd_load_file(const char* name, u32* dst, u32 max_sectors);
/* The drive (cd.c). cd_command sends a command with its parameters and
   returns its first answer's interrupt type (0: none came), its response
   bytes in resp (up to max; resp may be null), passing over the sector
   reports of a stream still running; cd_answer waits for the next answer
   that is not a sector report (a command's second one); cd_poll takes and returns a pending
   interrupt's type (0: none); cd_setloc sets the position of the next read
   or seek; cd_find_file finds a root-directory file: its first sector and
   size, 0 when absent. */
u32 cd_command(u32 cmd, const u8* params, u32 count, u8* resp, u32 max);
u32 cd_answer(void);
u32 cd_poll(void);
u32 cd_setloc(u32 lba);
u32 cd_find_file(const char* name, u32* size);
/* XA audio in the scene (xa.c): called once per scene frame. */
void xa_scene_frame(u32 frame);
void movie_phase(void); /* movie.c */
u32 movie_replay(void);  /* movie.c */
void ws_scene(void);     /* ws_scene.c */
void overlay_phase(void); /* overlay.c */
void sound_phase(void); /* sound.c */
void exit_critical_section(void);
/* The demo's text (text.c): printed before the scene, shown in each scene
   frame after it is drawn. */
void text_phase(void);
void text_scene_frame(u32 frame, u32 y0);

/* Pads and card (pad_card.c): the input's hold on the scene's cube. */
typedef struct {
  u32 yaw, pitch; /* 256 steps a turn */
  s32 shift;
} DemoInput;
void pads_start(void);
void pads_stop(void);
/* Reads both pads into `in` and saves to the card when asked (or when the
   frame comes). */
void pads_frame(u32 frame, DemoInput* in);

#define EV_CLASS_VBLANK 0xF2000003u
#define EV_SPEC_INTERRUPTED 0x0002u
#define EV_MODE_CALL 0x1000u
#define EV_MODE_MARK 0x2000u
#define MAIN_THREAD 0xFF000000u
#define I_MASK (*(volatile u32*)0x1F801074)
#define IRQ_VBLANK 0x01u
#define IRQ_RCNT2 0x40u

/* Root counter 2 */
#define EV_CLASS_RCNT2 0xF2000002u
#define RCNT2_MODE (*(volatile u32*)0x1F801124)
#define RCNT2_TARGET (*(volatile u32*)0x1F801128)
#define RCNT_RESET_ON_TARGET 0x0008u
#define RCNT_IRQ_ON_TARGET 0x0010u
#define RCNT_IRQ_REPEAT 0x0040u
#define RCNT2_CLOCK_DIV8 0x0200u

#endif
