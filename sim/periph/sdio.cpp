/*
 * Emulates an SDIO host controller as two timed state machines, one for commands and one for data,
 * which talk to an attached card and pass data through a FIFO. Register writes start a machine,
 * and the machine puts the time of its next step into the state as a due time. update() then
 * derives the interrupt line and the DMA request from the state and has reschedule() book clock
 * events for the due times. When an event fires, its handler runs one step and calls update()
 * again. poke_data() links the two machines, the FIFO and the card: it works out the data
 * machine's next step when something it waits for may have changed.
 */
#include "sim/periph/sdio.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <span>
#include <string>

#include <type_traits>

namespace sim {

// save() and restore() move State as raw bytes through pod(), so it must not gain a member that
// owns memory, such as a vector or a string.
static_assert(std::is_trivially_copyable_v<Sdio::State>);

using namespace sdio_bits;

namespace {

// CLKCR
constexpr uint32_t kClken = 1u << 8;
constexpr uint32_t kBypass = 1u << 10;
// Hardware flow control: a full or empty FIFO pauses the block instead of ending the transfer with
// RXOVERR or TXUNDERR.
constexpr uint32_t kHwfc = 1u << 14;
// CMD
constexpr uint32_t kCpsmen = 1u << 10;
// Bits 8, 9 and 11 to 14; bit 10 is left out because it is CPSMEN, which is modelled.
constexpr uint32_t kCmdUnmodelled = 0x7B00; // WAITINT, WAITPEND, SDIOSuspend..ATACMD
// DCTRL
constexpr uint32_t kDten = 1u << 0;
// 1 moves data from the card to the FIFO (receive), 0 from the FIFO to the card.
constexpr uint32_t kDtdir = 1u << 1;
constexpr uint32_t kDtmode = 1u << 2;
constexpr uint32_t kDmaen = 1u << 3;
constexpr uint32_t kDctrlSdio = 0xF00;

// Bus cycles of the parts of a transfer.
constexpr unsigned kCommandBits = 48;
// Gap between the end of the command and the start of the response.
constexpr unsigned kNcr = 2;
// Wait without any response before CTIMEOUT is set.
constexpr unsigned kTimeoutCycles = 64;
constexpr unsigned kCrcAndEnd = 17; // CRC16 and the end bit
constexpr unsigned kCrcStatus = 8;  // the card's CRC status token after a block

} // namespace

Sdio::Sdio(VirtualClock& clock, Diagnostics* diag) : clock_(clock), diag_(diag) {}

// The event callbacks capture this, so pending ones must be cancelled before the object goes away.
Sdio::~Sdio() {
    if (cmd_event_)
        clock_.cancel(cmd_event_);
    if (data_event_)
        clock_.cancel(data_event_);
}

// The fresh State has no due times, so update() also cancels steps still booked. The card is held
// outside State and stays attached.
void Sdio::reset() {
    s_ = State{};
    update();
}

void Sdio::restore(const State& state) {
    s_ = state;
    update();
}

// A null card means an empty slot. A receive already waiting for a block is worked out again,
// because the new card may have one ready or none at all.
void Sdio::attach(SdCardBus* card) {
    card_ = card;
    poke_data();
    update();
}

// HCLK / (CLKDIV + 2) unless BYPASS is set: with HCLK at 72 MHz, CLKDIV = 1 gives 24 MHz. Returns
// 0 while the card gets no clock.
uint32_t Sdio::card_clock_hz() const {
    if (!card_clocked())
        return 0;
    const uint32_t hclk = clock_.cpu_hz();
    return (s_.clkcr & kBypass) ? hclk : hclk / ((s_.clkcr & 0xFF) + 2);
}

bool Sdio::card_clocked() const {
    return (s_.power & 3) == 3 && (s_.clkcr & kClken);
}

// Rounds up, so a step never falls before its last cycle ends, and returns at least 1 because a
// due time of 0 means no step. With the card clock off it uses the rate CLKCR would give, which
// avoids dividing by zero. At 24 MHz, 48 cycles take 2 us.
Picoseconds Sdio::cycles(uint64_t n) const {
    uint64_t hz = card_clock_hz();
    if (hz == 0) {
        const uint32_t hclk = clock_.cpu_hz();
        hz = (s_.clkcr & kBypass) ? hclk : hclk / ((s_.clkcr & 0xFF) + 2);
    }
    return std::max<Picoseconds>(1, (n * kSecond + hz - 1) / hz);
}

// ---- status, lines, events -------------------------------------------------

uint32_t Sdio::status() const {
    // sta holds the latched flags. The activity and FIFO flags are computed from the current state
    // at each call, so they follow it without being set or cleared anywhere.
    uint32_t v = s_.sta;
    if (s_.cpsm != Cpsm::Idle)
        v |= kCmdact;
    switch (s_.dpsm) {
    case Dpsm::WaitS:
    case Dpsm::Send:
    case Dpsm::SendEnd:
    case Dpsm::Busy:
        v |= kTxact;
        break;
    case Dpsm::WaitR:
    case Dpsm::Receive:
    case Dpsm::ReceiveEnd:
        v |= kRxact;
        break;
    case Dpsm::Idle:
        break;
    }
    const unsigned n = s_.fifo_count;
    if (s_.fifo_dir == FifoDir::Tx) {
        // Half empty means room for at least eight words; the receive side mirrors this with eight
        // words held. A driver can then move eight words per flag check.
        if (kFifoWords - n >= 8)
            v |= kTxfifohe;
        if (n == kFifoWords)
            v |= kTxfifof;
        if (n == 0)
            v |= kTxfifoe;
        if (n)
            v |= kTxdavl;
    } else if (s_.fifo_dir == FifoDir::Rx) {
        if (n >= 8)
            v |= kRxfifohf;
        if (n == kFifoWords)
            v |= kRxfifof;
        if (n == 0)
            v |= kRxfifoe;
        if (n)
            v |= kRxdavl;
    }
    return v;
}

// Has to run after a change to the state: the interrupt line, the DMA request and the booked
// events are refreshed here together.
void Sdio::update() {
    irq_.set((status() & s_.mask) != 0);
    bool request = false;
    if (s_.dctrl & kDmaen) {
        // A receive asks for DMA while any word is held, whatever the DPSM is doing, so the last
        // words still drain after the transfer has ended. A send asks only during an active
        // transfer, with room in the FIFO and words of DLEN still to come.
        if (s_.fifo_dir == FifoDir::Rx)
            request = s_.fifo_count > 0;
        else if (s_.fifo_dir == FifoDir::Tx)
            request = (s_.dpsm == Dpsm::WaitS || s_.dpsm == Dpsm::Send ||
                       s_.dpsm == Dpsm::SendEnd || s_.dpsm == Dpsm::Busy) &&
                      s_.fifo_count < kFifoWords && s_.fifocnt > 0;
    }
    dma_.set(request);
    reschedule();
}

// The two pending steps are part of the state (cmd_due, data_due); the
// clock's events follow them.
void Sdio::reschedule() {
    // cmd_at_ is the time the current event was booked for. While it equals the due time the event
    // is kept, so frequent calls to update() do not cancel and rebook it. The data event works the
    // same way.
    if (s_.cmd_due != cmd_at_) {
        if (cmd_event_)
            clock_.cancel(cmd_event_);
        cmd_event_ = 0;
        cmd_at_ = s_.cmd_due;
        if (s_.cmd_due)
            cmd_event_ = clock_.schedule_at(s_.cmd_due, [this] { command_due(); });
    }
    if (s_.data_due != data_at_) {
        if (data_event_)
            clock_.cancel(data_event_);
        data_event_ = 0;
        data_at_ = s_.data_due;
        if (s_.data_due)
            data_event_ = clock_.schedule_at(s_.data_due, [this] { data_due(); });
    }
}

// ---- the command path --------------------------------------------------------

void Sdio::start_command() {
    // Also called on writes to POWER and CLKCR, so a command written while the card clock was off
    // starts once the clock comes on.
    if (s_.cpsm != Cpsm::Pend)
        return;
    if (!card_clocked()) {
        if (!s_.warned_clock && diag_)
            diag_->guest_error("SDIO: command " + std::to_string(s_.cmd & 0x3F) +
                               " waits: the card clock is off (POWER.PWRCTRL = 11 and "
                               "CLKCR.CLKEN = 1 give it)");
        // Reported once per command; a write to CMD that starts a new one re-arms it.
        s_.warned_clock = true;
        return;
    }
    s_.cpsm = Cpsm::Send;
    s_.cmd_due = now() + cycles(kCommandBits);
}

// Runs twice for a command with a response: at the end of Send the card executes it, and at the
// end of Wait the saved response becomes visible in the registers.
void Sdio::command_step() {
    if (s_.cpsm == Cpsm::Wait) {
        s_.cpsm = Cpsm::Idle;
        // After a timeout RESPCMD and RESP1 to RESP4 keep their old values. A response that ends
        // in CCRCFAIL is still stored.
        if (s_.response_flag != kCtimeout) {
            const SdResponse& r = s_.response;
            s_.respcmd = r.index & 0x3F;
            if (r.kind == SdResponse::Kind::Long) {
                for (int i = 0; i < 4; ++i)
                    s_.resp[i] = r.bits[i];
            } else {
                s_.resp[0] = r.bits[0];
            }
        }
        s_.sta |= s_.response_flag;
        return;
    }
    if (s_.cpsm != Cpsm::Send)
        return;
    const uint8_t index = s_.cmd & 0x3F;
    const SdResponse r = card_ ? card_->command(index, s_.arg, card_clock_hz()) : SdResponse{};
    // WAITRESP: 0 and 2 expect no response, 1 a short one, 3 a long one.
    const unsigned wait = (s_.cmd >> 6) & 3;
    poke_data(); // the card may have data now, or have stopped
    if (wait == 0 || wait == 2) {
        s_.cpsm = Cpsm::Idle;
        s_.sta |= kCmdsent;
        return;
    }
    const bool want_long = wait == 3;
    s_.cpsm = Cpsm::Wait;
    s_.response = r;
    if (r.kind == SdResponse::Kind::None) {
        s_.response_flag = kCtimeout;
        s_.cmd_due = now() + cycles(kTimeoutCycles);
        return;
    }
    const bool is_long = r.kind == SdResponse::Kind::Long;
    // A response of the wrong length counts as a CRC failure, just like one whose CRC is not
    // valid.
    s_.response_flag = (is_long == want_long && r.crc_valid) ? kCmdrend : kCcrcfail;
    // The length expected by CMD sets the time, not the one the card sent: 2 + 48 = 50 cycles for
    // short, 2 + 136 = 138 for long.
    s_.cmd_due = now() + cycles(kNcr + (want_long ? 136 : 48));
}

// ---- the data path -----------------------------------------------------------

unsigned Sdio::word_bytes() const {
    return std::min<unsigned>(4, s_.block_bytes - s_.block_pos);
}

// Latches the bus width, block size and length for the transfer, then enters the wait state of its
// direction. The caller makes sure the DPSM is idle.
void Sdio::start_data() {
    if (s_.dctrl & kDtmode) {
        if (diag_)
            diag_->unimplemented("SDIO: stream transfers (DCTRL.DTMODE = 1) are not modelled; "
                                 "the transfer does not start");
        return;
    }
    if (s_.dctrl & kDctrlSdio && diag_)
        diag_->unimplemented("SDIO: the SDIO-card bits of DCTRL (RWSTART, RWSTOP, RWMOD, SDIOEN) "
                             "are not modelled");
    const bool receive = s_.dctrl & kDtdir;
    const FifoDir dir = receive ? FifoDir::Rx : FifoDir::Tx;
    // Only a change of direction empties the FIFO, so words written before DTEN is set remain and
    // can start the first block at once.
    if (s_.fifo_dir != dir) {
        s_.fifo_count = 0;
        s_.fifo_head = 0;
        s_.fifo_dir = dir;
    }
    unsigned width = 1u << (((s_.clkcr >> 11) & 3) * 2); // 00: 1, 01: 4, 10: 16 -> 8
    if (width > 4) {
        width = 8;
        if (diag_)
            diag_->unimplemented("SDIO: the 8-bit bus (WIDBUS = 10) is for MMC cards; the SD "
                                 "card takes no such transfer");
    }
    s_.width = static_cast<uint8_t>(width);
    const unsigned bs = (s_.dctrl >> 4) & 0xF;
    if (bs > 14 && diag_)
        diag_->guest_error("SDIO: DBLOCKSIZE 15 is reserved; taken as 16384 bytes");
    // The block size is a power of two: DBLOCKSIZE = 9 gives 512 bytes.
    s_.block_size = 1u << std::min(bs, 14u);
    s_.dcount = s_.dlen;
    // Counts words, rounded up: a DLEN of 10 bytes needs 3 words.
    s_.fifocnt = (s_.dlen + 3) / 4;
    // With nothing to move, DATAEND is set immediately and the DPSM stays idle.
    if (s_.dlen == 0) {
        s_.sta |= kDataend;
        return;
    }
    if (receive) {
        s_.dpsm = Dpsm::WaitR;
        s_.deadline = now() + cycles(s_.dtimer);
    } else {
        s_.dpsm = Dpsm::WaitS;
    }
    poke_data();
}

// Clearing the due time lets the next update() cancel the booked step. DCOUNT and the FIFO are
// left as they are, so firmware can see how far the transfer got.
void Sdio::end_data(uint32_t flag) {
    s_.sta |= flag;
    s_.dpsm = Dpsm::Idle;
    s_.data_due = 0;
}

// Works out the DPSM's next step in a waiting state after something it
// waits for may have changed (a command, the FIFO, the card).
void Sdio::poke_data() {
    // Bus cycles for one 32-bit word: 32, 8 or 4 on a bus of 1, 4 or 8 bits.
    const unsigned wc = 32 / s_.width;
    switch (s_.dpsm) {
    case Dpsm::WaitR: {
        const SdReadBlock b = card_ ? card_->next_read_block() : SdReadBlock{};
        Picoseconds at = s_.deadline;
        // Wakes when the block is ready or at the deadline, whichever comes first. Without a block
        // on its way, only the deadline is left.
        if (b.sending)
            at = std::max(now(), b.ready) <= s_.deadline ? std::max(now(), b.ready) : s_.deadline;
        s_.data_due = std::max<Picoseconds>(at, 1);
        break;
    }
    case Dpsm::WaitS:
        // The first word in the FIFO starts the block; there is no timeout on the firmware or the
        // DMA delivering it.
        if (s_.fifo_count > 0) {
            s_.dpsm = Dpsm::Send;
            s_.block_start = now();
            s_.block_pos = 0;
            // The last block may be short: DLEN = 1000 with 512-byte blocks gives 512 and then 488
            // bytes.
            s_.block_bytes = std::min(s_.block_size, s_.dcount);
            s_.data_due = now() + cycles(1);
        }
        break;
    case Dpsm::Receive:
        // Stopped for a full FIFO (HWFC_EN): the clock runs again.
        if (!s_.data_due && s_.fifo_count < kFifoWords)
            s_.data_due = now() + cycles(wc);
        break;
    // A due time of 0 here means the block stalled on an empty FIFO. When a step is still pending
    // it is left alone, so further FIFO writes do not shift the bus timing.
    case Dpsm::Send:
        if (!s_.data_due && s_.fifo_count > 0)
            s_.data_due = now() + cycles(wc);
        break;
    // The remaining states wait for time alone, or are idle, so no outside change moves them.
    default:
        break;
    }
}

// Sets DBCKEND for a good block in either direction, and DATAEND as well once DCOUNT is 0.
// Otherwise the next block begins waiting, and a receive gets a fresh DTIMER period.
void Sdio::block_done() {
    s_.sta |= kDbckend;
    if (s_.dcount == 0) {
        end_data(kDataend);
        return;
    }
    if (s_.dctrl & kDtdir) {
        s_.dpsm = Dpsm::WaitR;
        s_.deadline = now() + cycles(s_.dtimer);
    } else {
        s_.dpsm = Dpsm::WaitS;
    }
    poke_data();
}

// Runs one step with the due time already cleared by the caller. A path that returns without
// setting a new one leaves the DPSM stalled until poke_data() restarts it.
void Sdio::data_step() {
    const unsigned wc = 32 / s_.width;
    switch (s_.dpsm) {
    case Dpsm::WaitR: {
        const SdReadBlock b = card_ ? card_->next_read_block() : SdReadBlock{};
        // The step may have been woken by the deadline, or the card may have changed its mind
        // since it was booked, so the block is checked again before it is taken.
        if (!b.sending || now() < b.ready) {
            if (now() >= s_.deadline)
                end_data(kDtimeout);
            else
                poke_data();
            return;
        }
        s_.block_bytes = std::min(s_.block_size, s_.dcount);
        // Bytes the card does not supply read as 0xFF. The span passed below is capped at
        // block_bytes, so a longer card block is cut rather than written past the part in use.
        std::fill(s_.block.begin(), s_.block.begin() + s_.block_bytes, uint8_t{0xFF});
        card_->take_read_block(
            std::span<uint8_t>(s_.block.data(), std::min<size_t>(b.length, s_.block_bytes)));
        // The CRC comes where the card ends its block; the DPSM looks for it
        // after the bytes it takes (a block, or what DLEN leaves of one).
        s_.block_ok = b.bus_width == s_.width && b.length == s_.block_bytes;
        s_.dpsm = Dpsm::Receive;
        s_.block_start = now();
        s_.block_pos = 0;
        // One cycle for the start bit, then the time of the first word.
        s_.data_due = now() + cycles(1 + wc);
        return;
    }
    case Dpsm::Receive: {
        if (s_.fifo_count == kFifoWords) {
            if (s_.clkcr & kHwfc)
                return; // the clock stops until the FIFO has room (poke_data)
            end_data(kRxoverr);
            return;
        }
        const unsigned n = word_bytes();
        // The first byte on the bus goes to the low bits: 11 22 33 44 (hex) becomes 0x44332211. In
        // a short last word the unused high bytes are 0.
        uint32_t word = 0;
        for (unsigned i = 0; i < n; ++i)
            word |= uint32_t{s_.block[s_.block_pos + i]} << (8 * i);
        fifo_push(word);
        s_.block_pos += n;
        s_.dcount -= n;
        if (s_.block_pos < s_.block_bytes) {
            s_.data_due = now() + cycles(32 / s_.width);
        } else {
            s_.dpsm = Dpsm::ReceiveEnd;
            s_.data_due = now() + cycles(kCrcAndEnd);
        }
        return;
    }
    case Dpsm::ReceiveEnd:
        // A wrong bus width or block length shows up only here, after the bytes have gone into the
        // FIFO, so firmware must discard them on DCRCFAIL.
        if (!s_.block_ok) {
            end_data(kDcrcfail);
            return;
        }
        block_done();
        return;
    case Dpsm::Send: {
        if (s_.fifo_count == 0) {
            if (s_.clkcr & kHwfc)
                return; // waits for the next word (poke_data)
            end_data(kTxunderr);
            return;
        }
        const unsigned n = word_bytes();
        // A short last word still uses up a whole FIFO entry; only its low n bytes are sent.
        const uint32_t word = fifo_pop();
        for (unsigned i = 0; i < n; ++i)
            s_.block[s_.block_pos + i] = static_cast<uint8_t>(word >> (8 * i));
        s_.block_pos += n;
        s_.dcount -= n;
        if (s_.block_pos < s_.block_bytes) {
            s_.data_due = now() + cycles(wc);
        } else {
            s_.dpsm = Dpsm::SendEnd;
            // A word is popped when its time on the bus begins, so the last one must still be
            // shifted out before the CRC: 8 + 17 = 25 cycles on a 4-bit bus.
            s_.data_due = now() + cycles(wc + kCrcAndEnd);
        }
        return;
    }
    case Dpsm::SendEnd: {
        // The card receives the block as a whole, only after its last bit and CRC have had their
        // time on the bus.
        const SdWriteResult w =
            card_ ? card_->write_block(std::span<const uint8_t>(s_.block.data(), s_.block_bytes),
                                       s_.width)
                  : SdWriteResult{};
        s_.deadline = now() + cycles(s_.dtimer);
        if (!w.token) {
            s_.dpsm = Dpsm::Busy;
            s_.busy_until = VirtualClock::kNever;
            s_.data_due = std::max<Picoseconds>(s_.deadline, 1);
            return;
        }
        // The card refused the block. The Busy step after the status token sees block_ok = false
        // and ends with DCRCFAIL.
        if (!w.crc_ok) {
            s_.dpsm = Dpsm::Busy;
            s_.busy_until = 0; // the token ends it
            s_.block_ok = false;
            s_.data_due = now() + cycles(kCrcStatus);
            return;
        }
        s_.block_ok = true;
        s_.dpsm = Dpsm::Busy;
        // Busy lasts at least as long as the status token, even if the card is ready sooner. The
        // step is booked for the end of busy or the DTIMER deadline, whichever is earlier.
        s_.busy_until = std::max(w.busy_until, now() + cycles(kCrcStatus));
        s_.data_due = std::min(s_.busy_until, std::max<Picoseconds>(s_.deadline, 1));
        return;
    }
    case Dpsm::Busy:
        if (!s_.block_ok) {
            end_data(kDcrcfail);
            return;
        }
        // Waking before busy_until means the deadline came first. If both fall at the same moment,
        // the block counts as done.
        if (now() < s_.busy_until) {
            end_data(kDtimeout);
            return;
        }
        block_done();
        return;
    case Dpsm::WaitS:
    case Dpsm::Idle:
        return;
    }
}

// ---- the FIFO ----------------------------------------------------------------

uint32_t Sdio::fifo_pop() {
    // Ring buffer: fifo_head is the oldest word. Callers must check that the FIFO is not empty,
    // since the count is decremented unconditionally.
    const uint32_t w = s_.fifo[s_.fifo_head];
    s_.fifo_head = static_cast<uint8_t>((s_.fifo_head + 1) % kFifoWords);
    --s_.fifo_count;
    return w;
}

// Callers must check for room first; a push into a full ring would overwrite the oldest word.
void Sdio::fifo_push(uint32_t word) {
    s_.fifo[(s_.fifo_head + s_.fifo_count) % kFifoWords] = word;
    ++s_.fifo_count;
}

// ---- registers ---------------------------------------------------------------

uint32_t Sdio::read(uint32_t offset, unsigned size) {
    // A wrong access size is only reported; the access then goes ahead as a word access.
    if (size != 4 && diag_)
        diag_->guest_error("SDIO: " + std::to_string(8 * size) + "-bit read at " + hex(offset, 2) +
                           " (the SDIO registers take word accesses)");
    // The whole window from 0x80 to 0xFF is the same FIFO port, so a copy loop with rising
    // addresses works. The offset does not select a word.
    if (offset >= 0x80 && offset < 0x100) {
        if (s_.fifo_count == 0) {
            if (diag_)
                diag_->guest_error("SDIO: read of the empty FIFO (reads 0)");
            return 0;
        }
        const uint32_t w = fifo_pop();
        if (s_.fifo_dir == FifoDir::Rx && s_.fifocnt)
            --s_.fifocnt;
        dma_.set(false); // the DMA's access takes its request; the next word raises it again
        // The freed entry may let a receive paused on a full FIFO continue.
        poke_data();
        update();
        return w;
    }
    switch (offset & ~3u) {
    case 0x00:
        return s_.power;
    case 0x04:
        return s_.clkcr;
    case 0x08:
        return s_.arg;
    case 0x0C:
        return s_.cmd;
    case 0x10:
        return s_.respcmd;
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
        // RESP1 to RESP4 lie in consecutive words: offset 0x1C gives index 2, which is RESP3.
        return s_.resp[(offset - 0x14) / 4];
    case 0x24:
        return s_.dtimer;
    case 0x28:
        return s_.dlen;
    case 0x2C:
        return s_.dctrl;
    case 0x30:
        return s_.dcount;
    case 0x34:
        return status();
    case 0x38:
        return 0;
    case 0x3C:
        return s_.mask;
    case 0x48:
        return s_.fifocnt;
    default:
        if (diag_)
            diag_->guest_error("SDIO: read of unknown offset " + hex(offset, 2));
        return 0;
    }
}

void Sdio::write(uint32_t offset, unsigned size, uint32_t value) {
    if (size != 4 && diag_)
        diag_->guest_error("SDIO: " + std::to_string(8 * size) + "-bit write at " + hex(offset, 2) +
                           " (the SDIO registers take word accesses)");
    if (offset >= 0x80 && offset < 0x100) {
        const bool receiving =
            s_.dpsm == Dpsm::WaitR || s_.dpsm == Dpsm::Receive || s_.dpsm == Dpsm::ReceiveEnd;
        if (receiving || s_.fifo_count == kFifoWords) {
            if (diag_)
                diag_->guest_error(receiving ? "SDIO: FIFO write during a receive (dropped)"
                                             : "SDIO: write to the full FIFO (dropped)");
            return;
        }
        // The FIFO is shared by both directions, so the first word written after a receive
        // discards any words left unread.
        if (s_.fifo_dir != FifoDir::Tx) {
            s_.fifo_dir = FifoDir::Tx;
            s_.fifo_count = 0;
            s_.fifo_head = 0;
        }
        fifo_push(value);
        if (s_.fifocnt)
            --s_.fifocnt;
        dma_.set(false);
        poke_data();
        update();
        return;
    }
    switch (offset & ~3u) {
    case 0x00:
        s_.power = value & 3;
        if (s_.power == 2 && diag_)
            diag_->guest_error("SDIO: PWRCTRL = 10 is reserved");
        // The write may have supplied the clock that a pending command is waiting for; CLKCR does
        // the same below.
        start_command();
        break;
    case 0x04:
        s_.clkcr = value & 0x7FFF;
        start_command();
        break;
    case 0x08:
        s_.arg = value;
        break;
    case 0x0C:
        // The command in progress and its registers stay untouched. A write with CPSMEN = 0 is not
        // rejected here and starts nothing.
        if (s_.cpsm != Cpsm::Idle && (value & kCpsmen)) {
            if (diag_)
                diag_->guest_error("SDIO: CMD written while command " +
                                   std::to_string(s_.cmd & 0x3F) +
                                   " is in progress (CMDACT); ignored");
            return;
        }
        s_.cmd = value & 0x7FFF;
        if (s_.cmd & kCmdUnmodelled && diag_)
            diag_->unimplemented("SDIO: CMD bits WAITINT, WAITPEND, SDIOSuspend, ENCMDcompl, "
                                 "nIEN, ATACMD are not modelled");
        if (s_.cmd & kCpsmen) {
            // Pend lasts only until start_command() finds the card clock running, which is usually
            // at once.
            s_.cpsm = Cpsm::Pend;
            s_.warned_clock = false;
            start_command();
        }
        break;
    case 0x24:
        s_.dtimer = value;
        break;
    case 0x28:
        s_.dlen = value & 0x01FFFFFF;
        break;
    case 0x2C:
        s_.dctrl = value & 0xFFF;
        // DTEN set during a transfer does not restart it; only an idle DPSM takes a new one.
        if ((value & kDten) && s_.dpsm == Dpsm::Idle)
            start_data();
        break;
    case 0x38:
        // Writing 1 clears a latched flag, limited to the bits in kStatic.
        s_.sta &= ~(value & kStatic);
        break;
    case 0x3C:
        s_.mask = value & 0x00FFFFFF;
        break;
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
    case 0x30:
    case 0x34:
    case 0x48:
        if (diag_)
            diag_->guest_error("SDIO: write to the read-only register at " + hex(offset, 2) +
                               " (ignored)");
        return;
    default:
        if (diag_)
            diag_->guest_error("SDIO: write to unknown offset " + hex(offset, 2));
        return;
    }
    update();
}

} // namespace sim

