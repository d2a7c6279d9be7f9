// GTE register file and the four transfer functions.
//
// Model: CPUState holds the only copy of the 64 registers as 32-bit words.
// Every transfer unpacks them into a GTEState, applies one register access,
// and repacks all 64 words in normal form. Paired 16-bit fields sit with the
// lower-numbered field in bits 0-15; single 16-bit registers are rewritten
// zero- or sign-extended as their reads give them; ORGB and LZCR are always
// recomputed. Generated code moves most registers as plain words and only
// calls in here for those whose access has a side effect or an extension.
#include "core/gte.h"

#include "core/gte_internal.h"
#include "core/psx_abi.h"

namespace Vantrel::GTE {
namespace {

// Data register numbers.
enum : uint32_t {
  // Translates numbered register accesses into typed fields and back. An outside call unpacks the
  // words of CPUState into a local GTEState and performs one access through a per-register switch;
  // a write then packs everything back, while a read leaves CPUState as it was. The enumerators
  // serve both as switch cases and as word indices into gte_data and gte_ctrl, so their values
  // must match the register numbers. No state is kept between calls: whatever is not packed is
  // lost.
  kVXY0 = 0, kVZ0 = 1, kVXY1 = 2, kVZ1 = 3, kVXY2 = 4, kVZ2 = 5,
  kRGBC = 6, kOTZ = 7, kIR0 = 8, kIR1 = 9, kIR2 = 10, kIR3 = 11,
  kSXY0 = 12, kSXY1 = 13, kSXY2 = 14, kSXYP = 15,
  kSZ0 = 16, kSZ1 = 17, kSZ2 = 18, kSZ3 = 19,
  kRGB0 = 20, kRGB1 = 21, kRGB2 = 22, kRES1 = 23,
  kMAC0 = 24, kMAC1 = 25, kMAC2 = 26, kMAC3 = 27,
  kIRGB = 28, kORGB = 29, kLZCS = 30, kLZCR = 31,
};

// Control register numbers.
enum : uint32_t {
  // Each 3x3 matrix takes five words, filled row by row with two entries per word. A word can
  // therefore span two rows, as RT13 and RT21 do, and the ninth entry stands alone.
  kRT11RT12 = 0, kRT13RT21 = 1, kRT22RT23 = 2, kRT31RT32 = 3, kRT33 = 4,
  kTRX = 5, kTRY = 6, kTRZ = 7,
  kL11L12 = 8, kL13L21 = 9, kL22L23 = 10, kL31L32 = 11, kL33 = 12,
  kRBK = 13, kGBK = 14, kBBK = 15,
  kLR1LR2 = 16, kLR3LG1 = 17, kLG2LG3 = 18, kLB1LB2 = 19, kLB3 = 20,
  kRFC = 21, kGFC = 22, kBFC = 23, kOFX = 24, kOFY = 25,
  kH = 26, kDQA = 27, kDQB = 28, kZSF3 = 29, kZSF4 = 30, kFLAG = 31,
};

int16_t lo16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFF); }
int16_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }
// Both halves go through uint16_t first; otherwise a negative low half would sign-extend over the
// high one. pair(-1, 2) gives 0x0002FFFF.
uint32_t pair(int16_t lo, int16_t hi) {
  return static_cast<uint16_t>(lo) | static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16;
}
// For -2, zext gives 0x0000FFFE and sext gives 0xFFFFFFFE. gte_mfc2, gte_cfc2 and gte_pack must
// use the same one for a given register, or a read would differ from the stored word.
uint32_t zext(int16_t v) { return static_cast<uint16_t>(v); }
uint32_t sext(int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// IRGB/ORGB colour component: IR as a 5-bit level.
uint32_t orgb_component(int16_t ir) {
  // Dividing by 128 maps 0x0F80 to 31, the top level. 0x1000 gives 32 and is clamped to 31, and
  // negative values give 0.
  int32_t c = ir >> 7;
  if (ir < 0) c = 0;
  if (c > 31) c = 31;
  return static_cast<uint32_t>(c);
}

// IR1 lands in bits 0-4, IR2 in bits 5-9 and IR3 in bits 10-14, the same layout that a write to
// IRGB takes apart.
uint32_t orgb(const GTEState* s) {
  return orgb_component(s->IR3) << 10 | orgb_component(s->IR2) << 5 | orgb_component(s->IR1);
}

// Count of leading bits equal to bit 31.
uint32_t leading_count(uint32_t v) {
  // The arithmetic shift spreads bit 31 over the whole word, so the XOR turns a run of leading
  // ones into leading zeros: 0xFFFF0000 becomes 0x0000FFFF and counts 16.
  const uint32_t x = v ^ static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
  // __builtin_clz is undefined for 0, which x is for inputs 0 and 0xFFFFFFFF; both count 32.
  return x == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(x));
}

}  // namespace

