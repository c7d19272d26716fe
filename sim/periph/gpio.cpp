/*
 * Models one GPIO port: from the configuration registers, the output data, the levels driven from
 * outside and the levels of alternate-function peripherals it works out what each pin drives and
 * what IDR reads. The setters and the register writes that take effect end in update(), which
 * compares the result with the last one and calls the change hooks. Where live_alternate is set,
 * IDR reads and the *_now() queries take peripheral levels from it at that moment, while update()
 * works with the stored ones. Configuration changes are announced separately, after update().
 */
#include "sim/periph/gpio.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <cstdio>
#include <utility>

namespace sim {

namespace {} // namespace

const char* to_string(PinMode mode) {
    switch (mode) {
    case PinMode::InputAnalog:
        return "analog input";
    case PinMode::InputFloating:
        return "floating input";
    case PinMode::InputPullDown:
        return "input with pull-down";
    case PinMode::InputPullUp:
        return "input with pull-up";
    case PinMode::InputReserved:
        return "reserved input configuration";
    case PinMode::OutputPushPull:
        return "push-pull output";
    case PinMode::OutputOpenDrain:
        return "open-drain output";
    case PinMode::AltPushPull:
        return "alternate-function push-pull output";
    case PinMode::AltOpenDrain:
        return "alternate-function open-drain output";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

Gpio::Gpio(std::string port_name, Diagnostics* diag) : name_(std::move(port_name)), diag_(diag) {}

// Levels driven from outside or by peripherals are not part of s_ and survive. The old
// configuration is kept so that, once the levels are up to date, announce_config() can name the
// pins whose setting really changed.
void Gpio::reset() {
    const State old = s_;
    s_ = State{};
    update();
    announce_config(old.crl, old.crh);
}

void Gpio::announce_config(uint32_t old_crl, uint32_t old_crh) {
    uint16_t changed = 0;
    for (int pin = 0; pin < 16; ++pin) {
        // Each pin has four bits, pins 0 to 7 in CRL and 8 to 15 in CRH: pin 10 is in CRH at bits
        // 11:8.
        const uint32_t before = ((pin < 8 ? old_crl : old_crh) >> (4 * (pin & 7))) & 0xF;
        if (before != cnf_mode(pin))
            changed |= static_cast<uint16_t>(1u << pin);
    }
    if (changed && on_config_change)
        on_config_change(changed);
}

uint32_t Gpio::cnf_mode(int pin) const {
    const uint32_t reg = pin < 8 ? s_.crl : s_.crh;
    return (reg >> (4 * (pin & 7))) & 0xF;
}

// The low two bits are MODE, the high two CNF. For example 0xB has MODE 3 and CNF 2, an alternate
// push-pull output, while 0x8 has MODE 0 and CNF 2, an input with a pull.
PinMode Gpio::pin_mode(int pin) const {
    const uint32_t bits = cnf_mode(pin);
    const uint32_t mode = bits & 3;
    const uint32_t cnf = bits >> 2;
    if (mode == 0) {
        switch (cnf) {
        case 0:
            return PinMode::InputAnalog;
        case 1:
            return PinMode::InputFloating;
        case 2:
            // ODR picks the direction of the pull, so writing ODR can change what an input pin
            // reads.
            return (s_.odr >> pin) & 1 ? PinMode::InputPullUp : PinMode::InputPullDown;
        default:
            return PinMode::InputReserved;
        }
    }
    switch (cnf) {
    case 0:
        return PinMode::OutputPushPull;
    case 1:
        return PinMode::OutputOpenDrain;
    case 2:
        return PinMode::AltPushPull;
    default:
        return PinMode::AltOpenDrain;
    }
}

PinSpeed Gpio::pin_speed(int pin) const {
    // The encoding is not in order of speed: 1 is 10 MHz, 2 is 2 MHz and 3 is 50 MHz.
    switch (cnf_mode(pin) & 3) {
    case 1:
        return PinSpeed::Max10MHz;
    case 2:
        return PinSpeed::Max2MHz;
    case 3:
        return PinSpeed::Max50MHz;
    default:
        return PinSpeed::Input;
    }
}

PinLevel Gpio::level(int pin) const {
    return level_with(pin, af_level_);
}

// Gives only what the port itself drives. Input pins are HiZ even with a pull, and so is an
// alternate push-pull pin that no peripheral drives. The alternate levels are a parameter so that
// stored and live ones share the same rules.
PinLevel Gpio::level_with(int pin, uint16_t af_level) const {
    const bool odr = (s_.odr >> pin) & 1;
    switch (pin_mode(pin)) {
    case PinMode::OutputPushPull:
        return odr ? PinLevel::High : PinLevel::Low;
    case PinMode::OutputOpenDrain:
        return odr ? PinLevel::HiZ : PinLevel::Low;
    case PinMode::AltPushPull:
        if (!((af_driven_ >> pin) & 1))
            return PinLevel::HiZ;
        return (af_level >> pin) & 1 ? PinLevel::High : PinLevel::Low;
    case PinMode::AltOpenDrain:
        // Low needs a peripheral that drives the pin and drives it low; a high level or no
        // peripheral releases it.
        return ((af_driven_ & ~af_level) >> pin) & 1 ? PinLevel::Low : PinLevel::HiZ;
    default:
        return PinLevel::HiZ;
    }
}

uint16_t Gpio::idr() const {
    return idr_with(af_level_);
}

// Builds what IDR shows, pin by pin. An external level counts only while ext_driven_ has the pin's
// bit; an undriven pin reads 0 unless it has a pull-up.
uint16_t Gpio::idr_with(uint16_t af_level) const {
    uint16_t v = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const uint16_t bit = static_cast<uint16_t>(1u << pin);
        const bool ext = ext_driven_ & bit;
        const bool ext_high = ext_level_ & bit;
        bool high = false;
        switch (pin_mode(pin)) {
        case PinMode::InputAnalog:
            high = false;
            break;
        case PinMode::OutputPushPull:
            // A push-pull output reads back its own ODR bit, whatever is driven from outside.
            high = s_.odr & bit;
            break;
        case PinMode::OutputOpenDrain:
            // With ODR at 1 the pin is released, so it reads high only if something outside drives
            // it high.
            high = (s_.odr & bit) && ext && ext_high;
            break;
        case PinMode::InputPullUp:
            high = ext ? ext_high : true;
            break;
        case PinMode::AltPushPull:
            // A driving peripheral decides the level alone; without one the pin reads the external
            // level.
            high = (af_driven_ & bit) ? (af_level & bit) != 0 : ext && ext_high;
            break;
        case PinMode::AltOpenDrain:
            high = !(af_driven_ & ~af_level & bit) && ext && ext_high;
            break;
        default:
            high = ext && ext_high;
            break;
        }
        if (high)
            v |= bit;
    }
    return v;
}

// Takes the live level for the pins in d.pins and the stored one for the rest: stored 0x0030 with
// pins 0x0010 and high 0 gives 0x0020. Callers must check that live_alternate is set. af_driven_
// is not changed here, so it still decides which pins count as driven.
uint16_t Gpio::live_level_bits(bool reading) const {
    const LiveDrive d = live_alternate(reading);
    return static_cast<uint16_t>((af_level_ & ~d.pins) | (d.high & d.pins));
}

uint16_t Gpio::idr_now() const {
    return live_alternate ? idr_with(live_level_bits(false)) : idr();
}

PinLevel Gpio::level_now(int pin) const {
    return live_alternate ? level_with(pin, live_level_bits(false)) : level(pin);
}

// LCKR is excluded because reading it can advance the lock sequence, and a port without its clock
// because each read reports an error. IDR is excluded while the live drive says it is untimed.
bool Gpio::stable_read(uint32_t offset) const {
    const uint32_t word = offset & ~3u;
    if (!clock_on() || word == 0x18)
        return false;
    return word != 0x08 || !live_alternate || !live_alternate(false).untimed;
}

void Gpio::set_input(int pin, bool high) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    // The pin is marked as driven even for a low level, which is what lets an outside low override
    // a pull-up.
    ext_driven_ |= bit;
    if (high)
        ext_level_ |= bit;
    else
        ext_level_ &= ~bit;
    update();
}

void Gpio::release_input(int pin) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    ext_driven_ &= ~bit;
    // The level bit is cleared with the drive bit, so undriven pins keep no stale level.
    ext_level_ &= ~bit;
    update();
}

