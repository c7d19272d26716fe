// The Thumb-2 decoder against instructions assembled by the toolchain's
// assembler (encodings as arm-none-eabi-objdump shows them).
#include "sim/core/thumb.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using sim::thumb::Kind;

// One row gives the two halfwords to decode and what the decoder must report for them. A 16-bit
// instruction has length 2 and leaves hw2 at 0.
struct Case {
    const char* text;
    uint16_t hw1, hw2;
    uint8_t length;
    Kind kind;
    // Start is the lowest address touched, so push of three registers expects kSp - 12 =
    // 0x20007FF4 with 12 bytes. A post-indexed form such as [r1], #4 starts at the unmodified
    // base. Zero bytes means no data access, and start is then not compared.
    uint32_t start, bytes; // accessed range with the registers below
    // Bit n stands for register n. Base writeback counts as a write, so ldr.w r0, [r1], #4 expects
    // bits 0 and 1, and push expects bit 13 for SP. The pc loaded by pop is not in the mask: that
    // row expects only r4, r5 and SP.
    uint16_t writes;
};

// r0..r12 = 0x20000000 + 0x100 * n, sp = 0x20008000, instruction at 0x08000100.
constexpr uint32_t kAt = 0x08000100;
// Each register holds a different value, so a wrongly decoded register number gives a wrong
// address. Sums of two registers need not be real memory, as only the arithmetic is tested: R(2) +
// R(3) is 0x40000500.
constexpr uint32_t R(int n) {
    return 0x20000000u + 0x100u * static_cast<uint32_t>(n);
}
constexpr uint32_t kSp = 0x20008000;

// It has to be constexpr: W(0) | W(1) has type int, and braces narrow an int to the uint16_t field
// only when it is a constant that fits.
constexpr uint16_t W(int r) {
    return static_cast<uint16_t>(1u << r);
}