// Applies one data register write together with its side effects on other fields. Registers
// narrower than 32 bits drop the upper bits of v here, so the fields hold only what a later read
// can return.
void gte_mtc2(GTEState* s, uint32_t n, uint32_t v) {
  switch (n) {
    case kVXY0: s->VX0 = lo16(v); s->VY0 = hi16(v); break;
    case kVZ0: s->VZ0 = lo16(v); break;
    case kVXY1: s->VX1 = lo16(v); s->VY1 = hi16(v); break;
    case kVZ1: s->VZ1 = lo16(v); break;
    case kVXY2: s->VX2 = lo16(v); s->VY2 = hi16(v); break;
    case kVZ2: s->VZ2 = lo16(v); break;
    case kRGBC: s->RGBC = v; break;
    case kOTZ: s->OTZ = static_cast<uint16_t>(v); break;
    case kIR0: s->IR0 = lo16(v); break;
    case kIR1: s->IR1 = lo16(v); break;
    case kIR2: s->IR2 = lo16(v); break;
    case kIR3: s->IR3 = lo16(v); break;
    case kSXY0: s->SXY0 = v; break;
    case kSXY1: s->SXY1 = v; break;
    // SXYP mirrors SXY2, so both fields must change together; gte_unpack restores SXYP from the
    // SXY2 word and would undo a difference.
    case kSXY2: s->SXY2 = v; s->SXYP = v; break;
    case kSXYP:
      // Pushes onto the three-entry FIFO. The oldest entry must be overwritten first: with A, B, C
      // held, writing D leaves B, C, D, while the reverse order would copy D into all three.
      s->SXY0 = s->SXY1;
      s->SXY1 = s->SXY2;
      s->SXY2 = v;
      s->SXYP = v;
      break;
    case kSZ0: s->SZ0 = static_cast<uint16_t>(v); break;
    case kSZ1: s->SZ1 = static_cast<uint16_t>(v); break;
    case kSZ2: s->SZ2 = static_cast<uint16_t>(v); break;
    case kSZ3: s->SZ3 = static_cast<uint16_t>(v); break;
    case kRGB0: s->RGB0 = v; break;
    case kRGB1: s->RGB1 = v; break;
    case kRGB2: s->RGB2 = v; break;
    case kMAC0: s->MAC0 = static_cast<int32_t>(v); break;
    case kMAC1: s->MAC1 = static_cast<int32_t>(v); break;
    case kMAC2: s->MAC2 = static_cast<int32_t>(v); break;
    case kMAC3: s->MAC3 = static_cast<int32_t>(v); break;
    // Nothing is stored for IRGB itself; the write spreads three 5-bit levels over IR1-IR3. Level
    // 31 becomes 31 << 7 = 0x0F80, which orgb_component turns back into 31, so a written colour
    // reads back unchanged in its low 15 bits.
    case kIRGB:
      s->IR1 = static_cast<int16_t>((v & 0x1F) << 7);
      s->IR2 = static_cast<int16_t>(((v >> 5) & 0x1F) << 7);
      s->IR3 = static_cast<int16_t>(((v >> 10) & 0x1F) << 7);
      break;
    // LZCR has no write of its own, so the count is refreshed whenever its source changes.
    case kLZCS: s->LZCS = v; s->LZCR = leading_count(v); break;
    default: break;  // RES1, ORGB, LZCR and 32-255 are read-only or absent
  }
}

