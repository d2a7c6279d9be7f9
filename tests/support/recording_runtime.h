// A test double of the machine core for generated code: it implements every
// call of core/psx_abi.h over a flat 2 MiB RAM and, when asked, records each
// call as a short text ("step 10", "check 00001B44", ...). It lives in its own
// library (vantrel_recording_runtime) and never links with the real core.
//
// Recorded forms (hex without prefix, masks and codes in minimal hex):
//   entry K | probe A | icache A | step M | slice A N F | check A
//   load_word A RT M | load_half .. | load_byte .. | lwc2 A
//   read_word A | write_word A V | write_half A V | write_byte A V
//   muldiv_set N | muldiv_stall | mult_lat_s X | mult_lat_u X
//   gte_read RT | gte_stall | gte_rd N | gte_rc N | gte_wd N V | gte_wc N V | gte_exec C
//   rfe | restore_escape | unaligned A PC | overflow PC | break C PC | syscall A0
//   unknown T K
// Stores also record the store PC: "write_word A V @PC".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/psx_abi.h"

inline constexpr uint32_t kRecRamSize = 2 * 1024 * 1024;

// Clears RAM, the record, the counters and every scripted answer.
void rec_reset();
// Zeroes the CPU record and points its bus entries at the flat RAM.
void rec_init_cpu(CPUState* cpu);

void rec_set_recording(bool on);
const std::vector<std::string>& rec_calls();
void rec_clear_calls();
// Guest instructions run: steps plus load calls (each load carries its step).
uint64_t rec_instruction_count();

// Flat RAM, mirrored over the address space by its low 21 bits.
uint8_t* rec_ram();
uint32_t rec_read32(uint32_t address);
void rec_write32(uint32_t address, uint32_t value);
void rec_load(uint32_t address, const std::vector<uint8_t>& bytes);

// Scripted answers.
void rec_set_slice_result(int result);           // psx_slice_block, every call
void rec_set_slice_result_at(uint32_t leader, int result);  // only for one leader
void rec_set_syscall_result(int result);
// Called inside psx_check_interrupts_at (an exception entry stand-in).
void rec_set_check_hook(void (*hook)(CPUState* cpu, uint32_t resume_pc));

// Runs generated game code from `entry` through the game table until `pc`
// equals `stop` (or 0). False when a target has no row or after `max_calls`
// function calls.
bool rec_run_game(CPUState* cpu, const GameDispatchEntry* table, uint32_t count, uint32_t entry, uint32_t stop,
                  uint64_t max_calls = 100000000);
// The same over a BIOS table: keys by physical address, kernel ROM addresses
// and the shell window remapped as the dispatcher does.
bool rec_run_bios(CPUState* cpu, const BiosDispatchEntry* table, uint32_t count, uint32_t entry, uint32_t stop,
                  uint64_t max_calls = 1000000);
