// Snapshots at arbitrary instants: a straight run of an image saves the
// board every one to three milliseconds (at odd picoseconds, so that the
// instants fall inside I2C bits, serial frames, DMA and ADC transfers, timer
// periods, SD transfers, CAN frames and panel writes); each snapshot is
// restored onto a fresh board, which runs to the next instant and to the
// end. The restored board must save the straight run's file at the next
// instant, byte for byte, and show what the straight run showed from the
// instant of its snapshot on: serial frames, LEDs and pins, I2C traffic,
// what the USB host did and read, CAN frames, audio samples, and the panel
// and the whole board at the end.
#include "harness.h"
#include "sim/core/cpu.h"
#include "sim/core/snapshot.h"
#include "sim/devices/usb_host.h"
#include "sim/periph/i2c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using fwtest::BoardPtr;

// Everything a board shows, one line per event with its virtual time.
struct Recorder {
    std::vector<std::string> log;
    void add(sim::Picoseconds t, const std::string& what) {
        log.push_back(std::to_string(t) + " " + what);
    }
    void attach(sim::Board& b) {
        for (int port = 1; port <= 5; ++port)
            b.on_serial_tx(port, [this, port](sim::Picoseconds t, uint16_t f) {
                add(t, "serial " + std::to_string(port) + " " + std::to_string(f));
            });
        b.on_leds([this](sim::Picoseconds t, const std::array<bool, 4>& on) {
            add(t, std::string("leds ") + (on[0] ? "1" : "0") + (on[1] ? "1" : "0") +
                       (on[2] ? "1" : "0") + (on[3] ? "1" : "0"));
        });
        b.on_pins([this](sim::Picoseconds t, char port, uint16_t changed) {
            add(t, std::string("pins ") + port + " " + std::to_string(changed));
        });
        b.i2c().on_transaction = [this](sim::Picoseconds t, const std::string& text) {
            add(t, "i2c " + text);
        };
        b.i2c().on_lines = [this](sim::Picoseconds t, bool scl, bool sda) {
            add(t, std::string("lines ") + (scl ? "1" : "0") + (sda ? "1" : "0"));
        };
        b.usb_host().on_log = [this](sim::Picoseconds t, const std::string& text) {
            add(t, "usb " + text);
        };
        b.on_can_frame([this](sim::Picoseconds t, const sim::CanFrame& f, bool from_board) {
            std::string data;
            for (unsigned i = 0; i < f.data_bytes(); ++i)
                data += std::to_string(f.data[i]) + ",";
            add(t, "can " + std::to_string(f.id) + " " + std::to_string(from_board) + " " + data);
        });
        b.on_audio([this](sim::Picoseconds t, const sim::I2sFormat&, const int32_t* samples,
                          unsigned count) {
            std::string s = "audio";
            for (unsigned i = 0; i < count; ++i)
                s += " " + std::to_string(samples[i]);
            add(t, s);
        });
    }
};

struct Watched {
    BoardPtr board;
    Recorder rec;
};

std::unique_ptr<Watched> start(const std::string& image, const sim::BoardOptions& o) {
    auto w = std::make_unique<Watched>();
    w->board = fwtest::boot(image, o);
    // Probes provoke guest errors on purpose; their own tests check them.
    fwtest::expect_diagnostic(w->board, "");
    w->rec.attach(*w->board);
    return w;
}

bool ended(const sim::Board& b) {
    const sim::Machine& m = b.machine();
    return m.lockup() || m.failure() || m.exit_status();
}

// Runs to `t`: a run stops early where the chip resets; it goes on.
void run_to(sim::Board& b, sim::Picoseconds t) {
    for (int i = 0; i < 1000 && b.now() < t && !ended(b); ++i)
        b.run_until(t);
}

struct SweepCase {
    std::string name;
    std::string image;
    sim::BoardOptions options;
    std::vector<sim::Picoseconds> instants; // increasing
    sim::Picoseconds end;
    bool usb_configured = false; // the host has enumerated the device by the end
    // What the straight run is given before it starts (the other node's
    // frames on the CAN bus); a restored run has it from the snapshot.
    std::function<void(sim::Board&)> prepare = nullptr;
    // Something the straight run shows after its first snapshot (that the
    // part under test was busy in the window).
    std::string shows = "";
};

// Every one to three milliseconds from `from` to `to`, at odd offsets.
std::vector<sim::Picoseconds> every_few_ms(sim::Picoseconds from, sim::Picoseconds to) {
    std::vector<sim::Picoseconds> out;
    const sim::Picoseconds steps[] = {1 * sim::kMillisecond + 7'777'777,
                                      2 * sim::kMillisecond + 313'131,
                                      2 * sim::kMillisecond + 999'999'937};
    sim::Picoseconds t = from;
    for (size_t k = 0; t < to; ++k, t += steps[k % 3])
        out.push_back(t);
    return out;
}

