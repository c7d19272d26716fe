/*
 * Emulates a serial flash byte by byte: exchange() splits each frame for byte(), which decodes the
 * instruction and shifts read data out at once. Instructions that act, from WREN to the erases,
 * wait for select(false), where execute() checks the byte count and, for writes and erases, WEL
 * and the block protection. An accepted write or erase becomes an Operation handed to start(), and
 * the array stays as it was until the clock event calls finish(). A nonzero event_ is the busy
 * state, so op_ and event_ are set and cleared together.
 */
#include "sim/devices/serial_flash.h"
#include "sim/core/hex.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint8_t kWren = 0x06;
constexpr uint8_t kWrdi = 0x04;
constexpr uint8_t kRdid = 0x9F;
constexpr uint8_t kRdsr = 0x05;
constexpr uint8_t kWrsr = 0x01;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kFastRead = 0x0B;
constexpr uint8_t kPp = 0x02;
constexpr uint8_t kSe = 0xD8;
constexpr uint8_t kBe = 0xC7;
constexpr uint8_t kDp = 0xB9;
constexpr uint8_t kRes = 0xAB;

// The tenths digit is cut off, not rounded: 18'750'000 gives 18 and 187 % 10 = 7, so "18.7 MHz".
std::string mhz(uint32_t hz) {
    return std::to_string(hz / 1'000'000) + "." + std::to_string(hz / 100'000 % 10) + " MHz";
}
} // namespace

SerialFlash::SerialFlash(VirtualClock& clock, Diagnostics* diag, SerialFlashTiming timing)
    : clock_(clock), diag_(diag), timing_(timing) {}

// The pending event's callback holds `this`, so it must not outlive the object.
SerialFlash::~SerialFlash() {
    if (event_)
        clock_.cancel(event_);
}

void SerialFlash::report(const std::string& text) {
    if (diag_)
        diag_->guest_error("serial flash: " + text);
}

// The event is cancelled before op_ is cleared, so an abandoned write never reaches finish() and
// the array keeps its old bytes. The mask keeps only BP and SRWD, which drops WEL.
void SerialFlash::power_on() {
    if (event_)
        clock_.cancel(event_);
    event_ = 0;
    op_ = Operation{}; // power lost: the write or erase is not finished
    status_ &= static_cast<uint8_t>(kBp | kSrwd);
    selected_ = false;
    deep_power_down_ = false;
    count_ = 0;
    ignored_ = false;
}

// Repeating the current level is not an edge: a second select(true) must not reset count_ in the
// middle of a transaction.
void SerialFlash::select(bool selected) {
    if (selected == selected_)
        return;
    selected_ = selected;
    if (selected) {
        count_ = 0;
        ignored_ = false;
        instruction_ = 0;
        return;
    }
    // A select pulse without a byte does nothing, and a refused instruction was already reported
    // by byte(), so neither reaches execute().
    if (count_ > 0 && !ignored_)
        execute();
}

SpiReply SerialFlash::exchange(const SpiFrame& frame) {
    if (!selected_)
        return {};
    if ((frame.mode == 1 || frame.mode == 2) && diag_)
        diag_->guest_error("serial flash: SPI mode " + std::to_string(frame.mode) +
                           " (the part takes modes 0 and 3 only)");
    // Taken before the loop, because byte() advances count_. The clock check below needs to know
    // that this frame carried the instruction, so a transaction is reported for its speed once at
    // most.
    const bool first = count_ == 0;
    SpiReply reply;
    // The high byte goes first. A 16-bit frame 0x9F00 runs with shift 16 (byte 0x9F) and then
    // shift 8 (byte 0x00), and each reply byte goes back to the same position in miso and driven.
    for (unsigned shift = frame.bits; shift >= 8; shift -= 8) {
        bool driven = false;
        const uint8_t out = byte(static_cast<uint8_t>(frame.mosi >> (shift - 8)), driven);
        reply.miso = static_cast<uint16_t>(reply.miso | (out << (shift - 8)));
        if (driven)
            reply.driven = static_cast<uint16_t>(reply.driven | (0xFF << (shift - 8)));
    }
    if (first && !ignored_) {
        const uint32_t limit = instruction_ == kRead ? kMaxReadHz : kMaxHz;
        if (frame.sck_hz > limit)
            report("instruction " + hex(instruction_) + " clocked at " + mhz(frame.sck_hz) +
                   ", above the part's " + mhz(limit) +
                   (instruction_ == kRead ? " for READ (use FAST_READ, 0x0B)" : ""));
    }
    return reply;
}

