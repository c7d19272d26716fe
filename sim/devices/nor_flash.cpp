#include "sim/devices/nor_flash.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {

constexpr uint32_t kUnlockMask = 0x7FF; // A10..A0 decode the unlock addresses
constexpr uint32_t kUnlock1 = 0x555;
constexpr uint32_t kUnlock2 = 0x2AA;
constexpr uint32_t kCfiEntry = 0x55;

// CFI query table from address 0x10 (x16 addresses; each field one byte in
// the low half of a half-word).
constexpr uint16_t kCfi[] = {
    // 0x10 "QRY"
    0x0051,
    0x0052,
    0x0059,
    // 0x13 primary command set: AMD/Fujitsu standard; 0x15 its extended
    // table at 0x40; 0x17, 0x19 no alternate command set
    0x0002,
    0x0000,
    0x0040,
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    // 0x1B Vcc min 2.7 V, 0x1C Vcc max 3.6 V, 0x1D Vpp min 11.5 V,
    // 0x1E Vpp max 12.5 V
    0x0027,
    0x0036,
    0x00B5,
    0x00C5,
    // 0x1F typical word program 2^4 us, 0x20 buffer program: none,
    // 0x21 typical block erase 2^10 ms, 0x22 typical chip erase 2^17 ms
    0x0004,
    0x0000,
    0x000A,
    0x0011,
    // 0x23 maximum word program 2^4 x typical, 0x24 buffer: none,
    // 0x25 maximum block erase 2^2 x typical, 0x26 maximum chip erase 2^2 x
    0x0004,
    0x0000,
    0x0002,
    0x0002,
    // 0x27 size 2^24 bytes; 0x28 interface x8/x16 asynchronous;
    // 0x2A no multi-byte program
    0x0018,
    0x0002,
    0x0000,
    0x0000,
    0x0000,
    // 0x2C one erase block region: 0x2D 128 - 1 blocks of 0x2F 0x0200 x 256
    // bytes (128 KB)
    0x0001,
    0x007F,
    0x0000,
    0x0000,
    0x0002,
    // 0x31..0x3F unused
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 0x40 "PRI", version 1.3
    0x0050,
    0x0052,
    0x0049,
    0x0031,
    0x0033,
    // 0x45 address-sensitive unlock required; 0x46 no erase suspend;
    // 0x47 no block protection; 0x48 no temporary unprotect; 0x49 no
    // protection scheme; 0x4A no simultaneous operation; 0x4B no burst;
    // 0x4C no page mode (all as this model has them)
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    0x0000,
    // 0x4D Vpp (ACC) min 11.5 V, 0x4E max 12.5 V
    0x00B5,
    0x00C5,
};
constexpr uint32_t kCfiWords = std::size(kCfi);

// Status bits while busy.
constexpr uint16_t kDq7 = 1u << 7;
constexpr uint16_t kDq6 = 1u << 6;
constexpr uint16_t kDq5 = 1u << 5;
constexpr uint16_t kDq3 = 1u << 3;
constexpr uint16_t kDq2 = 1u << 2;

} // namespace

uint16_t NorFlash::cfi(uint32_t address) {
    const uint32_t a = address & 0xFF;
    if (a < kCfiFirst || a >= kCfiFirst + kCfiWords)
        return 0;
    return kCfi[a - kCfiFirst];
}

NorFlash::NorFlash(VirtualClock& clock, Diagnostics* diag, NorTiming timing)
    : clock_(clock), diag_(diag), timing_(timing), erase_blocks_(kBlocks, false) {}

NorFlash::~NorFlash() {
    cancel_event();
}

void NorFlash::cancel_event() {
    if (event_)
        clock_.cancel(event_);
    event_ = 0;
}

void NorFlash::power_on() {
    cancel_event();
    mode_ = Mode::ReadArray;
    step_ = 0;
    std::fill(erase_blocks_.begin(), erase_blocks_.end(), false);
    chip_erase_ = false;
}

uint16_t NorFlash::word(uint32_t address) const {
    const uint32_t i = 2 * (address & (kWords - 1));
    return static_cast<uint16_t>(bytes()[i] | (bytes()[i + 1] << 8));
}

void NorFlash::set_word(uint32_t address, uint16_t value) {
    const uint32_t i = 2 * (address & (kWords - 1));
    bytes()[i] = value & 0xFF;
    bytes()[i + 1] = static_cast<uint8_t>(value >> 8);
}

bool NorFlash::erasing(uint32_t address) const {
    if (mode_ != Mode::Erase && mode_ != Mode::EraseTimeout)
        return false;
    return chip_erase_ || erase_blocks_[(address & (kWords - 1)) / kBlockWords];
}