std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const sim::SnapshotReader ra(a), rb(b);
    for (const auto& [name, bytes] : rb.sections()) {
        const auto it = ra.sections().find(name);
        if (it == ra.sections().end())
            return "no section " + name;
        if (it->second != bytes) {
            const auto d =
                std::mismatch(it->second.begin(), it->second.end(), bytes.begin(), bytes.end());
            return "section '" + name + "' at byte " + std::to_string(d.first - it->second.begin());
        }
    }
    return a == b ? "" : "the headers";
}

void sweep(SweepCase c) {
    SCOPED_TRACE(c.name);
    auto straight = start(c.image, c.options);
    if (c.prepare)
        c.prepare(*straight->board);
    std::vector<std::vector<uint8_t>> snaps;
    std::vector<size_t> marks;
    std::vector<sim::Picoseconds> at;
    for (const sim::Picoseconds t : c.instants) {
        run_to(*straight->board, t);
        if (ended(*straight->board))
            break;
        try {
            snaps.push_back(straight->board->save_snapshot().finish());
        } catch (const sim::SnapshotError& e) {
            ADD_FAILURE() << "no snapshot at " << t << " ps: " << e.what();
            continue;
        }
        marks.push_back(straight->rec.log.size());
        at.push_back(t);
    }
    ASSERT_GE(snaps.size(), 2u) << "the run ended before its snapshots";
    run_to(*straight->board, c.end);
    const bool straight_ended = ended(*straight->board);
    if (!c.shows.empty()) {
        EXPECT_TRUE(std::any_of(
            straight->rec.log.begin() + static_cast<long>(marks[0]), straight->rec.log.end(),
            [&c](const std::string& l) { return l.find(c.shows) != std::string::npos; }))
            << "the straight run shows no '" << c.shows << "'";
    }
    if (c.usb_configured) {
        EXPECT_EQ(straight->board->usb_host().state(), sim::UsbHost::State::Configured);
    }
    const std::vector<uint8_t> final_snap =
        straight_ended ? std::vector<uint8_t>{} : straight->board->save_snapshot().finish();

    for (size_t k = 0; k < snaps.size(); ++k) {
        SCOPED_TRACE("restored at " + std::to_string(at[k]) + " ps");
        auto restored = start(c.image, c.options);
        sim::SnapshotReader in(snaps[k]);
        restored->board->restore_snapshot(in);
        if (k + 1 < snaps.size()) {
            run_to(*restored->board, at[k + 1]);
            const std::string d =
                first_difference(restored->board->save_snapshot().finish(), snaps[k + 1]);
            EXPECT_EQ(d, "") << "the next snapshot differs";
            if (!d.empty())
                continue;
            // The next run from there is the next snapshot's own test; the
            // last few and one in five go on to the end.
            if (k + 4 < snaps.size() && k % 5 != 0) {
                const std::vector<std::string> want(
                    straight->rec.log.begin() + static_cast<long>(marks[k]),
                    straight->rec.log.begin() + static_cast<long>(marks[k + 1]));
                EXPECT_EQ(restored->rec.log, want);
                continue;
            }
        }
        run_to(*restored->board, c.end);
        EXPECT_EQ(ended(*restored->board), straight_ended);
        EXPECT_EQ(restored->board->machine().instructions(),
                  straight->board->machine().instructions());
        EXPECT_TRUE(restored->board->screen() == straight->board->screen());
        const std::vector<std::string> want(straight->rec.log.begin() + static_cast<long>(marks[k]),
                                            straight->rec.log.end());
        EXPECT_EQ(restored->rec.log.size(), want.size());
        EXPECT_TRUE(restored->rec.log == want);
        if (!straight_ended) {
            EXPECT_EQ(first_difference(restored->board->save_snapshot().finish(), final_snap), "");
        }
    }
}

std::string probe(const char* name) {
    return std::string(FIRMWARE_DIR) + "/probes/" + name + ".elf";
}

TEST(SnapshotSweep, BothImagesAtInstantsEveryFewMilliseconds) {
    sim::BoardOptions card;
    for (const sim::Engine engine : {sim::Engine::Unicorn, sim::Engine::Dynarmic}) {
        const sim::Engine saved = sim::default_engine();
        sim::set_default_engine(engine);
        SCOPED_TRACE(sim::engine_name(engine));
        sweep({"vistaro",
               VISTARO_ELF,
               {},
               every_few_ms(1 * sim::kMillisecond, 160 * sim::kMillisecond),
               200 * sim::kMillisecond});
        sweep({"termaro",
               TERMARO_ELF,
               {},
               every_few_ms(1 * sim::kMillisecond, 160 * sim::kMillisecond),
               200 * sim::kMillisecond});
        sim::set_default_engine(saved);
    }
}