// One byte of the transaction; returns what the part shifts out with it.
uint8_t SerialFlash::byte(uint8_t in, bool& driven) {
    // pos is the byte's index in the transaction: 0 is the instruction, 1 to 3 the address or
    // dummy bytes. count_ is already one higher while the byte is handled.
    const uint32_t pos = count_++;
    if (pos == 0) {
        instruction_ = in;
        // Deep power-down is tested first, so it decides which report is made. ignored_ then holds
        // until the next select(true), and the remaining bytes are swallowed without further
        // reports.
        if (deep_power_down_ && in != kRes) {
            ignored_ = true;
            report("instruction " + hex(in) + " in deep power-down (only RES, 0xAB, is taken)");
        } else if (busy() && in != kRdsr) {
            ignored_ = true;
            report("instruction " + hex(in) +
                   " while a write is in progress (WIP = 1: only RDSR, 0x05, is taken)");
        } else {
            switch (in) {
            case kWren:
            case kWrdi:
            case kRdid:
            case kRdsr:
            case kWrsr:
            case kRead:
            case kFastRead:
            case kPp:
            case kSe:
            case kBe:
            case kDp:
            case kRes:
                break;
            default:
                ignored_ = true;
                report("unknown instruction " + hex(in) + " (ignored)");
            }
        }
        address_ = 0;
        // Only the flags are cleared. page_ may keep bytes of an earlier transaction, which do no
        // harm because finish() looks only at offsets flagged as written.
        page_written_.fill(false);
        return 0xFF;
    }
    if (ignored_)
        return 0xFF;
    switch (instruction_) {
    case kRdsr:
        driven = true;
        // status() is evaluated for each byte, so firmware that keeps S# low and polls sees WIP
        // fall in the same transaction.
        return status();
    case kRdid:
        driven = true;
        return pos <= kJedecId.size() ? kJedecId[pos - 1] : 0x00;
    case kRes:
        if (pos < 4)
            return 0xFF;
        driven = true;
        return kSignature;
    case kWrsr:
        if (pos == 1)
            new_status_ = in;
        return 0xFF;
    case kRead:
    case kFastRead:
    case kPp:
    case kSe: {
        if (pos <= 3) {
            // The mask keeps the address inside the array, so the top address bit is dropped: 0x80
            // 0x00 0x10 ends as 0x000010. Later indexing relies on address_ being below kBytes.
            address_ = ((address_ << 8) | in) & (kBytes - 1);
            return 0xFF;
        }
        const uint32_t data_from = instruction_ == kFastRead ? 5 : 4;
        if (pos < data_from || instruction_ == kSe)
            return 0xFF;
        if (instruction_ == kPp) {
            // The start address stays put and the offset wraps in the page. From 0x0012FE, four
            // data bytes land at offsets 0xFE, 0xFF, 0x00 and 0x01; a later byte at the same
            // offset replaces the earlier one.
            const uint32_t at = (address_ + (pos - data_from)) % kPageBytes;
            page_[at] = in;
            page_written_[at] = true;
            return 0xFF;
        }
        driven = true;
        const uint8_t v = bytes()[address_];
        address_ = (address_ + 1) & (kBytes - 1);
        return v;
    }
    default:
        return 0xFF;
    }
}

bool SerialFlash::protected_sector(uint32_t address) const {
    // Example: BP = 3 gives 2 << 2 = 8 sectors, so sectors 120 to 127 are protected, from address
    // 0x780000 up. BP = 7 needs its own case, since the shift would give the same 128 only by
    // coincidence of the part's size.
    const unsigned bp = (status_ & kBp) >> 2;
    if (bp == 0)
        return false;
    // BP = n protects the upper 2^(n-1)/64 of the array (7: all of it).
    const uint32_t protected_sectors = bp == 7 ? 128u : (2u << (bp - 1));
    return address / kSectorBytes >= 128 - protected_sectors;
}

void SerialFlash::start(Picoseconds duration, Operation op) {
    op_ = op;
    event_ = clock_.schedule_in(duration, [this] { finish(); });
}

// The write or erase in progress is done: its result in the array (or the
// status register), WIP and WEL fall.
void SerialFlash::finish() {
    // Cleared first because busy() is derived from it; the event has fired and must not be
    // cancelled later.
    event_ = 0;
    switch (op_.kind) {
    case Operation::None:
        break;
    case Operation::WriteStatus:
        status_ = static_cast<uint8_t>((status_ & ~(kBp | kSrwd)) | (op_.status & (kBp | kSrwd)));
        break;
    case Operation::PageProgram:
        // Programming ANDs into the array, so it can clear bits but not set them: 0xF0 programmed
        // with 0x3C leaves 0x30. Offsets that received no byte are left alone.
        for (uint32_t i = 0; i < kPageBytes; ++i)
            if (op_.written[i])
                bytes()[op_.address + i] &= op_.data[i];
        modified_ = true;
        break;
    case Operation::SectorErase:
        std::fill_n(bytes().begin() + op_.address, kSectorBytes, uint8_t{0xFF});
        modified_ = true;
        break;
    case Operation::BulkErase:
        std::fill(bytes().begin(), bytes().end(), uint8_t{0xFF});
        modified_ = true;
        break;
    }
    op_ = Operation{};
    status_ &= static_cast<uint8_t>(~kWel);
}

