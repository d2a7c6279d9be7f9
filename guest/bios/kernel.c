/* The kernel's C part: set-up of low RAM and the control blocks, events,
   threads, the exception body and the interrupt work. It runs from the RAM
   copy of the kernel image and keeps all of its state in kernel RAM at the
   addresses of bios_layout.h, where the runtime reads the same blocks.

   Handles coming from the guest (event and thread descriptors) are checked
   against the table sizes before they index anything: the console's kernel
   does not check them, but a wrong handle must not write outside the
   tables. */
#include "bios.h"

/* ---- Control blocks */

static inline KERNEL_CODE u32 evcb_count(void) { return KWORD(K_EVCB_SIZE) / K_EVCB_BYTES; }
static inline KERNEL_CODE volatile u32* evcb_at(u32 index) {
  return (volatile u32*)(KWORD(K_EVCB_PTR) + index * K_EVCB_BYTES);
}
/* The block of an event descriptor, or 0 for a descriptor outside the table. */
static KERNEL_CODE volatile u32* evcb_of(u32 handle) {
  u32 index = handle & 0xFFFF;
  if (KWORD(K_EVCB_PTR) == 0 || index >= evcb_count()) return 0;
  return evcb_at(index);
}

static inline KERNEL_CODE u32 tcb_count(void) { return KWORD(K_TCB_SIZE) / K_TCB_BYTES; }
static inline KERNEL_CODE volatile u32* tcb_at(u32 index) {
  return (volatile u32*)(KWORD(K_TCB_PTR) + index * K_TCB_BYTES);
}
#define TCB_WORD(t, off) ((t)[(off) / 4])

static inline KERNEL_CODE volatile u32* current_tcb(void) { return (volatile u32*)KWORD(KWORD(K_PCB_PTR)); }

/* 1 when tcb is a block of the array that holds a thread in use: what a
   switch may go to. */
static KERNEL_CODE int tcb_switchable(u32 tcb) {
  u32 off = tcb - KWORD(K_TCB_PTR);
  return off < KWORD(K_TCB_SIZE) && off % K_TCB_BYTES == 0 &&
         TCB_WORD((volatile u32*)tcb, TCB_STATUS) == TCB_IN_USE;
}

/* ---- Set-up */

static KERNEL_CODE void zero_words(u32 phys, u32 bytes) {
  volatile u32* p = KPTR(phys);
  for (u32 i = 0; i < bytes / 4; ++i) p[i] = 0;
}

static KERNEL_CODE void copy_vector(u32 to, u32 from) {
  for (u32 i = 0; i < 4; ++i) KWORD(to + 4 * i) = KWORD(from + 4 * i);
}

/* Low RAM, the table of tables and the control blocks, as the console's
   kernel leaves them: one thread (TCB 0) in use and current, no events, no
   interrupt chains, interrupts masked and SR.BEV cleared so that exceptions
   go to the vector in RAM. */
void KERNEL_CODE kernel_init(void) {
  zero_words(0x8600, 0x100);
  zero_words(K_HEAP_EXCB, 0x500);
  KWORD(KV_SHELL_RESULT) = 0;

  copy_vector(K_EXC_VECTOR, K_EXC_VECTOR_TEMPLATE);
  copy_vector(K_VECTOR_COPY, K_EXC_VECTOR_TEMPLATE);
  copy_vector(K_BREAK_VECTOR, K_TEMPLATE_BREAK);
  copy_vector(K_A0_VECTOR, K_TEMPLATE_A0);
  copy_vector(K_B0_VECTOR, K_TEMPLATE_B0);
  copy_vector(K_C0_VECTOR, K_TEMPLATE_C0);
  KWORD(K_RAM_SIZE_MIB) = 2;

  KWORD(K_EXCB_PTR) = 0x80000000u | K_HEAP_EXCB;
  KWORD(K_EXCB_SIZE) = 4 * 8;
  KWORD(K_PCB_PTR) = 0x80000000u | K_HEAP_PCB;
  KWORD(K_PCB_SIZE) = 4;
  KWORD(K_TCB_PTR) = 0x80000000u | K_HEAP_TCB;
  KWORD(K_TCB_SIZE) = K_TCB_COUNT * K_TCB_BYTES;
  KWORD(K_EVCB_PTR) = 0x80000000u | K_HEAP_EVCB;
  KWORD(K_EVCB_SIZE) = K_EVCB_COUNT * K_EVCB_BYTES;

  for (u32 i = 0; i < K_TCB_COUNT; ++i) TCB_WORD(tcb_at(i), TCB_STATUS) = TCB_FREE;
  volatile u32* main_tcb = tcb_at(0);
  TCB_WORD(main_tcb, TCB_STATUS) = TCB_IN_USE;
  TCB_WORD(main_tcb, TCB_MODE) = TCB_FREE;
  KWORD(K_HEAP_PCB) = (u32)main_tcb;

  /* Default exit after the interrupt chains: ReturnFromException on the
     kernel's exception stack. */
  KWORD(KV_DEFAULT_EXIT_BUF + 0) = K_RETURN_FROM_EXC;
  KWORD(KV_DEFAULT_EXIT_BUF + 4) = K_EXC_STACK_TOP;
  KWORD(KV_DEFAULT_EXIT_BUF + 8) = K_EXC_STACK_TOP;
  KWORD(KV_EXIT_BUF_PTR) = 0x80000000u | KV_DEFAULT_EXIT_BUF;

  /* Root counters 0-2 and the vertical blank acknowledge their own line. */
  for (u32 i = 0; i < 4; ++i) KWORD(KV_RCNT_AUTOACK + 4 * i) = 1;

  IO_WORD(IO_I_MASK) = 0;
  IO_WORD(IO_I_STAT) = 0;
  cop0_set_sr(cop0_get_sr() & ~(SR_BEV | SR_IEC));
}