// Has no side effects. The result for each register must equal the word gte_pack stores for it,
// because other code may take that word straight from CPUState.
uint32_t gte_mfc2(const GTEState* s, uint32_t n) {
  switch (n) {
    case kVXY0: return pair(s->VX0, s->VY0);
    case kVZ0: return zext(s->VZ0);
    case kVXY1: return pair(s->VX1, s->VY1);
    case kVZ1: return zext(s->VZ1);
    case kVXY2: return pair(s->VX2, s->VY2);
    case kVZ2: return zext(s->VZ2);
    case kRGBC: return s->RGBC;
    case kOTZ: return s->OTZ;
    case kIR0: return sext(s->IR0);
    case kIR1: return sext(s->IR1);
    case kIR2: return sext(s->IR2);
    case kIR3: return sext(s->IR3);
    case kSXY0: return s->SXY0;
    case kSXY1: return s->SXY1;
    case kSXY2: return s->SXY2;
    case kSXYP: return s->SXYP;
    case kSZ0: return s->SZ0;
    case kSZ1: return s->SZ1;
    case kSZ2: return s->SZ2;
    case kSZ3: return s->SZ3;
    case kRGB0: return s->RGB0;
    case kRGB1: return s->RGB1;
    case kRGB2: return s->RGB2;
    case kMAC0: return static_cast<uint32_t>(s->MAC0);
    case kMAC1: return static_cast<uint32_t>(s->MAC1);
    case kMAC2: return static_cast<uint32_t>(s->MAC2);
    case kMAC3: return static_cast<uint32_t>(s->MAC3);
    // Both numbers return a value computed from the current IR1-IR3, so a change to any of those
    // shows up here at once.
    case kIRGB:
    case kORGB: return orgb(s);
    case kLZCS: return s->LZCS;
    case kLZCR: return s->LZCR;
    default: return 0;  // RES1 and 32-255
  }
}

// Control writes touch only the fields of the named register; unlike the data side, there is no
// FIFO and no derived register. Numbers from 32 up are ignored.
void gte_ctc2(GTEState* s, uint32_t n, uint32_t v) {
  switch (n) {
    case kRT11RT12: s->RT11 = lo16(v); s->RT12 = hi16(v); break;
    case kRT13RT21: s->RT13 = lo16(v); s->RT21 = hi16(v); break;
    case kRT22RT23: s->RT22 = lo16(v); s->RT23 = hi16(v); break;
    case kRT31RT32: s->RT31 = lo16(v); s->RT32 = hi16(v); break;
    case kRT33: s->RT33 = lo16(v); break;
    case kTRX: s->TRX = static_cast<int32_t>(v); break;
    case kTRY: s->TRY = static_cast<int32_t>(v); break;
    case kTRZ: s->TRZ = static_cast<int32_t>(v); break;
    case kL11L12: s->L11 = lo16(v); s->L12 = hi16(v); break;
    case kL13L21: s->L13 = lo16(v); s->L21 = hi16(v); break;
    case kL22L23: s->L22 = lo16(v); s->L23 = hi16(v); break;
    case kL31L32: s->L31 = lo16(v); s->L32 = hi16(v); break;
    case kL33: s->L33 = lo16(v); break;
    case kRBK: s->RBK = static_cast<int32_t>(v); break;
    case kGBK: s->GBK = static_cast<int32_t>(v); break;
    case kBBK: s->BBK = static_cast<int32_t>(v); break;
    case kLR1LR2: s->LR1 = lo16(v); s->LR2 = hi16(v); break;
    case kLR3LG1: s->LR3 = lo16(v); s->LG1 = hi16(v); break;
    case kLG2LG3: s->LG2 = lo16(v); s->LG3 = hi16(v); break;
    case kLB1LB2: s->LB1 = lo16(v); s->LB2 = hi16(v); break;
    case kLB3: s->LB3 = lo16(v); break;
    case kRFC: s->RFC = static_cast<int32_t>(v); break;
    case kGFC: s->GFC = static_cast<int32_t>(v); break;
    case kBFC: s->BFC = static_cast<int32_t>(v); break;
    case kOFX: s->OFX = static_cast<int32_t>(v); break;
    case kOFY: s->OFY = static_cast<int32_t>(v); break;
    // H is held unsigned, so 0xFFFF stays 65535, whereas DQA below takes the same bits as -1.
    case kH: s->H = static_cast<uint16_t>(v); break;
    case kDQA: s->DQA = lo16(v); break;
    case kDQB: s->DQB = static_cast<int32_t>(v); break;
    case kZSF3: s->ZSF3 = lo16(v); break;
    case kZSF4: s->ZSF4 = lo16(v); break;
    // The summary bit is not recomputed from written error bits, and the
    // low twelve bits do not exist.
    case kFLAG: s->FLAG = v & kFlagWriteMask; break;
    default: break;
  }
}