uint16_t NorFlash::status(uint32_t address) {
    toggle_ ^= 1;
    if (erasing(address))
        alt_toggle_ ^= 1;
    uint16_t s = static_cast<uint16_t>((toggle_ ? kDq6 : 0) | (alt_toggle_ ? kDq2 : 0));
    switch (mode_) {
    case Mode::Program:
        s |= static_cast<uint16_t>(~program_data_ & kDq7);
        break;
    case Mode::Erase:
        s |= kDq3;
        break;
    case Mode::Error:
        // A failed program; erases here cannot fail.
        s |= static_cast<uint16_t>((~program_data_ & kDq7) | kDq5);
        break;
    default:
        break;
    }
    return s;
}

uint16_t NorFlash::bus_read(uint32_t address) {
    switch (mode_) {
    case Mode::ReadArray:
        return word(address);
    case Mode::AutoSelect:
        switch (address & 0xFF) {
        case 0x00:
            return kManufacturerCode;
        case 0x01:
            return kDeviceCode[0];
        case 0x0E:
            return kDeviceCode[1];
        case 0x0F:
            return kDeviceCode[2];
        default:
            return 0x0000; // 0x02 block unprotected, 0x03 not factory locked
        }
    case Mode::Cfi:
        return cfi(address);
    default:
        return status(address);
    }
}

void NorFlash::abort_sequence(const std::string& why) {
    if (diag_)
        diag_->guest_error("NOR flash: " + why + "; back to reading the array");
    mode_ = Mode::ReadArray;
    step_ = 0;
}

void NorFlash::bus_write(uint32_t address, uint16_t value, unsigned lanes) {
    if (lanes != kBothLanes && diag_)
        diag_->guest_error("NOR flash: 8-bit write at " + hex(2 * (address & (kWords - 1))) +
                           ": the x16 part has no byte lanes and takes the whole half-word " +
                           hex(value, 4));
    const uint8_t code = value & 0xFF;
    switch (mode_) {
    case Mode::Program:
    case Mode::Erase:
        if (diag_)
            diag_->guest_error(std::string("NOR flash: write of ") + hex(value, 4) + " while " +
                               (mode_ == Mode::Program ? "programming" : "erasing") +
                               " (ignored; poll the status until the operation ends)");
        if (mode_ == Mode::Erase && code == 0xB0 && diag_)
            diag_->unimplemented("NOR flash: erase suspend (0xB0) is not modelled");
        return;
    case Mode::EraseTimeout:
        if (code == 0x30) {
            add_erase_block((address & (kWords - 1)) / kBlockWords);
            return;
        }
        if (code == 0xB0) {
            if (diag_)
                diag_->unimplemented("NOR flash: erase suspend (0xB0) is not modelled (ignored)");
            return;
        }
        cancel_event();
        std::fill(erase_blocks_.begin(), erase_blocks_.end(), false);
        abort_sequence("write of " + hex(value, 4) + " during the block erase time-out");
        return;
    case Mode::Error:
        if (code == 0xF0) {
            mode_ = Mode::ReadArray;
            step_ = 0;
        } else if (diag_) {
            diag_->guest_error("NOR flash: write of " + hex(value, 4) +
                               " after a failed program (only read/reset 0xF0 is taken)");
        }
        return;
    default:
        break;
    }
    if (step_ == 3) {
        step_ = 0;
        start_program(address, value);
        return;
    }
    command(address, code);
}

// One command cycle in read-array, auto-select or CFI mode.
void NorFlash::command(uint32_t address, uint8_t code) {
    const uint32_t a = address & kUnlockMask;
    if (code == 0xF0) {
        mode_ = Mode::ReadArray;
        step_ = 0;
        return;
    }
    const std::string what = "command cycle " + hex(code, 2) + " at " + hex(a, 3);
    switch (step_) {
    case 0:
        if (code == 0xAA && a == kUnlock1) {
            step_ = 1;
        } else if (code == 0x98 && a == kCfiEntry) {
            mode_ = Mode::Cfi;
        } else {
            abort_sequence("unexpected " + what);
        }
        return;
    case 1:
        if (code == 0x55 && a == kUnlock2)
            step_ = 2;
        else
            abort_sequence("unexpected " + what + " after the first unlock cycle");
        return;
    case 2:
        if (a != kUnlock1) {
            abort_sequence("unexpected " + what + " after the unlock cycles");
            return;
        }
        switch (code) {
        case 0x90:
            mode_ = Mode::AutoSelect;
            step_ = 0;
            return;
        case 0xA0:
            step_ = 3; // the next write is the address and data to program
            return;
        case 0x80:
            step_ = 4;
            return;
        case 0x20:
        case 0x25:
            if (diag_)
                diag_->unimplemented(
                    std::string("NOR flash: ") +
                    (code == 0x20 ? "unlock bypass (0x20)" : "write to buffer (0x25)") +
                    " is not modelled");
            abort_sequence("unmodelled " + what);
            return;
        default:
            abort_sequence("unexpected " + what + " after the unlock cycles");
            return;
        }
    case 4:
        if (code == 0xAA && a == kUnlock1)
            step_ = 5;
        else
            abort_sequence("unexpected " + what + " after the erase set-up (0x80)");
        return;
    case 5:
        if (code == 0x55 && a == kUnlock2)
            step_ = 6;
        else
            abort_sequence("unexpected " + what + " in the erase sequence");
        return;
    case 6:
        step_ = 0;
        if (code == 0x10 && a == kUnlock1) {
            chip_erase_ = true;
            std::fill(erase_blocks_.begin(), erase_blocks_.end(), true);
            start_erase();
        } else if (code == 0x30) {
            mode_ = Mode::EraseTimeout;
            add_erase_block((address & (kWords - 1)) / kBlockWords);
        } else {
            abort_sequence("unexpected " + what + " in the erase sequence");
        }
        return;
    default:
        abort_sequence("unexpected " + what);
        return;
    }
}