/* ---- Events (B0 07h-0Dh, 20h) */

u32 KERNEL_CODE k_open_event(u32 cls, u32 spec, u32 mode, u32 func) {
  u32 n = evcb_count();
  for (u32 i = 0; i < n; ++i) {
    volatile u32* ev = evcb_at(i);
    if (ev[EVCB_STATUS / 4] != EV_FREE) continue;
    ev[EVCB_CLASS / 4] = cls;
    ev[EVCB_SPEC / 4] = spec;
    ev[EVCB_MODE / 4] = mode;
    ev[EVCB_FUNC / 4] = func;
    ev[EVCB_STATUS / 4] = EV_DISABLED;
    return EV_HANDLE_BASE | i;
  }
  return 0xFFFFFFFFu;
}

u32 KERNEL_CODE k_close_event(u32 handle) {
  volatile u32* ev = evcb_of(handle);
  if (!ev) return 0;
  ev[EVCB_STATUS / 4] = EV_FREE;
  return 1;
}

u32 KERNEL_CODE k_enable_event(u32 handle) {
  volatile u32* ev = evcb_of(handle);
  if (!ev) return 0;
  if (ev[EVCB_STATUS / 4] != EV_FREE) ev[EVCB_STATUS / 4] = EV_ENABLED;
  return 1;
}

u32 KERNEL_CODE k_disable_event(u32 handle) {
  volatile u32* ev = evcb_of(handle);
  if (!ev) return 0;
  if (ev[EVCB_STATUS / 4] != EV_FREE) ev[EVCB_STATUS / 4] = EV_DISABLED;
  return 1;
}

/* 1 when the event was delivered, which makes it waiting again. */
u32 KERNEL_CODE k_test_event(u32 handle) {
  volatile u32* ev = evcb_of(handle);
  if (!ev || ev[EVCB_STATUS / 4] != EV_DELIVERED) return 0;
  ev[EVCB_STATUS / 4] = EV_ENABLED;
  return 1;
}

/* Waits (interrupts deliver it) while the event is enabled; 0 when it is
   not enabled at all. */
u32 KERNEL_CODE k_wait_event(u32 handle) {
  volatile u32* ev = evcb_of(handle);
  if (!ev) return 0;
  while (ev[EVCB_STATUS / 4] == EV_ENABLED) {
  }
  if (ev[EVCB_STATUS / 4] != EV_DELIVERED) return 0;
  ev[EVCB_STATUS / 4] = EV_ENABLED;
  return 1;
}

/* Every enabled block of this class and spec: mark it delivered, or call its
   handler. The class and spec are kept in locals, so a handler that changes
   a0/a1 does not change the scan. */