// Counterpart of gte_ctc2: each paired word is rebuilt from the same two fields, low half first.
// Numbers from 32 up read as 0.
uint32_t gte_cfc2(const GTEState* s, uint32_t n) {
  switch (n) {
    case kRT11RT12: return pair(s->RT11, s->RT12);
    case kRT13RT21: return pair(s->RT13, s->RT21);
    case kRT22RT23: return pair(s->RT22, s->RT23);
    case kRT31RT32: return pair(s->RT31, s->RT32);
    case kRT33: return zext(s->RT33);
    case kTRX: return static_cast<uint32_t>(s->TRX);
    case kTRY: return static_cast<uint32_t>(s->TRY);
    case kTRZ: return static_cast<uint32_t>(s->TRZ);
    case kL11L12: return pair(s->L11, s->L12);
    case kL13L21: return pair(s->L13, s->L21);
    case kL22L23: return pair(s->L22, s->L23);
    case kL31L32: return pair(s->L31, s->L32);
    case kL33: return zext(s->L33);
    case kRBK: return static_cast<uint32_t>(s->RBK);
    case kGBK: return static_cast<uint32_t>(s->GBK);
    case kBBK: return static_cast<uint32_t>(s->BBK);
    case kLR1LR2: return pair(s->LR1, s->LR2);
    case kLR3LG1: return pair(s->LR3, s->LG1);
    case kLG2LG3: return pair(s->LG2, s->LG3);
    case kLB1LB2: return pair(s->LB1, s->LB2);
    case kLB3: return zext(s->LB3);
    case kRFC: return static_cast<uint32_t>(s->RFC);
    case kGFC: return static_cast<uint32_t>(s->GFC);
    case kBFC: return static_cast<uint32_t>(s->BFC);
    case kOFX: return static_cast<uint32_t>(s->OFX);
    case kOFY: return static_cast<uint32_t>(s->OFY);
    case kH: return s->H;
    case kDQA: return sext(s->DQA);
    case kDQB: return static_cast<uint32_t>(s->DQB);
    case kZSF3: return sext(s->ZSF3);
    case kZSF4: return sext(s->ZSF4);
    case kFLAG: return s->FLAG;
    default: return 0;
  }
}

