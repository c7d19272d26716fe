// The core's architectural details as firmware written elsewhere relies on
// them: exception frames, bit-band aliases, the execute-never region and the
// instructions a Cortex-M3 does not have. Each expected value is the one the
// ARMv7-M architecture (or the reference manual) gives.
#include "probe_harness.h"

#include "sim/core/hex.h"
#include "sim/run/last_words.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using ::testing::ElementsAreArray;

// Each handler notes its exception number and the stacked xPSR; faults also
// CFSR and the stacked PC; the realignment cases how far below the SP the
// frame went and whether the return restored the SP.
TEST(FrameProbe, EveryExceptionStacksTheArchitecturalXpsr) {
    auto b = probe::load("core_frames");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    auto at = [&](const char* label) { return b->address_of(label); };
    constexpr uint32_t T = 1u << 24, kPreciseBus = 0x8200;
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           11,          0x60000000 | T,      // SVC: Z C
                           15,          0x40000000 | T,      // SysTick: Z
                           11,          0x10000000 | T,      // SVC 1: V
                           44,          0x80000000 | T | 11, // TIM2 over SVCall
                           14,          0x30000000 | T,      // PendSV: C V
                           2,           0x90000000 | T,      // NMI: N V
                           6,           0x40000000 | T,
                           1u << 16,    at("at_udf"),                             // UNDEFINSTR
                           5,           0x60000000 | T | (2u << 25) | (1u << 10), // ITTE, first
                           kPreciseBus, at("it_first"),                           //
                           5,           0x60000000 | T | (3u << 10),              // ITTE, second
                           kPreciseBus, at("it_second") + 6,                      //
                           45,          0x40000000 | T,                           // TIM3
                           44,          0x40000000 | T,                           // tail-chained
                           11,          0x60000000 | T | (1u << 9),
                           0x24,        1, // STKALIGN, 8n+4
                           11,          0x60000000 | T,
                           0x20,        1, // STKALIGN, 8n
                           11,          0x60000000 | T,
                           0x20,        1,              // no STKALIGN
                           11,          0x20000000 | T, // SVC clears T
                           6,           0x20000000,
                           1u << 17,    at("at_invstate"), // INVSTATE
                       }));
}

} // namespace

namespace {

// Exception, CFSR, HFSR and stacked PC of each fetch; with the faults
// enabled, then with them disabled (escalated: HFSR.FORCED).
TEST(FetchProbe, ExecuteNeverIsMemManageAndNothingThereIsBusFault) {
    auto b = probe::load("core_execute_never");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    constexpr uint32_t kMem = 4, kBus = 5, kHard = 3, kIaccviol = 1, kIbuserr = 1u << 8,
                       kForced = 1u << 30;
    const uint32_t xn[] = {0xFFFFFFFE, 0xE000E000, 0x40010000, 0xA0000000};
    std::vector<uint32_t> expected;
    for (const uint32_t pc : xn)
        expected.insert(expected.end(), {kMem, kIaccviol, 0, pc});
    expected.insert(expected.end(), {kBus, kIbuserr, 0, 0x00100000});
    for (const uint32_t pc : xn)
        expected.insert(expected.end(), {kHard, kIaccviol, kForced, pc});
    expected.insert(expected.end(), {kHard, kIbuserr, kForced, 0x00100000});
    EXPECT_THAT(r.log, ElementsAreArray(expected));
}

// A chip whose flash is erased: the reset vector 0xFFFFFFFF sends the first
// fetch into the system region, an IACCVIOL that escalates, and HardFault's
// vector is erased too: the core locks up.
TEST(FetchProbe, AnErasedVectorTableLocksUpOnAnExecuteNeverFetch) {
    auto b = probe::load("core_execute_never");
    const std::vector<uint8_t> erased(0x130, 0xFF);
    b->machine().write_flash(0, erased.data(), static_cast<uint32_t>(erased.size()));
    b->machine().reset_core();
    const auto r = probe::run(*b);
    EXPECT_EQ(r.stop, sim::Machine::Stop::Lockup);
    ASSERT_TRUE(b->machine().lockup());
    const std::string& fault = b->machine().lockup()->fault;
    EXPECT_NE(fault.find("IACCVIOL"), std::string::npos) << fault;
    EXPECT_EQ(fault.find("IBUSERR"), std::string::npos) << fault;
    EXPECT_EQ(fault.find("MMARVALID"), std::string::npos) << fault;
}

} // namespace

namespace {

TEST(BitBandProbe, AnAliasFaultsOrNotExactlyAsTheDirectAccess) {
    auto b = probe::load("core_bitband");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    constexpr uint32_t kPrecise = 0xBF008200, kImprecise = 0xBF000400;
    const uint32_t past = 0x40030000, past_alias = 0x42000000 + 0x30000 * 32 + 8 * 4;
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           0xCA5E0000, 0, 0,                                 // SDIO: no fault
                           0xCA5E0001, 0, 0,                                 // reserved: no fault
                           0xCA5E0002, kPrecise, past, kPrecise, past_alias, // loads
                           0xDEAD, 0xDEAD,                                   // (skipped)
                           kImprecise,                                       // the aliased store
                       }));
    // Reported once each, as the direct accesses are: SDIO's unclocked read
    // and write (two messages: the aliased read and the read half of the
    // aliased write are the same access as the direct read), the reserved
    // address as a guest error.
    int sdio = 0, reserved = 0;
    for (const auto& m : b->diagnostics().messages()) {
        sdio += m.text.find("SDIO") != std::string::npos;
        reserved += m.text.find("0x40003400") != std::string::npos;
    }
    EXPECT_EQ(sdio, 2);
    EXPECT_EQ(reserved, 1);
}

} // namespace

namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The probe programs' layout: segment 0 code, 1 .data+.bss, 2 .heap and
// 3 .stack, the last two without bytes in the file.
Elf32_Phdr* segments(std::vector<uint8_t>& elf) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    EXPECT_EQ(eh.e_phnum, 4);
    return reinterpret_cast<Elf32_Phdr*>(elf.data() + eh.e_phoff);
}

// Images the probe's loader (OpenOCD, gdb's `load`) flashes and the board
// runs: what differs is only space without bytes, which is not loaded. Each
// runs as the unchanged image does; space past RAM is said once.
TEST(LoaderProbe, SegmentsWithoutBytesAreNotLoadedSoTheyMayOverlapOrReachPastRam) {
    struct Case {
        const char* name;
        void (*change)(Elf32_Phdr* ph);
        bool warned;
    };
    const Case cases[] = {
        {"unchanged", [](Elf32_Phdr*) {}, false},
        {"heap over the stack",
         [](Elf32_Phdr* ph) { ph[2].p_vaddr = ph[2].p_paddr = ph[3].p_vaddr; }, false},
        {"heap over .bss", [](Elf32_Phdr* ph) { ph[2].p_vaddr = ph[1].p_vaddr + ph[1].p_filesz; },
         false},
        {"heap past RAM, over the stack", [](Elf32_Phdr* ph) { ph[2].p_memsz = 0x20000; }, true},
        {"stack wholly outside memory", [](Elf32_Phdr* ph) { ph[3].p_vaddr = 0x30000000; }, true},
    };
    const auto original = read_bytes(probe::elf("usart_hello"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto elf = original;
        c.change(segments(elf));
        const std::string path =
            ::testing::TempDir() + "/loader-" + std::to_string(&c - cases) + ".elf";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(elf.data()),
                   static_cast<std::streamsize>(elf.size()));
        sim::BoardOptions options;
        options.quiet = true;
        sim::Board b(options);
        std::string error;
        ASSERT_TRUE(b.load(path, error)) << error;
        std::string text;
        b.on_serial_tx(1,
                       [&](sim::Picoseconds, uint16_t bits) { text += static_cast<char>(bits); });
        const auto r = probe::run(b);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(text, "hello, world 42\n");
        int warnings = 0;
        for (const auto& m : b.diagnostics().messages())
            warnings += m.kind == sim::Diagnostics::Kind::Warning &&
                        m.text.find("past flash and RAM") != std::string::npos;
        EXPECT_EQ(warnings, c.warned ? 1 : 0);
    }
}

} // namespace

namespace {

// --strict ends the run on faults, guest errors and unmodelled features;
// --strict=reserved also on writes of reserved bits, which the chip
// ignores (SMPR1 reads back without them).
TEST(StrictProbe, ReservedBitsEndOnlyTheReservedLevel) {
    struct Case {
        const char* probe;
        bool strict, reserved, touch_sdio;
        const char* failure; // nullptr: runs to its end
    };
    const Case cases[] = {
        {"strict_levels", false, false, false, nullptr},
        {"strict_levels", true, false, false, nullptr},
        {"strict_levels", true, true, false, "reserved bits written: RCC: APB1RSTR"},
        {"strict_levels", false, false, true, nullptr},
        {"strict_levels", true, false, true, "guest error: SDIO"},
        {"core_faults", true, false, false, "fault: UsageFault: undefined instruction"},
        {"core_bitband", true, false, false, "guest error: SDIO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.probe) + (c.strict ? " --strict" : "") +
                     (c.reserved ? "=reserved" : "") + (c.touch_sdio ? " with SDIO" : ""));
        sim::BoardOptions options;
        options.strict = c.strict;
        options.strict_reserved = c.reserved;
        auto b = probe::load(c.probe, options);
        auto r = probe::run(*b);
        if (c.touch_sdio && r.done)
            b->machine().call(b->address_of("touch_sdio"), {});
        if (!c.failure) {
            EXPECT_TRUE(r.done);
            EXPECT_FALSE(b->machine().failure());
            if (std::string(c.probe) == "strict_levels") {
                EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({0x00FFFFFF}));
            }
            continue;
        }
        ASSERT_TRUE(b->machine().failure());
        EXPECT_EQ(b->machine().failure()->rfind(c.failure, 0), 0u) << *b->machine().failure();
    }
}

} // namespace