// PC-relative rows count from the instruction's address plus 4, so ldr r0, [pc, #8] at 0x08000100
// reads 0x0800010C. In ldmia r0, {r0, r1} there is no writeback; bit 0 is expected because r0 is
// itself loaded.
const Case kCases[] = {
    {"ldr r0, [pc, #8]", 0x4802, 0, 2, Kind::Load, kAt + 4 + 8, 4, W(0)},
    {"ldr r1, [r2, r3]", 0x58d1, 0, 2, Kind::Load, R(2) + R(3), 4, W(1)},
    {"strh r1, [r2, r3]", 0x52d1, 0, 2, Kind::Store, R(2) + R(3), 2, 0},
    {"ldrsb r4, [r5, r6]", 0x57ac, 0, 2, Kind::Load, R(5) + R(6), 1, W(4)},
    {"str r1, [r2, #4]", 0x6051, 0, 2, Kind::Store, R(2) + 4, 4, 0},
    {"ldrb r1, [r2, #5]", 0x7951, 0, 2, Kind::Load, R(2) + 5, 1, W(1)},
    {"strh r1, [r2, #6]", 0x80d1, 0, 2, Kind::Store, R(2) + 6, 2, 0},
    {"ldr r3, [sp, #8]", 0x9b02, 0, 2, Kind::Load, kSp + 8, 4, W(3)},
    {"push {r4, r5, lr}", 0xb530, 0, 2, Kind::Store, kSp - 12, 12, W(13)},
    {"pop {r4, r5, pc}", 0xbd30, 0, 2, Kind::Load, kSp, 12, W(4) | W(5) | W(13)},
    {"stmia r0!, {r1, r2}", 0xc006, 0, 2, Kind::Store, R(0), 8, W(0)},
    {"ldmia r0, {r0, r1}", 0xc803, 0, 2, Kind::Load, R(0), 8, W(0) | W(1)},
    {"ldmia r0!, {r1, r2}", 0xc806, 0, 2, Kind::Load, R(0), 8, W(0) | W(1) | W(2)},
    {"udf #0", 0xde00, 0, 2, Kind::Undefined, 0, 0, 0},
    {"svc #1", 0xdf01, 0, 2, Kind::Other, 0, 0, 0},
    {"adds r0, r1, r2", 0x1888, 0, 2, Kind::Other, 0, 0, W(0)},
    {"mov r8, r9", 0x46c8, 0, 2, Kind::Other, 0, 0, W(8)},
    {"ldrh r0, [r1, #2]", 0x8848, 0, 2, Kind::Load, R(1) + 2, 2, W(0)},
    {"ldr.w r0, [r1, #291]", 0xf8d1, 0x0123, 4, Kind::Load, R(1) + 291, 4, W(0)},
    {"ldr.w r0, [r1, #-4]", 0xf851, 0x0c04, 4, Kind::Load, R(1) - 4, 4, W(0)},
    {"ldr.w r0, [r1], #4", 0xf851, 0x0b04, 4, Kind::Load, R(1), 4, W(0) | W(1)},
    {"ldr.w r0, [r1, #4]!", 0xf851, 0x0f04, 4, Kind::Load, R(1) + 4, 4, W(0) | W(1)},
    {"str.w r0, [r1, r2, lsl #2]", 0xf841, 0x0022, 4, Kind::Store, R(1) + (R(2) << 2), 4, 0},
    {"strb.w r0, [r1, #16]", 0xf881, 0x0010, 4, Kind::Store, R(1) + 16, 1, 0},
    {"ldrsh.w r0, [r1, #2]", 0xf9b1, 0x0002, 4, Kind::Load, R(1) + 2, 2, W(0)},
    {"ldr.w r0, [pc, #-8]", 0xf85f, 0x0008, 4, Kind::Load, kAt + 4 - 8, 4, W(0)},
    {"ldrd r2, r3, [r1, #8]", 0xe9d1, 0x2302, 4, Kind::Load, R(1) + 8, 8, W(2) | W(3)},
    {"strd r2, r3, [r1], #-8", 0xe861, 0x2302, 4, Kind::Store, R(1), 8, W(1)},
    {"ldrex r2, [r1, #4]", 0xe851, 0x2f01, 4, Kind::Load, R(1) + 4, 4, W(2)},
    {"strex r3, r2, [r1]", 0xe841, 0x2300, 4, Kind::Store, R(1), 4, W(3)},
    {"tbb [r1, r2]", 0xe8d1, 0xf002, 4, Kind::Load, R(1) + R(2), 1, 0},
    {"tbh [r1, r2, lsl #1]", 0xe8d1, 0xf012, 4, Kind::Load, R(1) + (R(2) << 1), 2, 0},
    {"stmdb r0!, {r1, r2, r3}", 0xe920, 0x000e, 4, Kind::Store, R(0) - 12, 12, W(0)},
    {"ldmia.w r0!, {r1, r2, r3, r9}", 0xe8b0, 0x020e, 4, Kind::Load, R(0), 16,
     W(0) | W(1) | W(2) | W(3) | W(9)},
    {"udiv r0, r1, r2", 0xfbb1, 0xf0f2, 4, Kind::Other, 0, 0, W(0)},
    {"udf.w #1", 0xf7f0, 0xa001, 4, Kind::Undefined, 0, 0, 0},
    {"mrc p15, 0, r0, c1, c0, 0", 0xee11, 0x0f10, 4, Kind::Coprocessor, 0, 0, 0},
    {"add.w r8, r9, #1", 0xf109, 0x0801, 4, Kind::Other, 0, 0, W(8)},
    {"cmp.w r1, #3", 0xf1b1, 0x0f03, 4, Kind::Other, 0, 0, 0},
    {"bl .", 0xf7ff, 0xfffe, 4, Kind::Other, 0, 0, W(14)},
    {"mul.w r3, r4, r3", 0xfb04, 0xf303, 4, Kind::Other, 0, 0, W(3)},
    {"umull r0, r1, r2, r3", 0xfba2, 0x0103, 4, Kind::Other, 0, 0, W(0) | W(1)},
    {"ldrt r0, [r1, #4]", 0xf851, 0x0e04, 4, Kind::Load, R(1) + 4, 4, W(0)},
    {"pld [r1, #4]", 0xf891, 0xf004, 4, Kind::Other, 0, 0, 0},
    {"msr primask, r0", 0xf380, 0x8810, 4, Kind::Other, 0, 0, 0},
    {"isb sy", 0xf3bf, 0x8f6f, 4, Kind::Other, 0, 0, 0},
};