namespace sim {

// The event has fired, so its id, booked time and due time are forgotten before the step runs. A
// new due time set by the step then differs from cmd_at_, and update() books it.
void Sdio::command_due() {
    cmd_event_ = 0;
    cmd_at_ = 0;
    s_.cmd_due = 0;
    command_step();
    update();
}

// Same order as command_due(). The cleared due time is also what poke_data() takes as the sign of
// a stalled block.
void Sdio::data_due() {
    data_event_ = 0;
    data_at_ = 0;
    s_.data_due = 0;
    data_step();
    update();
}

// Snapshots: the state with its two pending steps, kept with the ids of
// their events (restore(const State&) schedules them anew instead).
void Sdio::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.boolean(irq_.level());
    out.boolean(dma_.level());
    out.u64(cmd_at_);
    out.u64(data_at_);
    clock_.save_event(out, cmd_event_);
    clock_.save_event(out, data_event_);
}

// Does not call update(): the line levels and the events come from the snapshot itself, and
// cmd_at_ and data_at_ match the due times in the state, so a later reschedule() keeps those
// events.
void Sdio::restore(SnapshotReader& in) {
    in.pod(s_);
    irq_.restore_level(in.boolean());
    dma_.restore_level(in.boolean());
    cmd_at_ = in.u64();
    data_at_ = in.u64();
    cmd_event_ = clock_.restore_event(in, [this] { command_due(); });
    data_event_ = clock_.restore_event(in, [this] { data_due(); });
}

} // namespace sim
