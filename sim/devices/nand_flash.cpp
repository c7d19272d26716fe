/*
 * Models a NAND flash as a state machine driven by command, address and data cycles. A command
 * sets s_.mode, address cycles fill s_.addr and turn it into a column and page, and data cycles
 * then move through the page register s_.reg. Reads copy a page from the array into that register;
 * program and erase change the array at the confirm command. The array changes at once and the
 * busy time follows, ending in a clock event that calls on_ready. Cycles that do not fit the mode
 * are reported to diag_ if there is one.
 */
#include "sim/devices/nand_flash.h"
#include "sim/core/hex.h"

#include <algorithm>

#include <type_traits>

namespace sim {

// State is saved and restored with pod(), so it must stay plain data; a member such as std::string
// stops the build here.
static_assert(std::is_trivially_copyable_v<NandFlash::State>);

NandFlash::NandFlash(VirtualClock& clock, Diagnostics* diag, NandTiming timing)
    : clock_(clock), diag_(diag), timing_(timing) {}

NandFlash::~NandFlash() {
    // The event's callback captures this, so it must not outlive the object. A ready_event_ of 0
    // means none is pending.
    if (ready_event_)
        clock_.cancel(ready_event_);
}

void NandFlash::power_on() {
    // The array and modified_ are left alone, as power does not erase the memory. schedule_ready
    // also cancels an event left from before.
    s_ = State{};
    schedule_ready();
}

void NandFlash::restore(const State& state) {
    s_ = state;
    schedule_ready();
}

uint16_t NandFlash::area_start() const {
    // Start of the area an address byte counts from: with pointer 1, address byte 5 means column
    // 261.
    return s_.pointer == 0 ? 0 : s_.pointer == 1 ? 256 : kPageData;
}

void NandFlash::schedule_ready() {
    if (ready_event_)
        clock_.cancel(ready_event_);
    ready_event_ = 0;
    if (s_.busy_until > clock_.event_now())
        ready_event_ = clock_.schedule_at(s_.busy_until, [this] {
            // Cleared before the handler runs, so a handler that starts a new operation does not
            // cancel an event that has already fired.
            ready_event_ = 0;
            if (on_ready)
                on_ready(true);
        });
}

void NandFlash::go_busy(Picoseconds t) {
    // Taken before busy_until changes, so on_ready(false) marks a real change from ready to busy.
    // A reset during a busy time replaces the end time without a second call.
    const bool was_ready = ready();
    s_.busy_until = clock_.event_now() + t;
    schedule_ready();
    if (was_ready && on_ready)
        on_ready(false);
}

void NandFlash::load_page() {
    if (bytes_.empty()) {
        // An empty bytes_ stands for an erased array, so the page reads as 0xFF.
        s_.reg.fill(0xFF);
    } else {
        const auto* page = bytes_.data() + static_cast<size_t>(s_.page) * kPageBytes;
        std::copy(page, page + kPageBytes, s_.reg.begin());
    }
    go_busy(timing_.read);
}

void NandFlash::nand_command(uint8_t c) {
    // Status (70h) and reset (FFh) are the two commands taken while busy.
    if (!ready() && c != 0x70 && c != 0xFF) {
        if (diag_)
            diag_->guest_error("NAND: command " + hex(c) + " while busy (ignored)");
        return;
    }
    switch (c) {
    case 0x00:
    case 0x01:
    case 0x50:
        // The pointer lasts beyond this command: 80h does not set it, so a program starts in the
        // area chosen here.
        s_.pointer = c == 0x00 ? 0 : c == 0x01 ? 1 : 2;
        s_.mode = Mode::ReadAddress;
        s_.addr_count = 0;
        return;
    case 0x80:
        s_.mode = Mode::ProgramAddress;
        s_.addr_count = 0;
        // Bytes the guest does not send stay 0xFF, and ANDing with 0xFF leaves those cells
        // unchanged in the program step.
        s_.reg.fill(0xFF);
        return;
    case 0x10: {
        if (s_.mode != Mode::ProgramData) {
            if (diag_)
                diag_->guest_error("NAND: program confirm (10h) without 80h and an address");
            s_.mode = Mode::Idle;
            return;
        }
        auto* page = contents().data() + static_cast<size_t>(s_.page) * kPageBytes;
        for (uint32_t i = 0; i < kPageBytes; ++i) {
            // Programming can clear bits but not set them: 0xF0 in the array with 0x3C in the
            // register gives 0x30. modified_ is set just when a byte really changes.
            const uint8_t v = page[i] & s_.reg[i];
            if (v != page[i]) {
                page[i] = v;
                modified_ = true;
            }
        }
        // The choice of the second half lasts for one program; pointers 0 and 2 stay.
        if (s_.pointer == 1)
            s_.pointer = 0;
        s_.mode = Mode::Idle;
        go_busy(timing_.program);
        return;
    }
    case 0x60:
        s_.mode = Mode::EraseAddress;
        s_.addr_count = 0;
        return;
    case 0xD0: {
        if (s_.mode != Mode::EraseAddress || s_.addr_count < 3) {
            if (diag_)
                diag_->guest_error("NAND: erase confirm (D0h) without 60h and three address "
                                   "cycles");
            s_.mode = Mode::Idle;
            return;
        }
        // The division drops the page's place within its block, so any page address in a block
        // erases the whole block.
        const uint32_t first = (s_.page / kPagesPerBlock) * kPagesPerBlock;
        auto* block = contents().data() + static_cast<size_t>(first) * kPageBytes;
        const size_t n = size_t{kPagesPerBlock} * kPageBytes;
        // Erasing an already erased block does not set modified_, but it still takes the full
        // erase time.
        if (std::any_of(block, block + n, [](uint8_t b) { return b != 0xFF; })) {
            std::fill(block, block + n, uint8_t{0xFF});
            modified_ = true;
        }
        s_.mode = Mode::Idle;
        go_busy(timing_.erase);
        return;
    }
    case 0x70:
        // This replaces the current mode, so a page program that was being loaded is dropped and a
        // later 10h is refused.
        s_.mode = Mode::Status;
        return;
    case 0x90:
        s_.mode = Mode::IdAddress;
        s_.id_index = 0;
        return;
    case 0xFF:
        s_.mode = Mode::Idle;
        s_.pointer = 0;
        go_busy(timing_.reset);
        return;
    default:
        if (diag_)
            diag_->unimplemented("NAND: command " + hex(c) + " is not modelled (ignored)");
        s_.mode = Mode::Idle;
        return;
    }
}

void NandFlash::nand_address(uint8_t a) {
    if (!ready()) {
        if (diag_)
            diag_->guest_error("NAND: address cycle while busy (ignored)");
        return;
    }
    switch (s_.mode) {
    case Mode::ReadAddress:
    case Mode::ProgramAddress: {
        if (s_.addr_count < 4)
            s_.addr[s_.addr_count++] = a;
        if (s_.addr_count < 4)
            return;
        s_.column = static_cast<uint16_t>(area_start() + s_.addr[0]);
        // The page comes low byte first: address bytes 05 34 12 00 give page 0x1234 before the
        // mask. The mask wraps larger numbers and needs kPages to be a power of two.
        s_.page = (s_.addr[1] | (uint32_t{s_.addr[2]} << 8) | (uint32_t{s_.addr[3]} << 16)) &
                  (kPages - 1);
        if (s_.column >= kPageBytes) {
            if (diag_)
                diag_->guest_error("NAND: column " + std::to_string(s_.addr[0]) +
                                   " is past the spare area");
            // Held at the last byte so that the accesses that follow stay inside the register.
            s_.column = kPageBytes - 1;
        }
        if (s_.mode == Mode::ReadAddress) {
            s_.mode = Mode::Read;
            // The fourth address cycle starts the read by itself; there is no confirm command.
            load_page();
        } else {
            s_.mode = Mode::ProgramData;
        }
        return;
    }
    case Mode::EraseAddress:
        // An erase address has no column, so the page starts at addr[0]. Extra cycles are ignored,
        // and the mode waits for D0h.
        if (s_.addr_count < 3)
            s_.addr[s_.addr_count++] = a;
        if (s_.addr_count == 3)
            s_.page = (s_.addr[0] | (uint32_t{s_.addr[1]} << 8) | (uint32_t{s_.addr[2]} << 16)) &
                      (kPages - 1);
        return;
    case Mode::IdAddress:
        s_.mode = Mode::Id;
        return;
    default:
        if (diag_)
            diag_->guest_error("NAND: address cycle " + hex(a) +
                               " without a command that takes one");
        return;
    }
}

void NandFlash::nand_write(uint8_t d) {
    if (s_.mode != Mode::ProgramData || !ready()) {
        if (diag_)
            diag_->guest_error("NAND: data written outside a page program (ignored)");
        return;
    }
    if (s_.column < kPageBytes)
        s_.reg[s_.column++] = d;
    else if (diag_)
        diag_->guest_error("NAND: data past the end of the page register (ignored)");
}

uint8_t NandFlash::nand_read(bool waited) {
    // Tested first so that polling the status while busy is not reported as an error. The result
    // is 0xC0 when ready and 0x80 when busy; a cycle the controller held until ready counts as
    // ready.
    if (s_.mode == Mode::Status)
        return static_cast<uint8_t>(0x80 | (ready() || waited ? 0x40 : 0));
    if (!ready() && !waited && diag_)
        diag_->guest_error("NAND: data read while the part is busy (R/B# low)");
    switch (s_.mode) {
    case Mode::Read:
        if (s_.column >= kPageBytes) {
            if (diag_)
                diag_->guest_error("NAND: read past the end of the page (reads FFh)");
            return 0xFF;
        }
        return s_.reg[s_.column++];
    case Mode::Id: {
        const uint8_t id[2] = {kMaker, kDevice};
        const uint8_t v = s_.id_index < 2 ? id[s_.id_index] : 0x00;
        // Stops at 255 so that a long ID read keeps giving 0x00 and does not wrap round to the
        // maker code.
        if (s_.id_index < 255)
            ++s_.id_index;
        return v;
    }
    default:
        if (diag_)
            diag_->guest_error("NAND: data read without a read, status or ID command (reads FFh)");
        return 0xFF;
    }
}

} // namespace sim

namespace sim {

// Snapshots: the command state, the array and the busy time's end.
void NandFlash::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.memory(bytes_.data(), bytes_.size(), 0xFF);
    out.boolean(modified_);
    // The pending event is saved too, as restore does not call schedule_ready.
    clock_.save_event(out, ready_event_);
}

void NandFlash::restore(SnapshotReader& in) {
    in.pod(s_);
    in.memory(bytes_.data(), bytes_.size(), 0xFF);
    modified_ = in.boolean();
    // This callback must do the same as the one in schedule_ready, since it stands in for it after
    // a restore.
    ready_event_ = clock_.restore_event(in, [this] {
        ready_event_ = 0;
        if (on_ready)
            on_ready(true);
    });
}

} // namespace sim
