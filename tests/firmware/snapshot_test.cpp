// Whole-board snapshots of the real images: a board run straight to T2, and
// a board run to T1, saved, restored onto a fresh board and run on to T2,
// end in the same state — the same panel, LEDs, instruction and cycle
// counts, the same frames on the serial ports after T1 and the same next
// snapshot, byte for byte. And a snapshot is refused on another image or
// another board.
#include "harness.h"
#include "sim/core/cpu.h"
#include "sim/core/snapshot.h"
#include "sim/devices/usb_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using fwtest::BoardPtr;
using fwtest::boot;

using Frames = std::vector<std::pair<sim::Picoseconds, uint16_t>>;

struct Watched {
    BoardPtr board;
    Frames serial;
};

Watched start(const char* image, sim::BoardOptions o = {}) {
    Watched w{boot(image, o), {}};
    for (int port = 1; port <= 5; ++port)
        w.board->on_serial_tx(port, [&serial = w.serial, port](sim::Picoseconds t, uint16_t f) {
            serial.emplace_back(t, static_cast<uint16_t>(port << 12 | f));
        });
    return w;
}

struct RoundTrip {
    const char* image;
    sim::Picoseconds t1, t2;
};

TEST(BoardSnapshot, RestoredRunEndsAsTheStraightRun) {
    const RoundTrip cases[] = {
        {VISTARO_ELF, 150 * sim::kMillisecond, 400 * sim::kMillisecond},
        {TERMARO_ELF, 120 * sim::kMillisecond, 700 * sim::kMillisecond},
        {VISTARO_ELF, 3 * sim::kMicrosecond + 7, 50 * sim::kMillisecond}, // during bring-up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " at " + std::to_string(c.t1));
        Watched straight = start(c.image);
        straight.board->run_until(c.t1);
        const std::vector<uint8_t> at_t1 = straight.board->save_snapshot().finish();
        const size_t frames_before = straight.serial.size();
        straight.board->run_until(c.t2);

        Watched restored = start(c.image);
        sim::SnapshotReader in(at_t1);
        restored.board->restore_snapshot(in);
        EXPECT_EQ(restored.board->now(), in.header().time_ps);
        restored.board->run_until(c.t2);

        EXPECT_EQ(restored.board->now(), straight.board->now());
        EXPECT_EQ(restored.board->machine().instructions(),
                  straight.board->machine().instructions());
        EXPECT_EQ(restored.board->clock().cycles(), straight.board->clock().cycles());
        EXPECT_TRUE(restored.board->screen() == straight.board->screen());
        EXPECT_EQ(restored.board->leds(), straight.board->leds());
        for (const auto r : {sim::Reg::PC, sim::Reg::SP, sim::Reg::XPSR, sim::Reg::R0})
            EXPECT_EQ(restored.board->machine().cpu().reg(r),
                      straight.board->machine().cpu().reg(r));
        EXPECT_EQ(restored.serial,
                  Frames(straight.serial.begin() + static_cast<long>(frames_before),
                         straight.serial.end()));
        // Everything else the snapshot holds, compared part by part.
        const sim::SnapshotReader a(restored.board->save_snapshot().finish());
        const sim::SnapshotReader b(straight.board->save_snapshot().finish());
        for (const auto& [name, bytes] : b.sections()) {
            const auto it = a.sections().find(name);
            EXPECT_TRUE(it != a.sections().end() && it->second == bytes) << "part " << name;
        }
    }
}

// The engine new boards get, for the scope of a test.
struct EngineScope {
    explicit EngineScope(sim::Engine e) : saved(sim::default_engine()) {
        sim::set_default_engine(e);
    }
    ~EngineScope() { sim::set_default_engine(saved); }
    sim::Engine saved;
};

// A snapshot taken at T2 by a run restored from one taken at T1 is the
// file the straight run writes at T2, byte for byte, on both engines: the
// straight run stops at T1 to save and the restored run does not, so
// nothing that depends on where a run was stopped may be in the file.
TEST(BoardSnapshot, SnapshotOfARestoredRunIsTheStraightRunsFile) {
    for (const sim::Engine engine : {sim::Engine::Unicorn, sim::Engine::Dynarmic}) {
        const EngineScope scope(engine);
        for (const char* image : {VISTARO_ELF, TERMARO_ELF}) {
            SCOPED_TRACE(std::string(image) + " on " + sim::engine_name(engine));
            const sim::Picoseconds t1 = 100 * sim::kMillisecond + 4321;
            const sim::Picoseconds t2 = 300 * sim::kMillisecond + 17;
            Watched straight = start(image);
            straight.board->run_until(t1);
            const std::vector<uint8_t> at_t1 = straight.board->save_snapshot().finish();
            straight.board->run_until(t2);
            const std::vector<uint8_t> at_t2 = straight.board->save_snapshot().finish();

            Watched restored = start(image);
            sim::SnapshotReader in(at_t1);
            restored.board->restore_snapshot(in);
            restored.board->run_until(t2);
            const std::vector<uint8_t> again = restored.board->save_snapshot().finish();
            ASSERT_EQ(again.size(), at_t2.size());
            const auto differ = std::mismatch(again.begin(), again.end(), at_t2.begin());
            EXPECT_TRUE(differ.first == again.end())
                << "first difference at byte " << (differ.first - again.begin());
        }
    }
}