// S# went high after `count_` bytes of a decoded instruction.
void SerialFlash::execute() {
    const std::string name = hex(instruction_);
    // The count includes the instruction byte, so SE needs 4. Callers test this before enabled(),
    // so a transaction of the wrong length gives one report and not two.
    auto needs = [&](uint32_t bytes, const char* what) {
        if (count_ == bytes)
            return true;
        report(std::string(what) + " (" + name + "): S# went high after " + std::to_string(count_) +
               " bytes instead of " + std::to_string(bytes) + " (not carried out)");
        return false;
    };
    auto enabled = [&](const char* what) {
        if (status_ & kWel)
            return true;
        report(std::string(what) + " (" + name + ") without WREN (WEL = 0; ignored)");
        return false;
    };
    switch (instruction_) {
    case kWren:
        if (needs(1, "WREN"))
            status_ |= kWel;
        return;
    case kWrdi:
        if (needs(1, "WRDI"))
            status_ &= static_cast<uint8_t>(~kWel);
        return;
    case kDp:
        if (needs(1, "DP"))
            deep_power_down_ = true;
        return;
    case kRes:
        deep_power_down_ = false;
        return;
    case kWrsr:
        if (!needs(2, "WRSR") || !enabled("WRSR"))
            return;
        start(timing_.write_status, Operation{Operation::WriteStatus, new_status_, 0, {}, {}});
        return;
    case kPp: {
        // Five bytes are the instruction, three address bytes and one data byte. There is no upper
        // limit, since further data wraps in the page buffer.
        if (count_ < 5) {
            report("PP (0x02): S# went high before any data byte (not carried out)");
            return;
        }
        if (!enabled("PP"))
            return;
        if (protected_sector(address_)) {
            report("PP at " + hex(address_, 6) + ": the sector is protected by BP (ignored)");
            return;
        }
        // Aligned down to the page, because page_ is indexed by offset within it: 0x0012FE gives
        // 0x001200. The buffers are copied into the Operation, so a later transaction can reuse
        // them while the write runs.
        const uint32_t page = address_ & ~(kPageBytes - 1);
        start(timing_.page_program,
              Operation{Operation::PageProgram, 0, page, page_, page_written_});
        return;
    }
    case kSe: {
        if (!needs(4, "SE") || !enabled("SE"))
            return;
        if (protected_sector(address_)) {
            report("SE at " + hex(address_, 6) + ": the sector is protected by BP (ignored)");
            return;
        }
        const uint32_t sector = address_ & ~(kSectorBytes - 1);
        start(timing_.sector_erase, Operation{Operation::SectorErase, 0, sector, {}, {}});
        return;
    }
    case kBe:
        if (!needs(1, "BE") || !enabled("BE"))
            return;
        if (status_ & kBp) {
            report("BE (0xC7) with block protection set (BP != 0; ignored)");
            return;
        }
        start(timing_.bulk_erase, Operation{Operation::BulkErase, 0, 0, {}, {}});
        return;
    default:
        return; // reads: nothing to do at the end
    }
}

} // namespace sim

namespace sim {

// Snapshots: the array (as far as it was ever touched), the status and the
// instruction being clocked in, and the write or erase in progress with
// the event that ends it.
void SerialFlash::save(SnapshotWriter& out) const {
    // Not allocated yet: never touched, all erased.
    if (bytes_.empty())
        out.memory_filled(kBytes);
    else
        out.memory(bytes_.data(), bytes_.size(), 0xFF);
    out.u8(status_);
    out.boolean(selected_);
    out.boolean(deep_power_down_);
    out.boolean(modified_);
    out.u8(instruction_);
    out.u32(count_);
    out.u32(address_);
    out.boolean(ignored_);
    out.u8(new_status_);
    out.pod(page_);
    out.pod(page_written_);
    out.pod(op_);
    clock_.save_event(out, event_);
}

void SerialFlash::restore(SnapshotReader& in) {
    // Fields must be read in exactly the order save() wrote them. bytes() allocates the array
    // first if it was never used.
    in.memory(bytes().data(), kBytes, 0xFF);
    status_ = in.u8();
    selected_ = in.boolean();
    deep_power_down_ = in.boolean();
    modified_ = in.boolean();
    instruction_ = in.u8();
    count_ = in.u32();
    address_ = in.u32();
    ignored_ = in.boolean();
    new_status_ = in.u8();
    in.pod(page_);
    in.pod(page_written_);
    in.pod(op_);
    // finish() indexes the array with op_.address unchecked, so a bad range has to be refused
    // here, before the event that leads there is restored. Testing the address against kBytes
    // first also keeps the sums below from overflowing.
    if (op_.kind > Operation::BulkErase || op_.address >= kBytes ||
        (op_.kind == Operation::PageProgram && op_.address + kPageBytes > kBytes) ||
        (op_.kind == Operation::SectorErase && op_.address + kSectorBytes > kBytes))
        throw SnapshotError("the snapshot's serial flash section is corrupt");
    event_ = clock_.restore_event(in, [this] { finish(); });
}

} // namespace sim
