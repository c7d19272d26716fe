// General-purpose I/O port (GPIOA..GPIOG) of the STM32F10x, after RM0008
// ("General-purpose and alternate-function I/Os"). One instance per port.
//
// What is modelled
//   - The pin configuration in CRL (pins 0..7) and CRH (pins 8..15), four bits
//     per pin: MODE[1:0] (00 input, 01 output 10 MHz, 10 output 2 MHz,
//     11 output 50 MHz) and CNF[1:0] (input: 00 analog, 01 floating,
//     10 pull-up/pull-down, 11 reserved; output: 00 push-pull, 01 open-drain,
//     10 alternate-function push-pull, 11 alternate-function open-drain). An
//     input with pull is pulled up when its ODR bit is 1, down when it is 0.
//   - ODR, and its atomic forms BSRR (bits 15:0 set, 31:16 reset; where both
//     are given for a pin, set wins) and BRR (bits 15:0 reset).
//   - IDR as the input Schmitt triggers sample the pins (see levels below).
//   - LCKR and its lock sequence (write LCKK=1, write LCKK=0, write LCKK=1
//     with the same LCK[15:0], read, read). Once LCKK reads 1, the
//     configuration bits of the locked pins stay as they are until the port is
//     reset. A broken sequence just starts over.
//   - The port clock (APB2ENR IOPxEN, hook clock_enabled): while it is off the
//     port ignores writes and reads as 0, as an unclocked APB peripheral does,
//     and the access is reported as a guest error.
//
// Pin levels (level(n)): what the port itself drives onto pin n.
//   - General-purpose push-pull output: ODR. Open-drain output: Low for
//     ODR = 0, HiZ for 1.
//   - Input (any kind): HiZ; a pull resistor is weak and not counted as drive.
//   - Alternate-function output: the port hands the pin to a peripheral. A
//     peripheral model that drives the pin (a timer's output compare, a
//     USART's TX) tells the port with set_alternate_output(); push-pull then
//     gives that level, open-drain Low or HiZ. A pin no model drives (the
//     FSMC's bus pins, I2C, whose wire the board models apart) reads HiZ.
//     A drive that changes faster than it is worth announcing (a USART's
//     TX line during a frame) is live: the port asks for it whenever IDR is
//     read (live_alternate), so a read sees the bit on the line at that
//     moment; IDR is a stable read only while each coming change of a live
//     drive is a scheduled event.
//   on_output_change(mask) is called with the pins whose level(n) changed,
//   after any register write, reset, lock or peripheral drive that changed
//   them. on_input_change(mask) is called with the IDR bits that changed,
//   whatever changed them (a register write, an external level, a
//   peripheral's drive); the EXTI controller's edge detectors hang on it.
//   on_config_change(mask) is called with the pins whose CRL/CRH
//   configuration changed (a write or a reset), so that a peripheral learns
//   when its pin becomes, or stops being, an alternate-function output.
//
// IDR (the sampled pin): an output in push-pull reads its own ODR, an
// alternate-function push-pull output the peripheral's drive. Otherwise
// the pin reads what drives it: an external level set by set_input(), else
// the port's own drive (open-drain low), else the pull resistor; a pin that
// nothing drives or pulls (floating input, released open-drain) reads 0 here,
// where the chip would read an undefined level. In analog mode the Schmitt
// trigger is off and the pin reads 0 (RM0008).
//
// Access size: RM0008 asks for 32-bit accesses to the GPIO registers. The
// APB bridge turns an 8- or 16-bit write into a 32-bit one with the data
// repeated over the word (RM0008, "AHB/APB bridges"); the model does the same,
// so a 16-bit store of 0x0040 to BSRR sets and resets pin 6 (set wins). Reads
// return the addressed lanes of the register.
//
// Register map (offsets from the port base)
//   0x00 CRL  reset 0x4444'4444 (every pin floating input)
//   0x04 CRH  reset 0x4444'4444
//   0x08 IDR  r   15:0 input levels
//   0x0C ODR  reset 0   15:0
//   0x10 BSRR w   15:0 BS (set), 31:16 BR (reset); reads 0
//   0x14 BRR  w   15:0 BR; reads 0
//   0x18 LCKR reset 0   15:0 LCK, 16 LCKK
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

enum class PinMode {
    InputAnalog,
    InputFloating,
    InputPullDown,
    InputPullUp,
    InputReserved, // CNF = 11 with MODE = 00
    OutputPushPull,
    OutputOpenDrain,
    AltPushPull,
    AltOpenDrain,
};

