// Instruction decoding: the branch encodings the console's CPU accepts
// beyond the documented ones decode as the branches it runs.
#include <gtest/gtest.h>

#include "tools/recompiler/rc_mips.h"

namespace {

TEST(Decode, RegimmBranchesLookAtConditionAndLinkBitsOnly) {
  // Every rt value: bit 0 chooses BGEZ over BLTZ; 1000x links.
  for (uint32_t rt = 0; rt < 32; ++rt) {
    const uint32_t word = 0x04000000u | 5u << 21 | rt << 16 | 0x0010;
    const RcInsn in = rc_decode(word);
    const bool link = (rt & 0x1E) == 0x10;
    const RcOp expect = (rt & 1) ? (link ? RcOp::Bgezal : RcOp::Bgez) : (link ? RcOp::Bltzal : RcOp::Bltz);
    EXPECT_EQ(in.op, expect) << "rt " << rt;
    EXPECT_EQ(in.rs, 5) << "rt " << rt;
    EXPECT_EQ(rc_branch_target(0x80010000, in), 0x80010044u) << "rt " << rt;
  }
}

TEST(Decode, BlezAndBgtzIgnoreTheRtField) {
  struct Case {
    uint32_t word;
    RcOp op;
  } cases[] = {
      {0x18A00003, RcOp::Blez}, {0x18A30003, RcOp::Blez}, {0x18BF0003, RcOp::Blez},
      {0x1CA00003, RcOp::Bgtz}, {0x1CA10003, RcOp::Bgtz}, {0x1CBF0003, RcOp::Bgtz},
  };
  for (const Case& c : cases) {
    const RcInsn in = rc_decode(c.word);
    EXPECT_EQ(in.op, c.op) << std::hex << c.word;
    EXPECT_EQ(in.rs, 5) << std::hex << c.word;
    EXPECT_EQ(rc_step_mask(in), 1u << 5) << std::hex << c.word;  // rt is not read
  }
}

}  // namespace