// Small programs of our own, each keeping one part busy across the
// snapshot (timers, DMA, ADC, the RTC, I2C, USART, SPI flash, bxCAN, an RTOS
// switching threads from SysTick); the snapshot is taken wherever the
// instant falls (a bit on the I2C wire, the serial flash busy).
TEST(BoardSnapshot, ProbesRestoredEndAsTheirStraightRuns) {
    const char* probes[] = {"core_rtos", "core_systick",      "timer_pwm",  "timer_chain",
                            "dma_m2m",   "adc_timer_trigger", "backup_rtc", "i2c_irq_read",
                            "usart_dma", "usart_tx_pin",      "spi_flash",  "can_loopback"};
    for (const char* name : probes) {
        SCOPED_TRACE(name);
        const std::string image = std::string(FIRMWARE_DIR) + "/probes/" + name + ".elf";
        Watched straight = start(image.c_str());
        // Some probes provoke guest errors on purpose; their own tests check them.
        fwtest::expect_diagnostic(straight.board, "");
        const sim::Picoseconds t1 = 2 * sim::kMillisecond + 333;
        straight.board->run_until(t1);
        std::vector<uint8_t> at_t1;
        try {
            at_t1 = straight.board->save_snapshot().finish();
        } catch (const sim::SnapshotError& e) {
            ADD_FAILURE() << e.what();
        }
        ASSERT_FALSE(at_t1.empty()) << "no snapshot taken";
        const size_t frames_before = straight.serial.size();
        const sim::Picoseconds t2 = 30 * sim::kMillisecond;
        straight.board->run_until(t2);

        Watched restored = start(image.c_str());
        fwtest::expect_diagnostic(restored.board, "");
        sim::SnapshotReader in(at_t1);
        restored.board->restore_snapshot(in);
        restored.board->run_until(t2);
        EXPECT_EQ(restored.board->now(), straight.board->now());
        EXPECT_EQ(restored.board->machine().instructions(),
                  straight.board->machine().instructions());
        EXPECT_EQ(restored.board->clock().cycles(), straight.board->clock().cycles());
        EXPECT_EQ(restored.board->leds(), straight.board->leds());
        EXPECT_EQ(restored.serial,
                  Frames(straight.serial.begin() + static_cast<long>(frames_before),
                         straight.serial.end()));
        for (const auto r : {sim::Reg::PC, sim::Reg::SP, sim::Reg::R0, sim::Reg::R4})
            EXPECT_EQ(restored.board->machine().cpu().reg(r),
                      straight.board->machine().cpu().reg(r));
        if (straight.board->machine().lockup() || straight.board->machine().failure() ||
            straight.board->machine().exit_status())
            continue; // ended: nothing more to save
        const sim::SnapshotReader a(restored.board->save_snapshot().finish());
        const sim::SnapshotReader b(straight.board->save_snapshot().finish());
        for (const auto& [part, bytes] : b.sections()) {
            EXPECT_TRUE(a.sections().at(part) == bytes) << "part " << part;
        }
    }
}

// A snapshot taken between two stores to the panel in one straight run of
// code (the second waits for the first's FSMC cycle, through the write
// buffer): the restored run charges that wait as the straight run does. The
// point is found by single steps once vistaro draws text.
TEST(BoardSnapshot, TakenBetweenTwoPanelStores) {
    Watched straight = start(VISTARO_ELF);
    sim::Board& b = *straight.board;
    const auto draw = b.image().symbol("LCD_DrawChar");
    ASSERT_TRUE(draw);
    for (sim::Picoseconds t = sim::kSecond; t < 5 * sim::kSecond; t += sim::kMillisecond) {
        b.run_until(t);
        if (b.machine().cpu().reg(sim::Reg::PC) - draw->address < draw->size)
            break;
    }
    auto next_is_store = [&b] {
        const uint32_t pc = b.machine().cpu().reg(sim::Reg::PC);
        const uint16_t hw = b.read_u16(pc);
        return (hw & 0xFE00) == 0x8000 || (hw & 0xFFF0) == 0xF8A0; // STRH (imm), STRH.W
    };
    bool found = false;
    for (int n = 0; n < 100'000 && !found; ++n) {
        const uint64_t writes = b.lcd().bus_writes();
        b.machine().step();
        found = b.lcd().bus_writes() == writes + 1 && next_is_store();
    }
    ASSERT_TRUE(found) << "no store to the panel right after another";
    const sim::Picoseconds t2 = b.now() + 20 * sim::kMillisecond;
    const std::vector<uint8_t> at_t1 = b.save_snapshot().finish();
    b.run_until(t2);

    Watched restored = start(VISTARO_ELF);
    sim::SnapshotReader in(at_t1);
    restored.board->restore_snapshot(in);
    restored.board->run_until(t2);
    EXPECT_EQ(restored.board->clock().cycles(), b.clock().cycles());
    EXPECT_EQ(restored.board->machine().instructions(), b.machine().instructions());
    EXPECT_EQ(restored.board->machine().cpu().reg(sim::Reg::PC),
              b.machine().cpu().reg(sim::Reg::PC));
    EXPECT_TRUE(restored.board->screen() == b.screen());
}