u32 KERNEL_CODE k_deliver_event(u32 cls, u32 spec) {
  u32 n = evcb_count();
  for (u32 i = 0; i < n; ++i) {
    volatile u32* ev = evcb_at(i);
    if (ev[EVCB_STATUS / 4] != EV_ENABLED || ev[EVCB_CLASS / 4] != cls || ev[EVCB_SPEC / 4] != spec) continue;
    if (ev[EVCB_MODE / 4] == EV_MODE_MARK) {
      ev[EVCB_STATUS / 4] = EV_DELIVERED;
    } else if (ev[EVCB_MODE / 4] == EV_MODE_CALL && ev[EVCB_FUNC / 4] != 0) {
      ((void (*)(void))ev[EVCB_FUNC / 4])();
    }
  }
  return 0;
}

u32 KERNEL_CODE k_undeliver_event(u32 cls, u32 spec) {
  u32 n = evcb_count();
  for (u32 i = 0; i < n; ++i) {
    volatile u32* ev = evcb_at(i);
    if (ev[EVCB_STATUS / 4] == EV_DELIVERED && ev[EVCB_CLASS / 4] == cls && ev[EVCB_SPEC / 4] == spec &&
        ev[EVCB_MODE / 4] == EV_MODE_MARK)
      ev[EVCB_STATUS / 4] = EV_ENABLED;
  }
  return 0;
}

/* ---- Threads (B0 0Eh, 0Fh; ChangeThread is in kernel_fixed.S) */

/* A new thread starts at pc with sp = fp = sp_fp, gp and interrupts enabled
   once its context is loaded (SR is stored pushed, as an exception leaves
   it); ra leads to k_thread_exit, so that a thread function that returns
   ends its thread. Its other registers are 0, and so is its caller: until a
   thread switches to it, it exits to the boot thread. */
u32 KERNEL_CODE k_open_thread(u32 pc, u32 sp_fp, u32 gp) {
  u32 n = tcb_count();
  for (u32 i = 0; i < n; ++i) {
    volatile u32* t = tcb_at(i);
    if (TCB_WORD(t, TCB_STATUS) != TCB_FREE) continue;
    for (u32 w = 1; w < K_TCB_BYTES / 4; ++w) t[w] = 0;
    TCB_WORD(t, TCB_MODE) = TCB_FREE;
    TCB_WORD(t, TCB_REG(28)) = gp;
    TCB_WORD(t, TCB_REG(29)) = sp_fp;
    TCB_WORD(t, TCB_REG(30)) = sp_fp;
    TCB_WORD(t, TCB_REG(31)) = (u32)k_thread_exit;
    TCB_WORD(t, TCB_EPC) = pc;
    TCB_WORD(t, TCB_SR) = SR_CU2 | SR_IM_HW | (SR_IEC << 2);
    TCB_WORD(t, TCB_STATUS) = TCB_IN_USE;
    return TH_HANDLE_BASE | i;
  }
  return 0xFFFFFFFFu;
}

/* Where a thread's function returns to: the thread ends. Inside a critical
   section, as the kernel takes one, its TCB is freed and it switches to the
   thread that last switched to it (the boot thread when that one is gone)
   through the ChangeThread system call, whose return then loads that
   thread's context, its interrupt state included. Nothing switches to a free
   TCB, so the switch does not come back; if it ever did, the kernel's
   threads are broken beyond repair. */
void KERNEL_CODE k_thread_exit(void) {
  k_syscall(1, 0);
  volatile u32* self = current_tcb();
  u32 back = TCB_WORD(self, TCB_CALLER);
  TCB_WORD(self, TCB_STATUS) = TCB_FREE;
  if (!tcb_switchable(back)) back = (u32)tcb_at(0);
  k_syscall(3, back);
  rom_system_error();
}

/* Thread 0 is the boot thread and cannot be closed. */
u32 KERNEL_CODE k_close_thread(u32 handle) {
  u32 index = handle & 0xFFFF;
  if (index == 0 || index >= tcb_count()) return 0;
  TCB_WORD(tcb_at(index), TCB_STATUS) = TCB_FREE;
  return 1;
}

/* ---- Exception exit and interrupt chains (B0 18h, 19h; C0 02h, 03h, 0Ah) */

u32 KERNEL_CODE k_reset_entry_int(void) {
  KWORD(KV_EXIT_BUF_PTR) = 0x80000000u | KV_DEFAULT_EXIT_BUF;
  return 0;
}

u32 KERNEL_CODE k_hook_entry_int(u32 buf) {
  KWORD(KV_EXIT_BUF_PTR) = buf;
  return 0;
}

