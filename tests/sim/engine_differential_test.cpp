// The two CPU engines in lockstep: random valid Thumb-2 streams (data
// processing with and without flags, shifts, IT blocks, loads and stores of
// every width and addressing form, LDM/STM, LDRD/STRD, multiplies, divides,
// short forward branches) run one instruction at a time on dynarmic and on
// libunicorn, with the registers, the flags, the IT state and the data
// memory compared after every instruction. Each engine has its own copy of
// the memory; nothing else (no peripherals, no exceptions) is involved.
// libunicorn runs an IT block as one step, so inside one the comparison
// waits for its end.
#include "sim/core/cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace {

// Code starts at the bottom of RAM and data 0x8000 above it. The longest stream, 40 slots of an IT
// plus four wide instructions, takes 40 * 18 + 2 = 722 bytes, so the two stay apart.
constexpr uint32_t kRamBase = 0x20000000, kRamSize = 0x10000;
constexpr uint32_t kCode = kRamBase, kData = kRamBase + 0x8000, kDataSize = 0x400;
constexpr uint32_t kStackTop = kRamBase + kRamSize;

// Gives the same fixed answer to each callback, so nothing outside the core can make the two
// engines differ. Only interrupts are recorded, and the test expects none.
class QuietListener : public sim::CpuListener {
public:
    bool on_block(uint32_t, uint32_t) override { return true; }
    void on_interrupt(uint32_t n) override { interrupts.push_back(n); }
    uint32_t on_io_read(uint32_t, unsigned) override { return 0; }
    void on_io_write(uint32_t, unsigned, uint32_t) override {}
    bool on_code(uint32_t) override { return true; }
    void on_watch(uint32_t, unsigned, bool) override {}
    std::vector<uint32_t> interrupts;
};

// Listener and RAM are declared before the cpu because it is built on both; they must also outlive
// it. The engine works directly on ram's bytes, which the test compares, so the vector must not be
// resized.
struct Core {
    QuietListener listener;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    std::unique_ptr<sim::Cpu> cpu;
    explicit Core(sim::Engine e) : cpu(sim::make_cpu(e, listener)) {
        cpu->map_memory(kRamBase, kRamSize, ram.data(), true, true);
    }
};

