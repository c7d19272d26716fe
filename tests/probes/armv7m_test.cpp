// The ARMv7-M rules a Cortex-M3 program can see, each from its probe and
// checked against the architecture on every engine: unaligned accesses, the
// exclusive monitor, the special registers and their masks, the instructions
// of ARMv7E-M the core does not have, and Thumb state.
#include "probe_harness.h"

#include "sim/core/cpu.h"

#include <cstring>

namespace {

using ::testing::ElementsAreArray;

constexpr uint32_t kUnaligned = 1u << 24, kUndefinstr = 1u << 16, kInvstate = 1u << 17;

// libunicorn performs unaligned LDM, STM, LDRD and STRD, keeps the exclusive
// monitor over exceptions, runs the target of a BX to an even address, and keeps more bits of
// BASEPRI and the stack pointers than the chip (docs/timing.md lists what it does not do as the
// chip does): the cases that need those rules are for dynarmic.
#define NEEDS_EXACT_ENGINE(what)                                                                   \
    if (sim::default_engine() == sim::Engine::Unicorn)                                             \
    GTEST_SKIP() << "libunicorn " what " (run with --engine dynarmic)"

std::string last_fault(sim::Board& b) {
    return b.machine().lockup() ? b.machine().lockup()->fault : "";
}

// The probe's buffer as it fills it (word i = 0x11111111 x (i + 1)), to
// work out what its loads read.
struct Buffer {
    uint8_t bytes[32];
    Buffer() {
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t w = 0x11111111u * (i + 1);
            std::memcpy(bytes + 4 * i, &w, 4);
        }
    }
    uint32_t get(unsigned off, unsigned n) const {
        uint32_t v = 0;
        std::memcpy(&v, bytes + off, n);
        return v;
    }
    void put(unsigned off, uint32_t v, unsigned n) { std::memcpy(bytes + off, &v, n); }
    // As note_after() mixes buf[0..3].
    uint32_t mix() const {
        return get(0, 4) ^ (get(4, 4) << 1) ^ (get(8, 4) << 2) ^ (get(12, 4) << 3);
    }
};

TEST(Armv7mProbe, UnalignedSingleAccessesWorkAndMultipleDualAndExclusiveOnesFault) {
    NEEDS_EXACT_ENGINE("performs unaligned LDM, STM, LDRD, STRD and STREX");
    auto b = probe::load("core_unaligned");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << last_fault(*b);
    const auto at = [&](const char* label) { return b->address_of(label); };
    Buffer m;
    std::vector<uint32_t> expected = {m.get(1, 4), m.get(3, 2),
                                      static_cast<uint32_t>(static_cast<int16_t>(m.get(7, 2)))};
    m.put(5, 0xA5A5A5A5u, 4);
    m.put(11, 0xA5A5u, 2);
    expected.insert(expected.end(), {0, m.mix(), m.get(4, 4) ^ m.get(8, 4)});
    expected.push_back(0x01020304u ^ 0x05060708u);
    const Buffer fresh;
    // Each fault is precise: base and memory as before the instruction.
    const struct {
        const char* label;
        uint32_t base;
    } faulting[] = {{"at_ldm", 2}, {"at_stm", 1}, {"at_stmdb", 9}, {"at_ldrd", 2}, {"at_strd", 1}};
    for (const auto& f : faulting)
        expected.insert(expected.end(), {kUnaligned, at(f.label), f.base, fresh.mix()});
    for (const char* label : {"at_ldrex", "at_strex", "at_ldrexh"})
        expected.insert(expected.end(), {kUnaligned, at(label)});
    expected.insert(expected.end(), {0x5C, 0, fresh.mix()}); // a STREX skipped by IT
    expected.insert(expected.end(), {kUnaligned, at("at_strd_loop"), 3, fresh.mix()});
    expected.insert(expected.end(), {kUnaligned, at("at_ldrh_trp"), kUnaligned, at("at_str_trp")});
    expected.insert(expected.end(), {fresh.get(3, 1), 0, fresh.mix(), 0x600D});
    EXPECT_THAT(r.log, ElementsAreArray(expected));
}

} // namespace

namespace {

TEST(Armv7mProbe, ExceptionEntryAndReturnClearTheExclusiveMonitor) {
    NEEDS_EXACT_ENGINE("keeps the exclusive monitor over exception entry and return");
    auto b = probe::load("core_exclusive");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << last_fault(*b);
    constexpr uint32_t kFailed = 1u << 16;
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           2,           // marked: stored
                           kFailed | 2, // not marked
                           kFailed | 2, // CLREX
                           kFailed | 2, // SVC
                           kFailed | 2, // an interrupt
                           kFailed | 2, // the handler marked it, its return cleared it
                           0x11,        // STREXB
                           0x1001,      // STREXH
                           0x600D,
                       }));
}

} // namespace