// Unpacking and packing run twice per command, so they are written out
// field by field rather than looped through the per-register switches; the
// effect is that of gte_mtc2/gte_ctc2 on every register and gte_mfc2/gte_cfc2
// for every word.
void gte_unpack(const CPUState* ctx, GTEState* s) {
  const uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  *s = GTEState{};
  // A paired word is split into signed halves: 0x0002FFFF in word 0 gives VX0 = -1 and VY0 = 2.
  s->VX0 = lo16(d[kVXY0]); s->VY0 = hi16(d[kVXY0]); s->VZ0 = lo16(d[kVZ0]);
  s->VX1 = lo16(d[kVXY1]); s->VY1 = hi16(d[kVXY1]); s->VZ1 = lo16(d[kVZ1]);
  s->VX2 = lo16(d[kVXY2]); s->VY2 = hi16(d[kVXY2]); s->VZ2 = lo16(d[kVZ2]);
  s->RGBC = d[kRGBC];
  s->OTZ = static_cast<uint16_t>(d[kOTZ]);
  // Only the low halves count. Whatever generated code left in the upper 16 bits of these words is
  // dropped here and replaced by the sign extension when gte_pack runs.
  s->IR0 = lo16(d[kIR0]); s->IR1 = lo16(d[kIR1]); s->IR2 = lo16(d[kIR2]); s->IR3 = lo16(d[kIR3]);
  // SXYP and IRGB are not applied: their writes have side effects (a FIFO
  // push; an overwrite of IR1-IR3), and SXY2 already sets SXYP.
  s->SXY0 = d[kSXY0]; s->SXY1 = d[kSXY1]; s->SXY2 = d[kSXY2]; s->SXYP = d[kSXY2];
  s->SZ0 = static_cast<uint16_t>(d[kSZ0]); s->SZ1 = static_cast<uint16_t>(d[kSZ1]);
  s->SZ2 = static_cast<uint16_t>(d[kSZ2]); s->SZ3 = static_cast<uint16_t>(d[kSZ3]);
  s->RGB0 = d[kRGB0]; s->RGB1 = d[kRGB1]; s->RGB2 = d[kRGB2];
  s->MAC0 = static_cast<int32_t>(d[kMAC0]); s->MAC1 = static_cast<int32_t>(d[kMAC1]);
  s->MAC2 = static_cast<int32_t>(d[kMAC2]); s->MAC3 = static_cast<int32_t>(d[kMAC3]);
  // LZCR is derived from LZCS instead of being read, so a plain store to the LZCS word alone is
  // enough to get the right count. The words for SXYP, RES1, IRGB, ORGB and LZCR are not read at
  // all in this function.
  s->LZCS = d[kLZCS]; s->LZCR = leading_count(d[kLZCS]);

  s->RT11 = lo16(c[kRT11RT12]); s->RT12 = hi16(c[kRT11RT12]);
  s->RT13 = lo16(c[kRT13RT21]); s->RT21 = hi16(c[kRT13RT21]);
  s->RT22 = lo16(c[kRT22RT23]); s->RT23 = hi16(c[kRT22RT23]);
  s->RT31 = lo16(c[kRT31RT32]); s->RT32 = hi16(c[kRT31RT32]);
  s->RT33 = lo16(c[kRT33]);
  s->TRX = static_cast<int32_t>(c[kTRX]); s->TRY = static_cast<int32_t>(c[kTRY]);
  s->TRZ = static_cast<int32_t>(c[kTRZ]);
  s->L11 = lo16(c[kL11L12]); s->L12 = hi16(c[kL11L12]);
  s->L13 = lo16(c[kL13L21]); s->L21 = hi16(c[kL13L21]);
  s->L22 = lo16(c[kL22L23]); s->L23 = hi16(c[kL22L23]);
  s->L31 = lo16(c[kL31L32]); s->L32 = hi16(c[kL31L32]);
  s->L33 = lo16(c[kL33]);
  s->RBK = static_cast<int32_t>(c[kRBK]); s->GBK = static_cast<int32_t>(c[kGBK]);
  s->BBK = static_cast<int32_t>(c[kBBK]);
  s->LR1 = lo16(c[kLR1LR2]); s->LR2 = hi16(c[kLR1LR2]);
  s->LR3 = lo16(c[kLR3LG1]); s->LG1 = hi16(c[kLR3LG1]);
  s->LG2 = lo16(c[kLG2LG3]); s->LG3 = hi16(c[kLG2LG3]);
  s->LB1 = lo16(c[kLB1LB2]); s->LB2 = hi16(c[kLB1LB2]);
  s->LB3 = lo16(c[kLB3]);
  s->RFC = static_cast<int32_t>(c[kRFC]); s->GFC = static_cast<int32_t>(c[kGFC]);
  s->BFC = static_cast<int32_t>(c[kBFC]);
  s->OFX = static_cast<int32_t>(c[kOFX]); s->OFY = static_cast<int32_t>(c[kOFY]);
  s->H = static_cast<uint16_t>(c[kH]);
  s->DQA = lo16(c[kDQA]);
  s->DQB = static_cast<int32_t>(c[kDQB]);
  s->ZSF3 = lo16(c[kZSF3]); s->ZSF4 = lo16(c[kZSF4]);
  // FLAG is taken whole; gte_execute masks it and every command clears it.
  s->FLAG = c[kFLAG];
}