// Random instruction streams. r6 and r7 hold the data area's address and are
// never written; destinations are r0-r5 and r8-r12.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Each slot becomes an IT block, a branch with the instruction it may skip, or one plain
    // instruction, in the ratio 1:1:10. Control only moves forward, so a stream ends at the
    // closing branch to itself.
    std::vector<uint16_t> stream(int instructions) {
        std::vector<uint16_t> code;
        for (int n = 0; n < instructions; ++n) {
            const int kind = pick(12);
            if (kind == 0) {
                // An IT block of one to four instructions.
                const unsigned cond = pick(14);
                const unsigned count = 1 + pick(4);
                // Each instruction after the first gets a mask bit: the condition's low bit for
                // "then", its inverse for "else". A final 1 marks the length. For EQ (0), three
                // instructions and picks 0 and 1, bits 3 to 1 become 0, 1, 1: mask 6, opcode
                // 0xBF06, ITTE EQ.
                unsigned mask = 0;
                for (unsigned i = 1; i < count; ++i)
                    mask |= (pick(2) ^ (cond & 1)) << (4 - i);
                mask |= 1u << (4 - count);
                code.push_back(static_cast<uint16_t>(0xBF00 | cond << 4 | (mask & 0xF)));
                for (unsigned i = 0; i < count; ++i)
                    body(code, false);
            } else if (kind == 1) {
                // A conditional branch or CBZ/CBNZ over the next 16-bit
                // instruction.
                if (pick(2))
                    code.push_back(static_cast<uint16_t>(0xD000 | pick(14) << 8));
                else
                    code.push_back(static_cast<uint16_t>((pick(2) ? 0xB900 : 0xB100) | low()));
                // The branch offset is zero, which in Thumb means PC + 4: past the two-byte branch
                // and one two-byte instruction. A wide instruction here would be entered in its
                // middle. Conditions stop at 13 because 14 and 15 in that encoding are UDF and
                // SVC.
                code.push_back(narrow_alu());
            } else {
                body(code, true);
            }
        }
        code.push_back(0xE7FE); // b .
        return code;
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    unsigned low() { return pick(6); } // r0-r5
    // r13 to r15 are left out too: several encodings give a destination of 15 another meaning,
    // such as TST in place of AND.
    unsigned dest() {
        static constexpr unsigned kRegs[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12};
        return kRegs[pick(11)];
    }
    unsigned src() { return pick(13); } // r0-r12
    unsigned base() { return 6 + pick(2); }

    uint16_t narrow_alu() {
        switch (pick(9)) {
        case 0:
            // Shift types 0 to 2 are LSL, LSR and ASR; type 3 in this encoding is add and
            // subtract, drawn in the next two cases.
            return static_cast<uint16_t>((pick(3) << 11) | pick(32) << 6 | low() << 3 | low());
        case 1:
            return static_cast<uint16_t>((pick(2) ? 0x1800 : 0x1A00) | low() << 6 | low() << 3 |
                                         low());
        case 2:
            return static_cast<uint16_t>((pick(2) ? 0x1C00 : 0x1E00) | pick(8) << 6 | low() << 3 |
                                         low());
        case 3:
            return static_cast<uint16_t>((0x2000 + 0x800 * pick(4)) | low() << 8 | pick(256));
        case 4:
            return static_cast<uint16_t>(0x4000 | pick(16) << 6 | low() << 3 | low());
        case 5:
            return static_cast<uint16_t>(0xB200 | pick(4) << 6 | low() << 3 | low());
        case 6: {
            // REV, REV16 and REVSH. The gap at 0xBA80 is not a byte reversal and is left out.
            static constexpr uint16_t kRev[] = {0xBA00, 0xBA40, 0xBAC0};
            return static_cast<uint16_t>(kRev[pick(3)] | low() << 3 | low());
        }
        case 7: { // load/store immediate on the data area
            static constexpr struct {
                uint16_t op;
                unsigned scale;
            } kOps[] = {{0x6000, 4}, {0x6800, 4}, {0x7000, 1},
                        {0x7800, 1}, {0x8000, 2}, {0x8800, 2}};
            const auto& o = kOps[pick(6)];
            // The five-bit offset is scaled by the access size, so the furthest word is at 15 * 4
            // = 60, within the data area and aligned.
            return static_cast<uint16_t>(o.op | pick(16) << 6 | base() << 3 | low());
        }
        default: // data processing on low registers
            return static_cast<uint16_t>(0x4000 | pick(16) << 6 | low() << 3 | low());
        }
    }

    void wide(std::vector<uint16_t>& code, uint16_t hw1, uint16_t hw2) {
        code.push_back(hw1);
        code.push_back(hw2);
    }

    void body(std::vector<uint16_t>& code, bool outside_it) {
        (void)outside_it;
        switch (pick(14)) {
        case 0:
        case 1:
            code.push_back(narrow_alu());
            return;
        case 2: { // data processing, modified immediate
            static constexpr unsigned kOps[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
            const unsigned op = kOps[pick(10)];
            const unsigned i = pick(2), imm3 = pick(8), imm8 = pick(256);
            // Bit 4 is the S bit. With op 8, S set, r1 as source, r2 as destination and immediate
            // 5, the halfwords are 0xF111 and 0x0205: ADDS.W r2, r1, #5.
            wide(code, static_cast<uint16_t>(0xF000 | i << 10 | op << 5 | pick(2) << 4 | src()),
                 static_cast<uint16_t>(imm3 << 12 | dest() << 8 | imm8));
            return;
        }
        case 3: { // data processing, shifted register
            static constexpr unsigned kOps[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
            const unsigned op = kOps[pick(10)];
            // The shift amount is split into three high and two low bits: 1 and 1 make 5. Type 3
            // with amount zero is RRX, which brings the carry flag in as an input.
            wide(code, static_cast<uint16_t>(0xEA00 | op << 5 | pick(2) << 4 | src()),
                 static_cast<uint16_t>(pick(8) << 12 | dest() << 8 | pick(4) << 6 | pick(4) << 4 |
                                       src()));
            return;
        }
        case 4: { // MOVW, MOVT, ADDW, SUBW
            static constexpr uint16_t kOps[] = {0xF240, 0xF2C0};
            const unsigned i = pick(2);
            // MOVW and MOVT spread 16 immediate bits over four fields, the top four where ADDW and
            // SUBW keep the source register, hence pick(16) against src().
            if (pick(2))
                wide(code, static_cast<uint16_t>(kOps[pick(2)] | i << 10 | pick(16)),
                     static_cast<uint16_t>(pick(8) << 12 | dest() << 8 | pick(256)));
            else
                wide(code, static_cast<uint16_t>((pick(2) ? 0xF200 : 0xF2A0) | i << 10 | src()),
                     static_cast<uint16_t>(pick(8) << 12 | dest() << 8 | pick(256)));
            return;
        }
        case 5: { // bit fields
            // The width is drawn from what is left above lsb, so the field never passes bit 31:
            // lsb 5 allows widths 1 to 27.
            const unsigned lsb = pick(32), width = 1 + pick(32 - lsb);
            const uint16_t hw2 =
                static_cast<uint16_t>((lsb >> 2) << 12 | dest() << 8 | (lsb & 3) << 6);
            switch (pick(3)) {
            case 0:
                wide(code, static_cast<uint16_t>(0xF3C0 | src()),
                     static_cast<uint16_t>(hw2 | (width - 1)));
                return;
            case 1:
                wide(code, static_cast<uint16_t>(0xF340 | src()),
                     static_cast<uint16_t>(hw2 | (width - 1)));
                return;
            default:
                // BFI encodes the top bit, while UBFX and SBFX above encode width - 1. For lsb 5
                // and width 8 that is 12 here and 7 there.
                wide(code, static_cast<uint16_t>(0xF360 | src()),
                     static_cast<uint16_t>(hw2 | (lsb + width - 1)));
                return;
            }
        }
        case 6: { // register shifts, CLZ, RBIT, REV
            // Drawn once because CLZ, RBIT and REV carry the source register in both halfwords,
            // and the two must agree.
            const unsigned rm = src();
            switch (pick(3)) {
            case 0:
                wide(code, static_cast<uint16_t>(0xFA00 | pick(4) << 5 | pick(2) << 4 | src()),
                     static_cast<uint16_t>(0xF000 | dest() << 8 | rm));
                return;
            case 1:
                wide(code, static_cast<uint16_t>(0xFAB0 | rm),
                     static_cast<uint16_t>(0xF080 | dest() << 8 | rm));
                return;
            default:
                wide(code, static_cast<uint16_t>(0xFA90 | rm),
                     static_cast<uint16_t>((pick(2) ? 0xF0A0 : 0xF080) | dest() << 8 | rm));
                return;
            }
        }
        case 7: { // multiplies
            const unsigned rn = src(), rm = src();
            switch (pick(4)) {
            case 0:
                wide(code, static_cast<uint16_t>(0xFB00 | rn),
                     static_cast<uint16_t>(0xF000 | dest() << 8 | rm));
                return;
            case 1:
                // Bit 4 chooses MLS over MLA. The accumulator comes from src(), never 15, as 15
                // there means the plain MUL of the case above.
                wide(code, static_cast<uint16_t>(0xFB00 | rn),
                     static_cast<uint16_t>(src() << 12 | dest() << 8 | pick(2) << 4 | rm));
                return;
            default: {
                static constexpr uint16_t kLong[] = {0xFB80, 0xFBA0, 0xFBC0, 0xFBE0};
                const unsigned lo = dest();
                unsigned hi = dest();
                // SMULL, UMULL, SMLAL and UMLAL need two different destination registers; equal
                // ones are unpredictable.
                while (hi == lo)
                    hi = dest();
                wide(code, static_cast<uint16_t>(kLong[pick(4)] | rn),
                     static_cast<uint16_t>(lo << 12 | hi << 8 | rm));
                return;
            }
            }
        }
        case 8: // divides (by zero gives 0 without DIV_0_TRP)
            wide(code, static_cast<uint16_t>((pick(2) ? 0xFB90 : 0xFBB0) | src()),
                 static_cast<uint16_t>(0xF0F0 | dest() << 8 | src()));
            return;
        case 9: { // LDR/STR (immediate, 12 bits), every width, unaligned too
            static constexpr struct {
                uint16_t op;
                bool load;
            } kOps[] = {{0xF8C0, false}, {0xF8D0, true}, {0xF880, false}, {0xF890, true},
                        {0xF8A0, false}, {0xF8B0, true}, {0xF990, true},  {0xF9B0, true}};
            const auto& o = kOps[pick(8)];
            // The furthest access starts at r7 + 249, which is 0x2F9 into the 0x400 bytes
            // compared. Loads use dest() so that they can't overwrite r6 or r7; stores may read
            // any of r0 to r12.
            wide(code, static_cast<uint16_t>(o.op | base()),
                 static_cast<uint16_t>((o.load ? dest() : src()) << 12 | pick(250)));
            return;
        }
        case 10: { // LDR/STR with a negative offset (T4, P=1 U=0 W=0)
            static constexpr uint16_t kOps[] = {0xF840, 0xF850, 0xF820, 0xF830, 0xF810, 0xF800};
            const unsigned idx = pick(6);
            const bool load = idx == 1 || idx == 3 || idx == 4;
            // Based on r7 alone: up to 59 bytes below it is still data, whereas below r6 is
            // outside the compared area.
            wide(code, static_cast<uint16_t>(kOps[idx] | 7),
                 static_cast<uint16_t>((load ? dest() : src()) << 12 | 0x0C00 | pick(60)));
            return;
        }
        case 11: { // LDRD, STRD
            const bool load = pick(2);
            const unsigned t = load ? dest() : src();
            unsigned t2 = load ? dest() : src();
            // LDRD into the same register twice is unpredictable, so the pair is redrawn until it
            // differs. Offsets count words, at most 31 * 4 = 124, and stay aligned as these
            // instructions demand.
            while (t2 == t)
                t2 = load ? dest() : src();
            wide(code, static_cast<uint16_t>(0xE9C0 | (load ? 0x10 : 0) | base()),
                 static_cast<uint16_t>(t << 12 | t2 << 8 | pick(32)));
            return;
        }
        case 12: { // LDM/STM, increment after or decrement before, no writeback
            uint16_t list = 0;
            // Stops at exactly two registers, the fewest the wide encoding allows.
            while (__builtin_popcount(list) < 2)
                list = static_cast<uint16_t>(list | 1u << dest());
            const bool load = pick(2), before = pick(2);
            // Decrement-before works below its base, so it starts from r7; from r6 it would leave
            // the data area.
            const unsigned rn = before ? 7 : 6;
            wide(code, static_cast<uint16_t>((before ? 0xE900 : 0xE880) | (load ? 0x10 : 0) | rn),
                 list);
            return;
        }
        default:
            code.push_back(narrow_alu());
            return;
        }
    }

    std::mt19937 rng_;
};

std::string state(sim::Cpu& c) {
    std::ostringstream o;
    for (int r = 0; r <= 15; ++r)
        o << "r" << r << "=" << std::hex << c.reg(static_cast<sim::Reg>(r)) << " ";
    // The flags, Q and the IT state. Not EPSR.T: libunicorn leaves it out of
    // its xPSR (both engines run Thumb only).
    o << "xpsr=" << (c.reg(sim::Reg::XPSR) & 0xFE00FC00u);
    return o.str();
}

TEST(EngineDifferential, RandomThumbStreamsMatchInstructionByInstruction) {
    Generator gen(20260102);
    int compared = 0;
    for (int stream = 0; stream < 120; ++stream) {
        const std::vector<uint16_t> code = gen.stream(40);
        Core a(sim::Engine::Dynarmic), b(sim::Engine::Unicorn);
        for (Core* c : {&a, &b}) {
            std::memcpy(c->ram.data(), code.data(), code.size() * 2);
            // Seeded anew for each core, so both get the same data bytes and registers; one
            // generator shared by the two would give them different values.
            std::mt19937 f(static_cast<uint32_t>(stream));
            for (uint32_t i = 0; i < kDataSize; ++i)
                c->ram[kData - kRamBase + i] = static_cast<uint8_t>(f());
            c->cpu->set_mode(0, false, 1u << 24, kStackTop, 0);
            for (int r = 0; r <= 12; ++r)
                c->cpu->set_reg(static_cast<sim::Reg>(r), f());
            // Must follow the loop, which has filled r6 and r7 with random values.
            c->cpu->set_reg(sim::Reg::R6, kData);
            c->cpu->set_reg(sim::Reg::R7, kData + 0x200);
            c->cpu->set_reg(sim::Reg::LR, 0xFFFFFFFF);
            c->cpu->set_reg(sim::Reg::PC, kCode);
        }
        const uint32_t end = kCode + static_cast<uint32_t>(code.size() * 2) - 2;
        // A slot takes at most two passes, a branch and the instruction it didn't skip, so 80
        // passes are enough. The bound of 200 stops a run that goes astray, and the PC check after
        // the loop reports it.
        for (int n = 0; n < 200 && a.cpu->reg(sim::Reg::PC) != end; ++n) {
            const uint32_t pc = a.cpu->reg(sim::Reg::PC);
            a.cpu->step();
            // After an IT instruction dynarmic has done one step and this engine the whole block.
            // For three conditional instructions the loop below adds three steps. Its mask
            // 0x0600FC00 picks the IT bits, which are zero outside a block, so elsewhere a PC
            // difference is not stepped over.
            b.cpu->step();
            // libunicorn steps over an IT block as a whole: dynarmic catches
            // up, one instruction at a time, to where it stopped.
            for (int k = 0; k < 4 && a.cpu->reg(sim::Reg::PC) != b.cpu->reg(sim::Reg::PC) &&
                            (a.cpu->reg(sim::Reg::XPSR) & 0x0600FC00u);
                 ++k)
                a.cpu->step();
            ASSERT_EQ(state(*a.cpu), state(*b.cpu))
                << "stream " << stream << ", after the instruction at 0x" << std::hex << pc << " ("
                << code[(pc - kCode) / 2] << ")";
            ASSERT_TRUE(std::memcmp(a.ram.data() + (kData - kRamBase),
                                    b.ram.data() + (kData - kRamBase), kDataSize) == 0)
                << "stream " << stream << ", data memory after the instruction at 0x" << std::hex
                << pc;
            ++compared;
        }
        EXPECT_EQ(a.cpu->reg(sim::Reg::PC), end) << "stream " << stream << " ran to its end";
        EXPECT_TRUE(a.listener.interrupts.empty() && b.listener.interrupts.empty())
            << "stream " << stream << ": no exception";
    }
    // Each of the 120 * 40 = 4800 slots takes at least one pass, so a count of 4000 or less means
    // streams were cut short.
    EXPECT_GT(compared, 4000);
}

} // namespace

namespace {

// What the Cortex-M3 (ARMv7-M) does not have is an undefined instruction on
// the dynarmic engine, although the library's own architecture has it:
// ARMv8's acquire/release, ARMv8-M's TT, SG and stack limits, and the DSP
// extension of ARMv7E-M. (libunicorn runs a Cortex-M33 and executes them.)
TEST(EngineDifferential, EncodingsTheCortexM3LacksAreUndefinedOnDynarmic) {
    struct Case {
        const char* name;
        uint16_t hw1, hw2;
    };
    const Case cases[] = {
        {"LDA r0, [r1]", 0xE8D1, 0x0FAF},
        {"STL r0, [r1]", 0xE8C1, 0x0FAF},
        {"LDREXD r0, r2, [r1]", 0xE8D1, 0x027F},
        {"TT r0, r1", 0xE841, 0xF000},
        {"SG", 0xE97F, 0xE97F},
        {"MRS r0, MSPLIM", 0xF3EF, 0x800A},
        {"MSR PSPLIM, r0", 0xF380, 0x880B},
        {"SADD16 r0, r1, r0", 0xFA91, 0xF000},
        {"QADD r0, r0, r1", 0xFA81, 0xF080},
        {"SMLABB r0, r1, r0, r2", 0xFB11, 0x2000},
    };
    for (const auto& c : cases) {
        Core a(sim::Engine::Dynarmic);
        a.ram[0] = static_cast<uint8_t>(c.hw1);
        a.ram[1] = static_cast<uint8_t>(c.hw1 >> 8);
        a.ram[2] = static_cast<uint8_t>(c.hw2);
        a.ram[3] = static_cast<uint8_t>(c.hw2 >> 8);
        a.cpu->set_mode(0, false, 1u << 24, kStackTop, 0);
        // Points [r1] at mapped memory, so a failed step can't be blamed on the address.
        a.cpu->set_reg(sim::Reg::R1, kData);
        a.cpu->set_reg(sim::Reg::PC, kCode);
        EXPECT_EQ(a.cpu->step(), sim::Cpu::Exit::OtherError) << c.name;
        EXPECT_TRUE(a.cpu->last_error_was_invalid_instruction()) << c.name;
        EXPECT_EQ(a.cpu->reg(sim::Reg::PC), kCode) << c.name << ": stopped at the instruction";
    }
    // What it has runs: REV, CLZ, MLA, UMULL, SDIV, LDREX.
    const Case defined[] = {{"REV.W", 0xFA91, 0xF081}, {"CLZ", 0xFAB1, 0xF081},
                            {"MLA", 0xFB01, 0x2000},   {"UMULL", 0xFBA1, 0x2300},
                            {"SDIV", 0xFB91, 0xF0F2},  {"LDREX", 0xE851, 0x0F00}};
    // These guard against rejecting too much: REV.W shares its first halfword, 0xFA91, with SADD16
    // above, and only the second sets them apart.
    for (const auto& c : defined) {
        Core a(sim::Engine::Dynarmic);
        std::memcpy(a.ram.data(), &c.hw1, 2);
        std::memcpy(a.ram.data() + 2, &c.hw2, 2);
        a.cpu->set_mode(0, false, 1u << 24, kStackTop, 0);
        a.cpu->set_reg(sim::Reg::R1, kData);
        a.cpu->set_reg(sim::Reg::PC, kCode);
        EXPECT_EQ(a.cpu->step(), sim::Cpu::Exit::Stopped) << c.name;
        EXPECT_EQ(a.cpu->reg(sim::Reg::PC), kCode + 4) << c.name;
    }
}

} // namespace
