// Helpers for the temperature monitor's tests: termaro stopped at main with
// the clock tree set (for calling the sensor driver by name), termaro running
// its loop iteration by iteration, the panel's text read back, and a recorder
// of what the I2C wire carried.
#pragma once

#include "harness.h"

#include "sim/output/screen_text.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace thermo {

constexpr uint32_t kI2c1 = 0x40005400;
constexpr uint32_t kRccAhbenr = 0x40021014;
constexpr uint32_t kAhbDma1 = 1u << 0;
constexpr uint16_t kReadFailed = 0xFFFF; // LM75_ReadTemp when a wait runs out

// termaro at main with RCC_Config done (72 MHz; the bus timing follows the
// APB1 clock). The panel and the FSMC clock are untouched, so PB7 belongs to
// I2C1.
inline fwtest::BoardPtr driver_board(sim::Lm75Options sensor = {}) {
    sim::BoardOptions o;
    o.sensor = sensor;
    auto b = fwtest::boot(TERMARO_ELF, o);
    EXPECT_TRUE(b->run_to("main"));
    EXPECT_EQ(b->call("RCC_Config"), std::optional<uint32_t>(0));
    return b;
}

// The driver's two calls as the monitor makes them: a fresh LM75_Init first.
inline std::optional<uint32_t> init_and(sim::Board& b, const std::string& function) {
    if (!b.call("LM75_Init"))
        return std::nullopt;
    return b.call(function);
}

// termaro's loop, one iteration at a time: to the refresh delay at the end of
// the iteration under way (or of the first one). Going on from a breakpoint
// runs the instruction it stopped at, so a board stopped at LM75_GetStatus or
// at Delay runs exactly one probe per call.
inline bool run_iteration(sim::Board& b) {
    const uint32_t pc = b.machine().cpu().reg(sim::Reg::PC);
    if (pc != b.address_of("LM75_GetStatus") && !b.run_to("LM75_GetStatus"))
        return false;
    return b.run_to("Delay");
}

// The panel's ten text lines in the image's own 16x24 font.
inline std::vector<std::string> panel_text(sim::Board& b) {
    return sim::read_text(b.screen(), b.image_font("16x24"));
}

inline bool all_black(const sim::Picture& p) {
    for (uint16_t px : p.rgb565)
        if (px != 0)
            return false;
    return true;
}

// What the I2C wire carried: the model's decoded transactions, and the START
// and STOP conditions and clock pulses decoded here again from the bare
// levels, independently of the model's decoder. A clock pulse is a high
// phase of SCL during which SDA stays put; SCL let go before a START or a
// STOP (or by a reset) is no clock.
struct Wire {
    explicit Wire(sim::Board& b) {
        b.i2c().on_transaction = [this](sim::Picoseconds t, const std::string& text) {
            transactions.push_back(text);
            transaction_times.push_back(t);
        };
        b.i2c().on_lines = [this](sim::Picoseconds t, bool s_cl, bool s_da) {
            last_change = t;
            if (scl && s_cl && sda != s_da) {
                ++(s_da ? stops : starts);
                sda_moved = true;
            }
            if (!scl && s_cl) {
                rose = t;
                sda_moved = false;
            }
            if (scl && !s_cl && !sda_moved)
                clock_rises.push_back(rose);
            scl = s_cl;
            sda = s_da;
        };
    }
    void clear() {
        transactions.clear();
        transaction_times.clear();
        clock_rises.clear();
        starts = stops = 0;
    }
    std::vector<std::string> transactions;
    std::vector<sim::Picoseconds> transaction_times;
    std::vector<sim::Picoseconds> clock_rises; // when each clock pulse began
    int starts = 0, stops = 0;
    sim::Picoseconds last_change = 0;
    bool scl = true, sda = true;

private:
    sim::Picoseconds rose = 0;
    bool sda_moved = false;
};

// The sensor turned into another part in place, e.g. one that has vanished
// from the bus, while the board runs. Call it between transfers, with the bus
// idle.
inline void replace_sensor(sim::Board& b, const sim::Lm75Options& options) {
    b.sensor().replace(options);
    b.i2c().refresh_lines();
}

} // namespace thermo