namespace {

// The report's last characters were in the USART when the core locked up:
// they still leave, one frame after the other at the baud rate, and the
// lockup keeps the time it happened.
TEST(LastWordsProbe, ALockupLetsTheSerialBytesAlreadyCommittedLeave) {
    auto b = probe::load("fault_report");
    std::string text;
    std::vector<sim::Picoseconds> at;
    b->on_serial_tx(1, [&](sim::Picoseconds t, uint16_t bits) {
        text += static_cast<char>(bits);
        at.push_back(t);
    });
    const auto r = probe::run(*b);
    ASSERT_EQ(r.stop, sim::Machine::Stop::Lockup);
    const sim::LockupInfo l = *b->machine().lockup();
    EXPECT_EQ(l.handler, "HardFault_Handler");
    const std::string report = "boot\r\nHardFault: CFSR 0x00000400\r\n";
    EXPECT_LT(text.size(), report.size()) << "nothing was left in the USART";
    sim::run::drain_last_words(*b);
    EXPECT_EQ(text, report);
    // 10 bits at 8 MHz / 833 each; the last two left after the lockup.
    constexpr sim::Picoseconds kFrame = 10 * 833 * 125'000;
    ASSERT_EQ(at.size(), report.size());
    EXPECT_EQ(at.back() - at[at.size() - 2], kFrame);
    EXPECT_GT(at[at.size() - 2], l.time);
    EXPECT_LE(at.back() - l.time, 2 * kFrame);
    // The message gives the lockup's time, not the drain's end.
    char when[32];
    std::snprintf(when, sizeof when, "after %.6f s", sim::to_seconds(l.time));
    EXPECT_NE(sim::run::lockup_message(*b, l).find(when), std::string::npos)
        << sim::run::lockup_message(*b, l);
    EXPECT_LT(l.time, b->now());
}

} // namespace

namespace {

struct Lockup {
    sim::LockupInfo info;
    std::string message;
};

Lockup lockup_of(const char* function) {
    auto b = probe::load("core_names");
    EXPECT_TRUE(probe::run(*b).done);
    EXPECT_FALSE(b->machine().call(b->address_of(function), {}));
    if (!b->machine().lockup()) {
        ADD_FAILURE() << function << " did not lock up";
        return {};
    }
    return {*b->machine().lockup(), sim::run::lockup_message(*b, *b->machine().lockup())};
}

// Of a handler's aliases the one that names the running exception, else the
// global one over the weak ones.
TEST(NamesProbe, ALockupNamesTheGlobalHandlerOrTheRunningExceptionsAlias) {
    EXPECT_EQ(lockup_of("case_tim3").info.handler, "blocking_handler");
    EXPECT_EQ(lockup_of("case_exti0").info.handler, "EXTI0_IRQHandler");
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The instruction that faulted, by mnemonic, address and function, once in
// the whole message; never the function the core went on to.
TEST(NamesProbe, AFaultMessageNamesTheFaultingInstructionOnce) {
    auto image = probe::load("core_names");
    struct Case {
        const char* function;
        const char* label;
        const char* insn;
    };
    const Case cases[] = {
        {"case_store_then_call", "at_store", "STR"},
        {"case_fsmc_store_then_call", "at_fsmc_store", "STR"},
        {"case_load", "at_load", "LDR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        const Lockup l = lockup_of(c.function);
        const std::string at = sim::hex8(image->address_of(c.label));
        EXPECT_EQ(l.info.fault_pc, image->address_of(c.label));
        EXPECT_EQ(count(l.message, at), 1u) << l.message;
        EXPECT_NE(l.message.find(std::string(c.insn) + " at " + at + " (" + c.function + ")"),
                  std::string::npos)
            << l.message;
        EXPECT_EQ(l.message.find("next_function"), std::string::npos) << l.message;
    }
}

} // namespace

namespace {

TEST(Armv7mProbe, Armv8mOnlyEncodingsAreUndefinedAndNoStackLimitFires) {
    auto b = probe::load("core_armv8m");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    constexpr uint32_t kUndefinstr = 1u << 16;
    std::vector<uint32_t> expected;
    for (const char* label :
         {"at_tt", "at_sg", "at_lda", "at_stl", "at_ldaex", "at_stlexb", "at_mrs", "at_msr"})
        expected.insert(expected.end(), {kUndefinstr, b->address_of(label)});
    expected.push_back(0x600D);
    EXPECT_THAT(r.log, ElementsAreArray(expected));
}

} // namespace

namespace {

// A debugger's single step onto one takes the fault as running does.
TEST(Armv7mProbe, ASingleStepOntoAnArmv8mEncodingIsUndefinedToo) {
    auto b = probe::load("core_armv8m");
    auto& m = b->machine();
    const uint32_t at = b->address_of("at_sg");
    m.add_breakpoint(at);
    ASSERT_EQ(m.run_until(sim::kSecond), sim::Machine::Stop::Breakpoint);
    ASSERT_EQ(m.cpu().reg(sim::Reg::PC), at);
    m.remove_breakpoint(at);
    m.step();
    EXPECT_EQ(m.current_exception(), 6u); // UsageFault
    EXPECT_EQ(m.scs().cfsr(), 1u << 16);
}

} // namespace