// termaro talks to its LM75 over I2C: instants inside its transfers, picked
// from the wire's edges of a first run (between two edges, so inside a bit).
TEST(SnapshotSweep, TermaroInsideItsI2cTransfers) {
    std::vector<sim::Picoseconds> edges;
    {
        auto probe_run = start(TERMARO_ELF, {});
        probe_run->board->i2c().on_lines = [&edges](sim::Picoseconds t, bool, bool) {
            edges.push_back(t);
        };
        run_to(*probe_run->board, 1500 * sim::kMillisecond);
    }
    ASSERT_GT(edges.size(), 40u) << "termaro did not talk to its sensor";
    std::vector<sim::Picoseconds> instants;
    for (size_t i = 1; i + 1 < edges.size() && instants.size() < 40; i += 5)
        if (edges[i + 1] > edges[i] + 2)
            instants.push_back(edges[i] + (edges[i + 1] - edges[i]) / 3 + 1);
    SweepCase c{"termaro", TERMARO_ELF, {}, instants, instants.back() + 50 * sim::kMillisecond};
    c.shows = "RESTART 0x91 ACK"; // a read of the temperature register
    sweep(c);
}

// Probes that keep many peripherals busy.
TEST(SnapshotSweep, ProbesAtInstantsEveryFewMilliseconds) {
    const char* names[] = {"core_rtos",         "timer_pwm",    "timer_chain",  "dma_m2m",
                           "adc_timer_trigger", "backup_rtc",   "i2c_irq_read", "i2c_pos_read",
                           "usart_dma",         "usart_tx_pin", "usart_echo",   "spi_flash",
                           "can_loopback",      "dac_wave",     "i2s_tone",     "wwdg_ewi",
                           "iwdg_reset",        "low_power",    "exti_lamp",    "flash_program",
                           "fsmc_nor",          "fsmc_sram"};
    for (const char* name : names)
        sweep({name,
               probe(name),
               {},
               every_few_ms(300 * sim::kMicrosecond + 11, 30 * sim::kMillisecond),
               35 * sim::kMillisecond});
}

} // namespace

namespace {

// The USB probes from the pull-up through the host's debounce, bus reset,
// enumeration and class drivers (CDC-ACM, HID reports, mass storage):
// snapshots with the host's transfers in flight.
TEST(SnapshotSweep, UsbDevicesFromAttachThroughEnumeration) {
    for (const char* name : {"usb_cdc_echo", "usb_hid_keys", "usb_msc_disk"}) {
        SweepCase c{name,
                    probe(name),
                    {},
                    every_few_ms(95 * sim::kMillisecond + 3, 260 * sim::kMillisecond),
                    280 * sim::kMillisecond,
                    true};
        c.shows = "usb bound"; // a class driver bound after enumeration
        sweep(c);
    }
}

} // namespace

namespace {

// The SD card probe (SDIO with DMA, a FAT volume made by mkfs.fat and
// mcopy): snapshots in the middle of commands and block transfers.
TEST(SnapshotSweep, SdCardTransfers) {
    const std::string dir = ::testing::TempDir();
    const std::string image = dir + "snapshot_sweep_card.img";
    const std::string text = dir + "snapshot_sweep_card.txt";
    std::ofstream(text) << "Hello from the card image.\n";
    std::remove(image.c_str());
    const std::string cmd = "mkfs.fat -C -F 16 -s 4 -n PROBE " + image + " 16384 >/dev/null && " +
                            "mcopy -i " + image + " " + text + " ::HELLO.TXT";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    sim::BoardOptions card;
    card.sd_image = image;
    sweep({"sd_fat", probe("sd_fat"), card,
           every_few_ms(500 * sim::kMicrosecond + 1, 60 * sim::kMillisecond),
           80 * sim::kMillisecond});
}

} // namespace

namespace {

// The NAND flash on FSMC bank 2 (erase, program, ECC) and another node on
// the CAN bus whose frames the probe answers: snapshots with a NAND
// operation busy and a CAN frame on the wire.
TEST(SnapshotSweep, NandAndCanPeer) {
    const std::string nand = ::testing::TempDir() + "snapshot_sweep_nand.bin";
    std::remove(nand.c_str()); // missing: the part starts erased
    sim::BoardOptions o;
    o.nand_image = nand;
    sweep({"nand_ecc", probe("nand_ecc"), o,
           every_few_ms(200 * sim::kMicrosecond + 7, 30 * sim::kMillisecond),
           40 * sim::kMillisecond});
    SweepCase can{"can_peer",
                  probe("can_peer"),
                  {},
                  every_few_ms(100 * sim::kMicrosecond + 13, 30 * sim::kMillisecond),
                  40 * sim::kMillisecond};
    can.shows = "can 293 1"; // the probe's answer to 0x124, from the board
    can.prepare = [](sim::Board& b) {
        b.can_peer().set_present(true);
        for (int i = 0; i < 12; ++i) {
            sim::CanFrame f;
            f.id = 0x124 + static_cast<uint32_t>(i);
            f.dlc = 2;
            f.data[0] = static_cast<uint8_t>(i);
            f.data[1] = 0x5A;
            b.can_peer().send(sim::kMillisecond + static_cast<sim::Picoseconds>(i) * 2'345'678'901,
                              f);
        }
    };
    sweep(can);
}

} // namespace
