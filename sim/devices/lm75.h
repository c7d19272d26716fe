// LM75-type digital temperature sensor on I2C (the board's STLM75), after the
// LM75 datasheet's register interface.
//
// What is modelled
//   - 7-bit address 0x48 (A2..A0 low): 0x90 to write, 0x91 to read.
//   - The pointer register (first byte of a write): 0 temperature, 1
//     configuration, 2 Thyst, 3 Tos. Only bits 1..0 are kept (the datasheet
//     asks for bits 7..2 to be 0).
//   - Reads start at the pointed register; the two-byte registers
//     (temperature, Thyst, Tos) give MSB then LSB, configuration one byte, and
//     a longer read repeats the register. The value is latched when the read
//     is addressed, so a conversion cannot tear the two bytes.
//   - Temperature register: bits 15..7 the temperature as a 9-bit two's
//     complement number of 0.5 degC steps, i.e. round(2 T). The rounding is
//     half away from zero (24.75 -> 25.0, -0.25 -> -0.5), T is first clamped to
//     the sensor's range -55..+125 degC. Bits 6..0: what this part returns
//     there is not specified; the model returns low_bits (0 by default) so a
//     test can show that the reader ignores them.
//   - Writes after the pointer: configuration (one byte, bits 4..0 kept; 7..5
//     read as 0), Thyst and Tos (MSB, LSB; bits 15..7 kept, the rest read 0).
//     Writes to the read-only temperature register are acknowledged and
//     dropped. Power-on values: configuration 0, Thyst 75 degC (0x4B00),
//     Tos 80 degC (0x5000), pointer 0.
//   - The temperature follows the options: a fixed temperature_c, or a
//     profile of steps (from each step's virtual time on, its value; before
//     the first step, temperature_c).
//   - Faults for the firmware's error paths (SensorFault):
//       Present    normal part
//       Absent     never acknowledges its address
//       NackData   acknowledges its address, not the data bytes written to it
//                  (the pointer byte); reads still return the register
//       StuckBusy  holds SDA low for ever: the bus never becomes free
//       Stall      holds SCL low before it sends the second byte of each read
//                  for stall_time (default 100 ms), then sends it
//     appear_after: the part is missing from the bus (no acknowledge) before
//     that virtual time; from then on it behaves as `fault` says, Absent
//     counting as Present.
//
// What is not modelled: the OS output (comparator/interrupt mode, fault queue,
// polarity are stored in the configuration only), shutdown (the temperature
// keeps following the options), conversion time (the register always holds
// the current temperature), the bus time-out some LM75 variants have.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/clock.h"
#include "sim/devices/i2c_bus.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class SensorFault { Present, Absent, NackData, StuckBusy, Stall };

using TempProfile = std::vector<std::pair<Picoseconds, double>>;

struct Lm75Options {
    double temperature_c = 25.0;
    TempProfile profile; // steps in increasing time
    SensorFault fault = SensorFault::Present;
    std::optional<Picoseconds> appear_after;
    Picoseconds stall_time = 100 * kMillisecond;
    uint8_t low_bits = 0; // bits 6..0 of the temperature register's LSB
};

class Lm75 : public I2cDevice, public SnapshotPart {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint8_t kAddress = 0x48;

    Lm75(const VirtualClock& clock, Lm75Options options = {});

    uint8_t address7() const override { return kAddress; }
    void on_start() override;
    void on_stop() override;
    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    bool holds_sda_low() const override { return opt_.fault == SensorFault::StuckBusy; }
    Picoseconds stretch_before_byte(int index) override;

    // Test hooks.
    void set_temperature(double celsius) {
        opt_.temperature_c = celsius;
        opt_.profile.clear();
    }
    void set_low_bits(uint8_t bits) { opt_.low_bits = bits & 0x7F; }
    // Another part in the same socket from now on, at power-up state with
    // `options` (a sensor that fails or comes back under a running board).
    // Call it between transfers, with the bus idle.
    void replace(Lm75Options options);
    double temperature_at(Picoseconds t) const;
    // The 16-bit temperature register for a temperature.
    static uint16_t temperature_register(double celsius, uint8_t low_bits = 0);

    struct Registers {
        uint8_t pointer = 0;
        uint8_t config = 0;
        uint16_t thyst = 0x4B00;
        uint16_t tos = 0x5000;
    };
    const Registers& registers() const { return r_; }

    // What the part has seen on the bus.
    struct Seen {
        int starts = 0;    // START or repeated START
        int addressed = 0; // address acknowledged
        int written = 0;   // data bytes received
        int read = 0;      // data bytes sent
    };
    const Seen& seen() const { return seen_; }

private:
    bool on_bus() const;
    uint16_t current_register() const;

    const VirtualClock& clock_;
    Lm75Options opt_;
    Registers r_;
    Seen seen_;
    enum class Phase { Idle, Pointer, Data, Read } phase_ = Phase::Idle;
    int data_index_ = 0; // bytes since the pointer (writes) or the address (reads)
    uint16_t latched_ = 0;
    uint8_t write_msb_ = 0;
};

// Command-line forms. Each returns nothing and sets `error` for bad input.
//   --temp C              "-18.5", within -55..125
//   --temp-profile LIST   "0s=25,4s=-18.5,8s=125": time=temperature steps,
//                         times (parse_duration) strictly increasing
//   --sensor FAULT        present | absent | nack-data | stuck-busy | stall
//   --sensor-after TIME   a duration ("2s", "500ms")
std::optional<double> parse_temperature(const std::string& text, std::string* error);
std::optional<TempProfile> parse_temp_profile(const std::string& text, std::string* error);
std::optional<SensorFault> parse_sensor_fault(const std::string& text, std::string* error);
std::optional<Picoseconds> parse_sensor_after(const std::string& text, std::string* error);

} // namespace sim