// Records the level whatever the pin's mode; it shows only once the pin is configured as an
// alternate-function output.
void Gpio::set_alternate_output(int pin, bool high) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    af_driven_ |= bit;
    if (high)
        af_level_ |= bit;
    else
        af_level_ &= ~bit;
    update();
}

void Gpio::release_alternate_output(int pin) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    af_driven_ &= ~bit;
    af_level_ &= ~bit;
    update();
}

uint32_t Gpio::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (!clock_on()) {
        if (diag_)
            diag_->guest_error(name_ + ": read at " + hex(word_offset) +
                               " while the port clock is off (reads 0)");
        return 0;
    }
    return read_lanes(read_reg(word_offset), offset, size);
}

void Gpio::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    if (!clock_on()) {
        if (diag_)
            diag_->guest_error(name_ + ": write to " + hex(word_offset) +
                               " while the port clock is off (ignored)");
        return;
    }
    // Only the word offset is passed on, so a narrow write acts on the whole register and not just
    // on the addressed lane.
    write_reg(word_offset, apb_widen(size, value));
}

uint32_t Gpio::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return s_.crl;
    case 0x04:
        return s_.crh;
    case 0x08:
        // The one place that passes true for reading: this is a register read by the guest, while
        // idr_now() and level_now() only look.
        return live_alternate ? idr_with(live_level_bits(true)) : idr();
    case 0x0C:
        return s_.odr;
    case 0x10:
    case 0x14:
        return 0; // BSRR and BRR are write-only
    case 0x18: {
        // The stored LCKK bit is masked off here and shown again only from lock step 4.
        uint32_t v = s_.lckr & 0xFFFF;
        // RM0008 sequence: after the third write the first read shows LCKK
        // still 0, later reads show 1.
        if (s_.lock_step == 3)
            s_.lock_step = 4;
        else if (s_.lock_step == 4)
            v |= kLckk;
        return v;
    }
    default:
        if (diag_)
            diag_->guest_error(name_ + ": read of unknown offset " + hex(offset));
        return 0;
    }
}