// The pin is driven by a peripheral (an alternate-function output).
inline bool is_alternate_output(PinMode m) {
    return m == PinMode::AltPushPull || m == PinMode::AltOpenDrain;
}

enum class PinSpeed { Input, Max10MHz, Max2MHz, Max50MHz };

enum class PinLevel { Low, High, HiZ };

const char* to_string(PinMode mode);

class Gpio : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    // `port_name` is "GPIOA".."GPIOG".
    Gpio(std::string port_name, Diagnostics* diag);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Peripheral reset (APB2RSTR) or power-on. External inputs stay: they
    // belong to the board.
    void reset();

    // Reads are pure except LCKR's (part of the lock sequence); IDR
    // changes only through writes, the board's inputs and peripherals (a
    // live alternate drive, below, only at its events).
    bool stable_read(uint32_t offset) const override;

    PinMode pin_mode(int pin) const;
    PinSpeed pin_speed(int pin) const;
    // The levels as last announced (on_output_change, on_input_change).
    PinLevel level(int pin) const;
    uint16_t odr() const { return static_cast<uint16_t>(s_.odr); }
    uint16_t idr() const;
    // The same with the live alternate drive as it is now: what a read of
    // IDR gives, and what a probe on the pin sees.
    PinLevel level_now(int pin) const;
    uint16_t idr_now() const;
    bool locked() const { return s_.lckr & kLckk; }

    // The board drives pin `pin` from outside (a button, the I2C line).
    void set_input(int pin, bool high);
    // Nothing outside drives pin `pin` any more.
    void release_input(int pin);
    // The level set_input() gives pin `pin`, if any.
    std::optional<bool> external_level(int pin) const {
        if (!((ext_driven_ >> pin) & 1))
            return std::nullopt;
        return ((ext_level_ >> pin) & 1) != 0;
    }
    // What an on-chip peripheral drives on pin `pin` when the pin is an
    // alternate-function output (a timer channel, a USART's TX line).
    void set_alternate_output(int pin, bool high);
    // The peripheral no longer drives the pin.
    void release_alternate_output(int pin);

    // Hooks set by the board.
    std::function<bool()> clock_enabled; // unset: clock on
    std::function<void(uint16_t mask_changed)> on_output_change;
    std::function<void(uint16_t mask_changed)> on_input_change;
    std::function<void(uint16_t mask_changed)> on_config_change;
    // A peripheral whose drive on alternate-function pins changes without
    // telling the port at every change (a USART's TX line during a frame,
    // which would cost an event per bit): the pins whose drive it computes
    // now, their levels, and those of them whose next change is no
    // scheduled event (IDR is then no stable read for the fast-forward).
    // `reading` is true for a read of IDR on the bus (the peripheral may
    // then time the coming changes as events), false for a look
    // (level_now(), idr_now(), stable_read()). The announced levels keep
    // what set_alternate_output() gave.
    struct LiveDrive {
        uint16_t pins = 0;
        uint16_t high = 0;
        uint16_t untimed = 0;
    };
    std::function<LiveDrive(bool reading)> live_alternate;

    struct State {
        uint32_t crl = 0x44444444;
        uint32_t crh = 0x44444444;
        uint32_t odr = 0;
        uint32_t lckr = 0;
        int lock_step = 0; // progress through the LCKR key sequence
    };
    const State& state() const { return s_; }

private:
    static constexpr uint32_t kLckk = 1u << 16;

    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_config(uint32_t& reg, int first_pin, uint32_t value);
    void announce_config(uint32_t old_crl, uint32_t old_crh);
    void write_lckr(uint32_t value);
    uint32_t cnf_mode(int pin) const;
    PinLevel level_with(int pin, uint16_t af_level) const;
    uint16_t idr_with(uint16_t af_level) const;
    uint16_t live_level_bits(bool reading) const;
    void update();
    bool clock_on() const { return !clock_enabled || clock_enabled(); }

    std::string name_;
    Diagnostics* diag_;
    State s_;
    uint16_t ext_driven_ = 0; // pins with an external level
    uint16_t ext_level_ = 0;
    uint16_t af_driven_ = 0; // pins an on-chip peripheral drives
    uint16_t af_level_ = 0;
    uint16_t last_idr_ = 0;
    // Levels as last announced: bit n of high_ = High, of hiz_ = HiZ.
    uint16_t last_high_ = 0;
    uint16_t last_hiz_ = 0xFFFF;
};

} // namespace sim