TEST(BoardSnapshot, RefusedOnAnotherImageOrBoardInOneLine) {
    Watched vistaro = start(VISTARO_ELF);
    vistaro.board->run_until(20 * sim::kMillisecond);
    const std::vector<uint8_t> snap = vistaro.board->save_snapshot().finish();
    sim::BoardOptions other_panel;
    other_panel.panel = sim::PanelKind::Hx8347d;
    const struct {
        const char* name;
        const char* image;
        sim::BoardOptions options;
        const char* says;
    } cases[] = {
        {"another image", TERMARO_ELF, {}, "another image"},
        {"another panel", VISTARO_ELF, other_panel, "another shape"},
    };
    for (const auto& c : cases) {
        Watched w = start(c.image, c.options);
        std::string why;
        try {
            sim::SnapshotReader in(snap);
            w.board->restore_snapshot(in);
        } catch (const sim::SnapshotError& e) {
            why = e.what();
        }
        EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
    }
}

} // namespace

namespace {

// What is not the board's cannot be saved: a USB/IP client holding the
// device, a scenario's mass-storage command waiting for its answer. Each is
// refused in one line; once it is over, the snapshot is taken.
TEST(BoardSnapshot, RefusedWhileAnotherUserHasTheUsbDevice) {
    const std::string image = std::string(FIRMWARE_DIR) + "/probes/usb_msc_disk.elf";
    Watched w = start(image.c_str());
    fwtest::expect_diagnostic(w.board, "");
    w.board->run_until(400 * sim::kMillisecond);
    sim::UsbHost& host = w.board->usb_host();
    ASSERT_TRUE(host.msc_bound());
    const auto refusal = [&w]() -> std::string {
        try {
            w.board->save_snapshot();
        } catch (const sim::SnapshotError& e) {
            return e.what();
        }
        return "";
    };
    bool answered = false;
    host.msc_read(0, 1, [&answered](const sim::UsbHost::MscResult&) { answered = true; });
    const std::string busy = refusal();
    EXPECT_NE(busy.find("mass-storage command"), std::string::npos) << busy;
    w.board->run_until(w.board->now() + 50 * sim::kMillisecond);
    EXPECT_TRUE(answered);
    EXPECT_EQ(refusal(), "");
    host.claim(true);
    const std::string held = refusal();
    EXPECT_NE(held.find("USB/IP client"), std::string::npos) << held;
    EXPECT_EQ(held.find('\n'), std::string::npos);
    host.claim(false);
    EXPECT_EQ(refusal(), "");
}

} // namespace

namespace {

// Reverse execution records a run instruction by instruction
// (Machine::step_exact, which charges a block at its first instruction) and
// takes its snapshots between any two of them, in the middle of a charged
// block too: a board restored there steps on as the straight one.
TEST(BoardSnapshot, TakenBetweenExactStepsInsideABlock) {
    for (const sim::Engine engine : {sim::Engine::Unicorn, sim::Engine::Dynarmic}) {
        const EngineScope scope(engine);
        for (const auto& [image, steps] : {std::pair{VISTARO_ELF, 3}, std::pair{VISTARO_ELF, 17},
                                           std::pair{TERMARO_ELF, 1}, std::pair{TERMARO_ELF, 9}}) {
            SCOPED_TRACE(std::string(image) + " on " + sim::engine_name(engine) + " after " +
                         std::to_string(steps) + " steps");
            Watched straight = start(image);
            straight.board->run_until(20 * sim::kMillisecond + 1234);
            for (int i = 0; i < steps; ++i)
                straight.board->machine().step_exact();
            const std::vector<uint8_t> snap = straight.board->save_snapshot().finish();
            Watched restored = start(image);
            sim::SnapshotReader in(snap);
            restored.board->restore_snapshot(in);
            for (int i = 0; i < 5000; ++i) {
                straight.board->machine().step_exact();
                restored.board->machine().step_exact();
            }
            EXPECT_EQ(restored.board->machine().cpu().reg(sim::Reg::PC),
                      straight.board->machine().cpu().reg(sim::Reg::PC));
            EXPECT_EQ(restored.board->machine().instructions(),
                      straight.board->machine().instructions());
            EXPECT_EQ(restored.board->clock().cycles(), straight.board->clock().cycles());
            EXPECT_EQ(restored.board->now(), straight.board->now());
            EXPECT_TRUE(restored.board->save_snapshot().finish() ==
                        straight.board->save_snapshot().finish());
            // And a run that goes on from there.
            straight.board->run_until(straight.board->now() + 30 * sim::kMillisecond);
            restored.board->run_until(restored.board->now() + 30 * sim::kMillisecond);
            EXPECT_EQ(restored.board->machine().instructions(),
                      straight.board->machine().instructions());
            EXPECT_TRUE(restored.board->save_snapshot().finish() ==
                        straight.board->save_snapshot().finish());
        }
    }
}

} // namespace