void Gpio::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x00:
    case 0x04: {
        const uint32_t old_crl = s_.crl, old_crh = s_.crh;
        // first_pin is 0 for CRL and 8 for CRH. Both old values are saved beforehand because
        // announce_config() compares all 16 pins.
        write_config(offset == 0 ? s_.crl : s_.crh, offset == 0 ? 0 : 8, value);
        update();
        announce_config(old_crl, old_crh);
        return;
    }
    case 0x08:
        if (diag_)
            diag_->guest_error(name_ + ": write to read-only IDR (ignored)");
        return;
    case 0x0C:
        s_.odr = value & 0xFFFF;
        break;
    case 0x10: {
        const uint32_t set = value & 0xFFFF;
        // For example 0x00030001 sets pin 0 and clears only pin 1, since pin 0 is in both halves.
        const uint32_t clear = (value >> 16) & ~set; // set wins over reset
        s_.odr = (s_.odr | set) & ~clear;
        break;
    }
    case 0x14:
        s_.odr &= ~(value & 0xFFFF);
        break;
    case 0x18:
        write_lckr(value);
        break;
    default:
        if (diag_)
            diag_->guest_error(name_ + ": write to unknown offset " + hex(offset));
        return;
    }
    update();
}

void Gpio::write_config(uint32_t& reg, int first_pin, uint32_t value) {
    if (locked()) {
        // Builds a mask of the four-bit fields of locked pins, which keep their old value while
        // the others take the new one. With LCKR bit 9 set, a CRH write has i = 1 and keeps 0xF0.
        // The error is reported only if a locked field would have changed.
        uint32_t keep = 0;
        for (int i = 0; i < 8; ++i)
            if ((s_.lckr >> (first_pin + i)) & 1)
                keep |= 0xFu << (4 * i);
        if (((reg ^ value) & keep) && diag_)
            diag_->guest_error(name_ + ": configuration of locked pins left unchanged");
        value = (value & ~keep) | (reg & keep);
    }
    reg = value;
}

// Locking takes three writes in a row with the same low 16 bits and the key bit at 1, 0, 1. For
// pins 0 to 3 that is 0x1000F, 0x0000F, 0x1000F.
void Gpio::write_lckr(uint32_t value) {
    if (locked()) {
        if (diag_)
            diag_->guest_error(name_ + ": LCKR written after the port was locked (ignored)");
        return;
    }
    const uint32_t lck = value & 0xFFFF;
    const bool key = value & kLckk;
    const bool same = lck == (s_.lckr & 0xFFFF);
    if (s_.lock_step == 1 && !key && same)
        s_.lock_step = 2;
    else if (s_.lock_step == 2 && key && same)
        s_.lock_step = 3; // locked from here on
    else
        s_.lock_step = key ? 1 : 0;
    // The pin bits are stored on each write, since the next write is compared with them.
    s_.lckr = lck | (s_.lock_step >= 3 ? kLckk : 0);
}

// Compares the stored-level view with the last one, so a change seen only through live_alternate
// calls no hook. A low pin is in neither mask, which keeps low, high and HiZ apart.
void Gpio::update() {
    uint16_t high = 0, hiz = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const PinLevel l = level(pin);
        if (l == PinLevel::High)
            high |= static_cast<uint16_t>(1u << pin);
        else if (l == PinLevel::HiZ)
            hiz |= static_cast<uint16_t>(1u << pin);
    }
    const uint16_t changed = static_cast<uint16_t>((high ^ last_high_) | (hiz ^ last_hiz_));
    // The new values are stored before the hook runs, so a hook that calls back into the port, for
    // example through set_input(), compares with the current state.
    last_high_ = high;
    last_hiz_ = hiz;
    if (changed && on_output_change)
        on_output_change(changed);
    // Worked out after the output hook, because that hook may have changed the external levels.
    const uint16_t in = idr();
    const uint16_t in_changed = static_cast<uint16_t>(in ^ last_idr_);
    last_idr_ = in;
    if (in_changed && on_input_change)
        on_input_change(in_changed);
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Gpio::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.pod(ext_driven_);
    out.pod(ext_level_);
    out.pod(af_driven_);
    out.pod(af_level_);
    out.pod(last_idr_);
    out.pod(last_high_);
    out.pod(last_hiz_);
}

// Fields come back in the order save() wrote them. update() is not called; with the last_ values
// restored too, the next update() reports only changes made after the restore.
void Gpio::restore(SnapshotReader& in) {
    in.pod(s_);
    in.pod(ext_driven_);
    in.pod(ext_level_);
    in.pod(af_driven_);
    in.pod(af_level_);
    in.pod(last_idr_);
    in.pod(last_high_);
    in.pod(last_hiz_);
}

} // namespace sim