// Writes all 64 words, including those derived from other fields, so a single register change also
// refreshes its dependants. Words that generated code stored with stray upper bits come out in
// normal form as well.
void gte_pack(const GTEState* s, CPUState* ctx) {
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  d[kVXY0] = pair(s->VX0, s->VY0); d[kVZ0] = zext(s->VZ0);
  d[kVXY1] = pair(s->VX1, s->VY1); d[kVZ1] = zext(s->VZ1);
  d[kVXY2] = pair(s->VX2, s->VY2); d[kVZ2] = zext(s->VZ2);
  d[kRGBC] = s->RGBC;
  d[kOTZ] = s->OTZ;
  d[kIR0] = sext(s->IR0); d[kIR1] = sext(s->IR1); d[kIR2] = sext(s->IR2); d[kIR3] = sext(s->IR3);
  d[kSXY0] = s->SXY0; d[kSXY1] = s->SXY1; d[kSXY2] = s->SXY2; d[kSXYP] = s->SXYP;
  d[kSZ0] = s->SZ0; d[kSZ1] = s->SZ1; d[kSZ2] = s->SZ2; d[kSZ3] = s->SZ3;
  d[kRGB0] = s->RGB0; d[kRGB1] = s->RGB1; d[kRGB2] = s->RGB2;
  // RES1 has no field in the unpacked state, so anything stored in its word is replaced by 0 on
  // each pack.
  d[kRES1] = 0;
  d[kMAC0] = static_cast<uint32_t>(s->MAC0); d[kMAC1] = static_cast<uint32_t>(s->MAC1);
  d[kMAC2] = static_cast<uint32_t>(s->MAC2); d[kMAC3] = static_cast<uint32_t>(s->MAC3);
  // Computed from the final IR1-IR3. With IR1 = 0x0F80 and the other two 0, both words become
  // 0x001F.
  d[kIRGB] = d[kORGB] = orgb(s);
  d[kLZCS] = s->LZCS; d[kLZCR] = s->LZCR;

  c[kRT11RT12] = pair(s->RT11, s->RT12); c[kRT13RT21] = pair(s->RT13, s->RT21);
  c[kRT22RT23] = pair(s->RT22, s->RT23); c[kRT31RT32] = pair(s->RT31, s->RT32);
  c[kRT33] = zext(s->RT33);
  c[kTRX] = static_cast<uint32_t>(s->TRX); c[kTRY] = static_cast<uint32_t>(s->TRY);
  c[kTRZ] = static_cast<uint32_t>(s->TRZ);
  c[kL11L12] = pair(s->L11, s->L12); c[kL13L21] = pair(s->L13, s->L21);
  c[kL22L23] = pair(s->L22, s->L23); c[kL31L32] = pair(s->L31, s->L32);
  c[kL33] = zext(s->L33);
  c[kRBK] = static_cast<uint32_t>(s->RBK); c[kGBK] = static_cast<uint32_t>(s->GBK);
  c[kBBK] = static_cast<uint32_t>(s->BBK);
  c[kLR1LR2] = pair(s->LR1, s->LR2); c[kLR3LG1] = pair(s->LR3, s->LG1);
  c[kLG2LG3] = pair(s->LG2, s->LG3); c[kLB1LB2] = pair(s->LB1, s->LB2);
  c[kLB3] = zext(s->LB3);
  c[kRFC] = static_cast<uint32_t>(s->RFC); c[kGFC] = static_cast<uint32_t>(s->GFC);
  c[kBFC] = static_cast<uint32_t>(s->BFC);
  c[kOFX] = static_cast<uint32_t>(s->OFX); c[kOFY] = static_cast<uint32_t>(s->OFY);
  c[kH] = s->H;
  c[kDQA] = sext(s->DQA);
  c[kDQB] = static_cast<uint32_t>(s->DQB);
  c[kZSF3] = sext(s->ZSF3); c[kZSF4] = sext(s->ZSF4);
  c[kFLAG] = s->FLAG;
}

}  // namespace Vantrel::GTE

using Vantrel::GTE::GTEState;

// Only unpacks, so ctx keeps its words as they were, even those not in normal form; the value
// returned is normalised all the same.
uint32_t gte_read_data(CPUState* ctx, uint32_t n) {
  GTEState s;
  Vantrel::GTE::gte_unpack(ctx, &s);
  // Only the low eight bits of n select the register: 0x100 reads register 0, while 32-255 fall to
  // the default case and read as 0.
  return Vantrel::GTE::gte_mfc2(&s, n & 0xFF);
}

uint32_t gte_read_ctrl(CPUState* ctx, uint32_t n) {
  GTEState s;
  Vantrel::GTE::gte_unpack(ctx, &s);
  return Vantrel::GTE::gte_cfc2(&s, n & 0xFF);
}

// The whole sequence of unpack, write and pack is needed even for one register, because a write
// can move the FIFO, IR1-IR3 or LZCR. A number that names no writable register changes no field,
// yet the pack still normalises all 64 words.
uint32_t gte_write_data(CPUState* ctx, uint32_t n, uint32_t value) {
  GTEState s;
  Vantrel::GTE::gte_unpack(ctx, &s);
  Vantrel::GTE::gte_mtc2(&s, n & 0xFF, value);
  Vantrel::GTE::gte_pack(&s, ctx);
  // gte_mtc2 does not touch FLAG, so this is the FLAG word as it stood before the call.
  return s.FLAG;
}

// Same sequence for the control side. The data words are repacked too, so derived ones such as
// ORGB and LZCR are brought up to date even though no data register was written.
void gte_write_ctrl(CPUState* ctx, uint32_t n, uint32_t value) {
  GTEState s;
  Vantrel::GTE::gte_unpack(ctx, &s);
  Vantrel::GTE::gte_ctc2(&s, n & 0xFF, value);
  Vantrel::GTE::gte_pack(&s, ctx);
}