TEST(ThumbDecode, LengthsAccessesAndWrittenRegisters) {
    // The array starts uninitialised, so all sixteen entries must be filled before access() gets
    // it.
    uint32_t regs[16];
    for (int n = 0; n < 13; ++n)
        regs[n] = R(n);
    regs[13] = kSp;
    regs[14] = 0;
    // This is the instruction's own address, without the 4 that a read of PC adds; the expected
    // ranges include that 4, so the decoder has to supply it.
    regs[15] = kAt;
    for (const auto& c : kCases) {
        // The expectations below don't print the row, so this puts the instruction's text into
        // their failure messages.
        SCOPED_TRACE(c.text);
        // Each halfword is stored low byte first, the first halfword in front: 0xf8d1, 0x0123
        // becomes d1 f8 23 01. Four bytes are passed even for a 16-bit instruction.
        const uint8_t code[4] = {static_cast<uint8_t>(c.hw1), static_cast<uint8_t>(c.hw1 >> 8),
                                 static_cast<uint8_t>(c.hw2), static_cast<uint8_t>(c.hw2 >> 8)};
        const auto insn = sim::thumb::decode(code, kAt);
        EXPECT_EQ(insn.length, c.length);
        EXPECT_EQ(insn.kind, c.kind);
        EXPECT_EQ(insn.writes, c.writes);
        uint32_t start = 0, bytes = 0;
        // The return value tells whether memory is accessed, and the range comes back through
        // start and bytes. A preload such as pld counts as no access.
        EXPECT_EQ(sim::thumb::access(insn, regs, start, bytes), c.bytes != 0);
        if (c.bytes) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(ThumbDecode, SpecialInstructions) {
    // The address matters for the branch checks, whose targets are relative to it.
    auto one = [](uint16_t hw1, uint16_t hw2 = 0, uint32_t at = kAt) {
        const uint8_t code[4] = {static_cast<uint8_t>(hw1), static_cast<uint8_t>(hw1 >> 8),
                                 static_cast<uint8_t>(hw2), static_cast<uint8_t>(hw2 >> 8)};
        return sim::thumb::decode(code, at);
    };
    // Hints share their encoding with IT: a zero low digit makes 0xbf30 a hint, while the 8 in
    // 0xbf08 is an IT mask.
    EXPECT_TRUE(one(0xbf30).wfi);
    EXPECT_TRUE(one(0xbf20).wfe);
    EXPECT_TRUE(one(0xbf40).sev);
    EXPECT_TRUE(one(0xbf00).nop);
    EXPECT_TRUE(one(0xf3af, 0x8003).wfi); // wfi.w
    EXPECT_TRUE(one(0xbf08).sets_it);
    // b . (16 and 32 bits) and a backward branch over two instructions
    EXPECT_TRUE(one(0xe7fe).branch);
    // The offset field 0x7fe is -2 halfwords, or -4 bytes, which cancels the 4 that PC is ahead.
    EXPECT_EQ(one(0xe7fe).target, kAt);
    EXPECT_EQ(one(0xf7ff, 0xbffe).target, kAt);
    // Here the field 0x7fd is -6 bytes: kAt + 2 + 4 - 6 = kAt.
    EXPECT_EQ(one(0xe7fd, 0, kAt + 2).target, kAt); // nop; b start
    const auto div = one(0xfb94, 0xf3f5);           // sdiv r3, r4, r5
    EXPECT_TRUE(div.divide);
    // The divisor is the register to look at for a division by zero, taken from the low four bits
    // of the second halfword, 0xf3f5.
    EXPECT_EQ(div.rm, 5);
    EXPECT_TRUE(one(0xe851, 0x2f01).aligned_only); // ldrex
    EXPECT_FALSE(one(0xb530).aligned_only);        // push: SP is word-aligned
    EXPECT_FALSE(one(0x6051).aligned_only);        // str: unaligned allowed
}

// The address is fixed at kAt because the tests below look at names and architecture, not at
// addresses or targets.
sim::thumb::Insn decoded(uint16_t hw1, uint16_t hw2 = 0) {
    const uint8_t code[4] = {static_cast<uint8_t>(hw1), static_cast<uint8_t>(hw1 >> 8),
                             static_cast<uint8_t>(hw2), static_cast<uint8_t>(hw2 >> 8)};
    return sim::thumb::decode(code, kAt);
}

// The names fault messages give instructions, as objdump spells them.
TEST(ThumbDecode, MnemonicsOfTheInstructionsFaultsName) {
    // Wide and narrow forms mostly share a name, as LDM and LDR do here without a suffix, but
    // UDF.W keeps its own. The last row, an adds, gets the generic word used in place of a name.
    const struct {
        uint16_t hw1, hw2;
        const char* name;
    } cases[] = {
        {0x6051, 0, "STR"},         {0x7951, 0, "LDRB"},       {0x52d1, 0, "STRH"},
        {0x57ac, 0, "LDRSB"},       {0xf9b1, 0x0002, "LDRSH"}, {0xb530, 0, "PUSH"},
        {0xbd30, 0, "POP"},         {0xc006, 0, "STM"},        {0xe8b0, 0x020e, "LDM"},
        {0xe9d1, 0x2302, "LDRD"},   {0xe851, 0x2f01, "LDREX"}, {0xe841, 0x2300, "STREX"},
        {0xe8d1, 0xf012, "TBH"},    {0xf851, 0x0c04, "LDR"},   {0xde00, 0, "UDF"},
        {0xf7f0, 0xa001, "UDF.W"},  {0xfbb1, 0xf0f2, "UDIV"},  {0xbe00, 0, "BKPT"},
        {0x1888, 0, "instruction"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::thumb::mnemonic(decoded(c.hw1, c.hw2)), c.name) << c.name;
}

// ARMv8-M added these; their ARMv7-M neighbours in the same encoding space
// must not be taken for them.
TEST(ThumbDecode, Armv8mOnlyEncodings) {
    // The pairs differ in few bits. With 0xe841 first, a top digit of 15 in the second halfword
    // makes tt, and a real register there makes strex. The load-acquire and store-release rows
    // have bit 7 of the second halfword set, while tbb, ldrexb and strexh have it clear. For msr
    // and mrs the special register number alone decides: 0x0a and 0x0b are the stack limits, 0x09
    // is psp.
    const struct {
        uint16_t hw1, hw2;
        const char* text;
        bool v8;
    } cases[] = {
        {0xe841, 0xf000, "tt r0, r1", true},
        {0xe841, 0xf0c0, "ttat r0, r1", true},
        {0xe97f, 0xe97f, "sg", true},
        {0xe8d1, 0x0faf, "lda r0, [r1]", true},
        {0xe8d1, 0x0f8f, "ldab r0, [r1]", true},
        {0xe8c1, 0x0f9f, "stlh r0, [r1]", true},
        {0xe8d1, 0x0fef, "ldaex r0, [r1]", true},
        {0xe8c1, 0x0fc2, "stlexb r2, r0, [r1]", true},
        {0xf380, 0x880a, "msr msplim, r0", true},
        {0xf3ef, 0x800b, "mrs r0, psplim", true},
        {0xe841, 0x2300, "strex r3, r2, [r1]", false},
        {0xe8d1, 0xf002, "tbb [r1, r2]", false},
        {0xe8d1, 0x0f4f, "ldrexb r0, [r1]", false},
        {0xe8c1, 0x0f52, "strexh r2, r0, [r1]", false},
        {0xf380, 0x8810, "msr primask, r0", false},
        {0xf3ef, 0x8009, "mrs r0, psp", false},
        {0xe9d1, 0x2302, "ldrd r2, r3, [r1, #8]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::thumb::armv8m_only(decoded(c.hw1, c.hw2)), c.v8) << c.text;
}

} // namespace