/* Chain node: +0 next, +4 second function, +8 first function. */
u32 KERNEL_CODE k_sys_enq_int_rp(u32 prio, u32 node) {
  if (prio > 3 || node == 0) return 0;
  volatile u32* head = (volatile u32*)(KWORD(K_EXCB_PTR) + prio * 8);
  ((volatile u32*)node)[0] = *head;
  *head = node;
  return 1;
}

u32 KERNEL_CODE k_sys_deq_int_rp(u32 prio, u32 node) {
  if (prio > 3 || node == 0) return 0;
  volatile u32* link = (volatile u32*)(KWORD(K_EXCB_PTR) + prio * 8);
  for (u32 guard = 0; *link != 0 && guard < 256; ++guard) {
    if (*link == node) {
      *link = ((volatile u32*)node)[0];
      return 1;
    }
    link = (volatile u32*)*link;
  }
  return 0;
}

/* Counter t (3 = vertical blank) acknowledges its line itself when flag is
   set; returns the old setting. */
u32 KERNEL_CODE k_change_clear_rcnt(u32 t, u32 flag) {
  if (t > 3) return 0;
  u32 old = KWORD(KV_RCNT_AUTOACK + 4 * t);
  KWORD(KV_RCNT_AUTOACK + 4 * t) = flag;
  return old;
}

/* ---- The exception body, called by the handler with the current TCB.
   Returns 0 for an interrupt (the chains run next), else 1. */
u32 KERNEL_CODE k_exception_body(volatile u32* tcb) {
  u32 code = (TCB_WORD(tcb, TCB_CAUSE) >> 2) & 0x1F;
  if (code == 0) return 0;
  if (code != 8) {
    k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_GENERAL);
    rom_system_error();
    return 1;
  }
  /* System call: the function number is the caller's a0; the return goes to
     the instruction after the SYSCALL. */
  u32 fn = TCB_WORD(tcb, TCB_REG(4));
  u32 sr = TCB_WORD(tcb, TCB_SR);
  u32 enable = (SR_IEC << 2) | SR_IM_HW;
  TCB_WORD(tcb, TCB_EPC) += 4;
  if (fn == 1) {
    TCB_WORD(tcb, TCB_REG(2)) = (sr & enable) == enable;
    TCB_WORD(tcb, TCB_SR) = sr & ~enable;
  } else if (fn == 2) {
    TCB_WORD(tcb, TCB_REG(2)) = 0;
    TCB_WORD(tcb, TCB_SR) = sr | enable;
  } else if (fn == 3) {
    /* The return then reloads the target: that is the switch. */
    u32 target = TCB_WORD(tcb, TCB_REG(5));
    if (tcb_switchable(target)) {
      TCB_WORD(tcb, TCB_REG(2)) = 1;
      KWORD(K_HEAP_PCB) = target;
    }
  } else if (fn != 0) {
    k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_SYSCALL);
  }
  return 1;
}

/* The interrupt work: the vertical blank reads the pads (once started); it
   and the root counters deliver their events (and acknowledge their line
   unless told not to); then every node of the four priority chains runs. */
void KERNEL_CODE k_irq_chains(void) {
  u32 pending = IO_WORD(IO_I_STAT) & IO_WORD(IO_I_MASK);
  if (pending & 1) {
    if (KWORD(KV_RCNT_AUTOACK + 12)) IO_WORD(IO_I_STAT) = ~1u;
    KWORD(KV_VBLANK_COUNT) += 1;
    k_pad_vblank();
    k_deliver_event(EV_CLASS_RCNT(3), EV_SPEC_INTERRUPTED);
  }
  for (u32 n = 0; n < 3; ++n) {
    u32 bit = 1u << (4 + n);
    if (!(pending & bit)) continue;
    if (KWORD(KV_RCNT_AUTOACK + 4 * n)) IO_WORD(IO_I_STAT) = ~bit;
    k_deliver_event(EV_CLASS_RCNT(n), EV_SPEC_INTERRUPTED);
  }
  for (u32 prio = 0; prio < 4; ++prio) {
    u32 node = KWORD(KWORD(K_EXCB_PTR) + prio * 8);
    for (u32 guard = 0; node != 0 && guard < 256; ++guard) {
      volatile u32* nd = (volatile u32*)node;
      u32 first = nd[2], second = nd[1];
      if (first != 0 && ((u32(*)(void))first)() != 0 && second != 0) ((void (*)(void))second)();
      node = nd[0];
    }
  }
}
