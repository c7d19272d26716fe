// Whole-board snapshots of the real images: a board run straight to T2, and
// a board run to T1, saved, restored onto a fresh board and run on to T2,
// end in the same state — the same panel, LEDs, instruction and cycle
// counts, the same frames on the serial ports after T1 and the same next
// snapshot, byte for byte. And a snapshot is refused on another image or
// another board.
#include "harness.h"
#include "sim/core/snapshot.h"

#include <gtest/gtest.h>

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
        // Everything else the snapshot holds, compared part by part. The
        // core's counts are compared above: of its section, the number of
        // instructions fast-forward charged at once may differ, as the
        // restored run learns its loops anew.
        const sim::SnapshotReader a(restored.board->save_snapshot().finish());
        const sim::SnapshotReader b(straight.board->save_snapshot().finish());
        for (const auto& [name, bytes] : b.sections()) {
            if (name == "core")
                continue;
            const auto it = a.sections().find(name);
            EXPECT_TRUE(it != a.sections().end() && it->second == bytes) << "part " << name;
        }
    }
}

// Small programs of our own, each keeping one part busy across the
// snapshot (timers, DMA, ADC, the RTC, I2C, USART, SPI flash, bxCAN, an RTOS
// switching threads from SysTick); a snapshot that falls where a part
// cannot be saved (a bit on the I2C wire, the serial flash busy) is moved
// one microsecond on, as a user would take it again.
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
        sim::Picoseconds t1 = 2 * sim::kMillisecond + 333;
        std::vector<uint8_t> at_t1;
        for (int tries = 0; tries < 100 && at_t1.empty(); ++tries, t1 += sim::kMicrosecond) {
            straight.board->run_until(t1);
            if (straight.board->machine().lockup() || straight.board->machine().failure() ||
                straight.board->machine().exit_status())
                break;
            try {
                at_t1 = straight.board->save_snapshot().finish();
            } catch (const sim::SnapshotError&) {
            }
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
            if (part != "core") {
                EXPECT_TRUE(a.sections().at(part) == bytes) << "part " << part;
            }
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