namespace {

TEST(Armv7mProbe, DspInstructionsOfArmv7emAreUndefined) {
    auto b = probe::load("core_dsp");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << last_fault(*b);
    constexpr int kDsp = 37; // the probe's dsp_0 ... dsp_36
    std::vector<uint32_t> expected;
    for (int i = 0; i < kDsp; ++i)
        expected.push_back(kUndefinstr + b->address_of("dsp_" + std::to_string(i)) -
                           b->address_of("dsp_0"));
    const int64_t product = int64_t{-1000} * -3000 + 5;
    expected.insert(expected.end(),
                    {0xFFFFFF80u, 0, 0xFFFFF00Du, 0xF0, static_cast<uint32_t>(product),
                     static_cast<uint32_t>(product >> 32), 58, 0x600D});
    EXPECT_THAT(r.log, ElementsAreArray(expected));
}

} // namespace

namespace {

TEST(Armv7mProbe, AnInterworkingBranchToAnEvenAddressIsInvstateAtTheTarget) {
    NEEDS_EXACT_ENGINE("runs the target of a BX to an even address in Thumb state");
    auto b = probe::load("core_thumb_only");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << last_fault(*b);
    const uint32_t target = b->address_of("landing") & ~1u;
    std::vector<uint32_t> expected;
    for (int i = 0; i < 4; ++i) // BX, POP {pc}, LDR pc, LDM {.., pc}
        expected.insert(expected.end(), {kInvstate, target, 0});
    expected.insert(expected.end(), {0x30F, 0x600D}); // MOV pc
    EXPECT_THAT(r.log, ElementsAreArray(expected));
}

} // namespace

namespace {

TEST(Armv7mProbe, SpecialRegistersReadAndWriteAsArmv7mDefines) {
    NEEDS_EXACT_ENGINE("keeps BASEPRI's 8 bits and the stack pointers' low bits, and sets "
                       "FAULTMASK in NMI");
    auto b = probe::load("core_special_regs");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << last_fault(*b);
    EXPECT_THAT(r.log,
                ElementsAreArray<uint32_t>({
                    1,          0,          1,          0,       // CPSID/CPSIE i, f
                    0x40,       0x40,       0x20,       0x20, 0, // BASEPRI, BASEPRI_MAX
                    0xF8000000, 0xF8000000, 0,                   // APSR, xPSR, IPSR+EPSR
                    0,          2,          1,                   // PSP, CONTROL.SPSEL, SP is PSP
                    11,         0,          0xFFFFFFFD, // in SVCall: IPSR, CONTROL, EXC_RETURN
                    2,          0,                      // back in thread mode
                    1,          0,          1,          // unprivileged: CONTROL, MSP, CONTROL
                    0,          0x40,       0,          // after SVC 1: CONTROL, BASEPRI, PRIMASK
                    0,          0,          2,          // NMI: FAULTMASK, IPSR
                    0x600D,
                }));
}

} // namespace

namespace {

// On libunicorn the interrupt comes at the end of the translated block (a few
// instructions late, docs/timing.md), with the IT block's instructions run
// as their conditions say.
TEST(Armv7mProbe, AStoreInsideAnItBlockIsFollowedByItsInterruptAtOnce) {
    auto b = probe::load("core_it_store");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << last_fault(*b);
    ASSERT_EQ(r.log.size(), 8u);
    EXPECT_EQ(r.log[2], 1u); // ADDEQ after the handler, not ADDNE
    EXPECT_EQ(r.log[3], 1u); // not stored, not pended
    EXPECT_EQ(r.log[6], 9u);
    EXPECT_EQ(r.log[7], 0x600Du);
    if (sim::default_engine() == sim::Engine::Unicorn)
        return;
    constexpr uint32_t kItteSecond = 3u << 10;     // ITTE EQ, after its first instruction
    EXPECT_EQ(r.log[0], b->address_of("it_next")); // taken inside the block
    EXPECT_EQ(r.log[1], kItteSecond);
    EXPECT_EQ(r.log[4], b->address_of("it_after")); // right after the block
    EXPECT_EQ(r.log[5], 0u);
}

} // namespace