void NorFlash::start_program(uint32_t address, uint16_t data) {
    program_address_ = address & (kWords - 1);
    program_data_ = data;
    program_fails_ = (data & ~word(program_address_)) != 0;
    mode_ = Mode::Program;
    event_ = clock_.schedule_in(timing_.word_program, [this] { program_done(); });
}

void NorFlash::program_done() {
    event_ = 0;
    set_word(program_address_, word(program_address_) & program_data_);
    modified_ = true;
    if (program_fails_) {
        mode_ = Mode::Error;
        if (diag_)
            diag_->guest_error("NOR flash: program of " + hex(program_data_, 4) + " at " +
                               hex(2 * program_address_) +
                               " would turn a 0 into a 1 (only an erase can); DQ5 set");
        return;
    }
    mode_ = Mode::ReadArray;
}

void NorFlash::add_erase_block(uint32_t block) {
    erase_blocks_[block] = true;
    cancel_event();
    event_ = clock_.schedule_in(timing_.erase_timeout, [this] {
        event_ = 0;
        start_erase();
    });
}

void NorFlash::start_erase() {
    mode_ = Mode::Erase;
    const auto blocks =
        static_cast<uint64_t>(std::count(erase_blocks_.begin(), erase_blocks_.end(), true));
    const Picoseconds t = chip_erase_ ? timing_.chip_erase : blocks * timing_.block_erase;
    event_ = clock_.schedule_in(t, [this] {
        event_ = 0;
        finish();
    });
}

void NorFlash::finish() {
    for (uint32_t b = 0; b < kBlocks; ++b) {
        if (!erase_blocks_[b])
            continue;
        const auto first = bytes().begin() + static_cast<std::ptrdiff_t>(2 * b * kBlockWords);
        std::fill(first, first + 2 * kBlockWords, uint8_t{0xFF});
        erase_blocks_[b] = false;
    }
    chip_erase_ = false;
    modified_ = true;
    mode_ = Mode::ReadArray;
}

} // namespace sim

namespace sim {

// Snapshots: the array (as far as it was ever touched), the command state
// and the operation in progress; which step its event does follows from
// the mode (program, erase time-out, erase).
void NorFlash::save(SnapshotWriter& out) const {
    // Not allocated yet: never touched, all erased.
    if (bytes_.empty())
        out.memory_filled(kBytes);
    else
        out.memory(bytes_.data(), bytes_.size(), 0xFF);
    out.u8(static_cast<uint8_t>(mode_));
    out.u32(static_cast<uint32_t>(step_));
    out.boolean(modified_);
    out.u32(program_address_);
    out.u16(program_data_);
    out.boolean(program_fails_);
    out.u64(erase_blocks_.size());
    for (const bool b : erase_blocks_)
        out.boolean(b);
    out.boolean(chip_erase_);
    out.u8(toggle_);
    out.u8(alt_toggle_);
    clock_.save_event(out, event_);
}

void NorFlash::restore(SnapshotReader& in) {
    in.memory(bytes().data(), kBytes, 0xFF);
    const uint8_t mode = in.u8();
    if (mode > static_cast<uint8_t>(Mode::Error))
        throw SnapshotError("the snapshot's NOR flash section is corrupt");
    mode_ = static_cast<Mode>(mode);
    step_ = static_cast<int>(in.u32());
    modified_ = in.boolean();
    program_address_ = in.u32();
    program_data_ = in.u16();
    program_fails_ = in.boolean();
    const uint64_t n = in.u64();
    if (n != erase_blocks_.size())
        throw SnapshotError("the snapshot's NOR flash section is corrupt");
    for (uint64_t i = 0; i < n; ++i)
        erase_blocks_[i] = in.boolean();
    chip_erase_ = in.boolean();
    toggle_ = in.u8();
    alt_toggle_ = in.u8();
    event_ = clock_.restore_event(in, [this] {
        switch (mode_) {
        case Mode::Program:
            program_done();
            break;
        case Mode::EraseTimeout:
            event_ = 0;
            start_erase();
            break;
        default:
            event_ = 0;
            finish();
            break;
        }
    });
}

} // namespace sim
