/*
 * Simulates the bxCAN controller as a state machine on the virtual clock, exchanging frames with a
 * CanPeer. s_ holds the registers, mode and bus phase; next_due() finds the earliest time the
 * state waits for, reschedule() keeps one clock event there, and advance() handles what is due
 * when it fires. The bus goes from Idle through start_frame() to a node or peer frame, then
 * through end_frame() to Intermission and back. Code that changes s_ must end with reschedule()
 * and update(), as write(), reset() and advance() do, or the event and interrupt lines go stale.
 */
#include "sim/periph/bxcan.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <type_traits>

namespace sim {

// The whole state is plain data: a copy of it and reschedule() give the same
// model back (the pending event follows from the state).
static_assert(std::is_trivially_copyable_v<Bxcan::State>);

namespace {

// MCR
constexpr uint32_t kInrq = 1u << 0;
constexpr uint32_t kSleep = 1u << 1;
constexpr uint32_t kTxfp = 1u << 2;
constexpr uint32_t kNart = 1u << 4;
constexpr uint32_t kAwum = 1u << 5;
constexpr uint32_t kAbom = 1u << 6;
constexpr uint32_t kTtcm = 1u << 7;
constexpr uint32_t kReset = 1u << 15;
constexpr uint32_t kMcrValid = 0xFFu | (1u << 16);
// MSR
constexpr uint32_t kInak = 1u << 0;
constexpr uint32_t kSlak = 1u << 1;
constexpr uint32_t kErri = 1u << 2;
constexpr uint32_t kWkui = 1u << 3;
constexpr uint32_t kSlaki = 1u << 4;
constexpr uint32_t kTxm = 1u << 8;
constexpr uint32_t kRxm = 1u << 9;
constexpr uint32_t kSamp = 1u << 10;
constexpr uint32_t kRx = 1u << 11;
// TSR, mailbox n at bit 8n
constexpr uint32_t kRqcp = 1u << 0;
constexpr uint32_t kTxok = 1u << 1;
constexpr uint32_t kAlst = 1u << 2;
constexpr uint32_t kTerr = 1u << 3;
constexpr uint32_t kAbrq = 1u << 7;
constexpr uint32_t kBoxStatus = kRqcp | kTxok | kAlst | kTerr;
// RFxR
constexpr uint32_t kFull = 1u << 3;
constexpr uint32_t kFovr = 1u << 4;
constexpr uint32_t kRfom = 1u << 5;
// IER
constexpr uint32_t kTmeie = 1u << 0;
constexpr uint32_t kFmpie0 = 1u << 1; // FIFO 1's enables are 3 bits up
constexpr uint32_t kFfie0 = 1u << 2;
constexpr uint32_t kFovie0 = 1u << 3;
constexpr uint32_t kEwgie = 1u << 8;
constexpr uint32_t kEpvie = 1u << 9;
constexpr uint32_t kBofie = 1u << 10;
constexpr uint32_t kLecie = 1u << 11;
constexpr uint32_t kErrie = 1u << 15;
constexpr uint32_t kWkuie = 1u << 16;
constexpr uint32_t kSlkie = 1u << 17;
constexpr uint32_t kIerValid = 0x7Fu | 0xF00u | kErrie | kWkuie | kSlkie;
// ESR
constexpr uint32_t kEwgf = 1u << 0;
constexpr uint32_t kEpvf = 1u << 1;
constexpr uint32_t kBoff = 1u << 2;
// s_.esr_lec keeps the field at its register position, so set_lec() shifts its code left by 4.
constexpr uint32_t kLec = 7u << 4;
// BTR
constexpr uint32_t kLbkm = 1u << 30;
constexpr uint32_t kSilm = 1u << 31;
constexpr uint32_t kBtrValid = 0x3FFu | (0xFu << 16) | (7u << 20) | (3u << 24) | kLbkm | kSilm;
// TIxR / TDTxR
constexpr uint32_t kTxrq = 1u << 0;
constexpr uint32_t kRtr = 1u << 1;
constexpr uint32_t kIde = 1u << 2;
constexpr uint32_t kTgt = 1u << 8;
// FMR
constexpr uint32_t kFinit = 1u << 0;
constexpr uint32_t kBankMask = (1u << Bxcan::kBanks) - 1;

// LEC codes
constexpr uint32_t kLecAck = 3;
constexpr uint32_t kLecBitDominant = 5;

constexpr unsigned kIntermission = 3;
constexpr unsigned kSuspend = 8;
constexpr unsigned kErrorFlag = 6;
constexpr unsigned kErrorDelimiter = 8;
constexpr unsigned kSyncBits = 11;
// 128 runs of 11 bits, 1408 bit times in all, pass before bus-off ends.
constexpr unsigned kRecoveryBits = 128 * 11;

} // namespace

Bxcan::Bxcan(VirtualClock& clock, Diagnostics* diag) : clock_(clock), diag_(diag) {}

// The callback captures this, so an event left on the clock would call into a destroyed object.
Bxcan::~Bxcan() {
    if (event_)
        clock_.cancel(event_);
}

void Bxcan::reset() {
    // The peer and the hooks are outside s_ and stay attached.
    s_ = State{};
    reschedule();
    update();
}

void Bxcan::attach(CanPeer* peer) {
    peer_ = peer;
    // A newly queued peer frame can be due before the pending event, so the event is worked out
    // again.
    if (peer_)
        peer_->on_queue = [this] { reschedule(); };
}

Line* Bxcan::irq_line(std::string_view role) {
    if (role == "USB_HP_CAN_TX")
        return &tx_irq_;
    if (role == "USB_LP_CAN_RX0")
        return &rx0_irq_;
    if (role == "CAN_RX1")
        return &rx1_irq_;
    if (role == "CAN_SCE")
        return &sce_irq_;
    return nullptr;
}

void Bxcan::guest(const std::string& what) {
    if (diag_)
        diag_->guest_error("CAN: " + what);
}

// A bit lasts 1 + TS1 + TS2 quanta of BRP clock cycles, each field being stored minus one. At 8
// MHz with fields BRP 0, TS1 11 and TS2 2 that is 1 + 12 + 3 = 16 cycles, or 2 us.
Picoseconds Bxcan::bits_time(uint64_t bits) const {
    uint64_t pclk = pclk_hz ? pclk_hz() : 8'000'000;
    // Keeps the division below from dividing by zero when the clock is stopped.
    if (pclk == 0)
        pclk = 1;
    const uint64_t brp = (s_.btr & 0x3FF) + 1;
    const uint64_t ts1 = ((s_.btr >> 16) & 0xF) + 1;
    const uint64_t ts2 = ((s_.btr >> 20) & 7) + 1;
    // 64 bits are too few: 1408 recovery bits with the largest fields are 1408 * 1024 * 25 =
    // 36044800 cycles, and times 10^12 ps per second that exceeds 2^64. Dividing last leaves a
    // single rounding.
    const unsigned __int128 cycles = static_cast<unsigned __int128>(bits) * brp * (1 + ts1 + ts2);
    return static_cast<Picoseconds>(cycles * kSecond / pclk);
}

Picoseconds Bxcan::bit_time() const {
    return bits_time(1);
}

// ---- registers -------------------------------------------------------------

uint32_t Bxcan::msr() const {
    // Just the interrupt flags are stored; the mode and activity bits are derived from the mode
    // and phase at each read.
    uint32_t v = s_.msr_flags;
    if (s_.mode == Mode::Init)
        v |= kInak;
    if (s_.mode == Mode::Sleep)
        v |= kSlak;
    if (s_.phase == BusPhase::NodeFrame)
        v |= kTxm;
    if (s_.phase == BusPhase::PeerFrame && s_.node_receives)
        v |= kRxm;
    // The receive pin between frames is recessive; its bits during a frame
    // are not followed (it reads dominant then).
    if (s_.phase == BusPhase::Idle || s_.phase == BusPhase::Intermission)
        v |= kRx | kSamp;
    return v;
}

uint32_t Bxcan::tsr() const {
    uint32_t v = s_.tsr_flags;
    unsigned pending = 0;
    int free_box = -1;
    for (unsigned b = 0; b < 3; ++b) {
        if (s_.tx[b].tir & kTxrq)
            ++pending;
        else {
            v |= 1u << (26 + b); // TME
            if (free_box < 0)
                free_box = static_cast<int>(b);
        }
    }
    // The lowest-priority pending mailbox: the last in the order the
    // transmitter would take them.
    int lowest = -1;
    for (unsigned b = 0; b < 3; ++b) {
        if (!(s_.tx[b].tir & kTxrq))
            continue;
        if (lowest < 0) {
            lowest = static_cast<int>(b);
            continue;
        }
        const auto& l = s_.tx[static_cast<unsigned>(lowest)];
        // Equal keys count as later here, the mirror of the strict comparison in next_mailbox():
        // of two identical frames the higher-numbered mailbox goes last.
        const bool after = (s_.mcr & kTxfp)
                               ? s_.tx[b].order > l.order
                               : arbitration_key(mailbox_frame(b)) >=
                                     arbitration_key(mailbox_frame(static_cast<unsigned>(lowest)));
        if (after)
            lowest = static_cast<int>(b);
    }
    // The mark appears only with two or more requests. If mailboxes 0 and 2 are pending and 2 goes
    // last, bit 31 is set.
    if (pending > 1)
        v |= 1u << (29 + lowest);
    // With no mailbox free all three are pending, so lowest is set and the code cannot be
    // negative.
    const int code = free_box >= 0 ? free_box : lowest;
    v |= static_cast<uint32_t>(code) << 24;
    return v;
}

uint32_t Bxcan::error_flags() const {
    uint32_t f = 0;
    // Derived from the counters, so the warning and passive flags fall by themselves when the
    // counters drop; bus-off is a state of its own that ends only by recovery or a reset.
    if (s_.tec >= 96 || s_.rec >= 96)
        f |= kEwgf;
    if (s_.tec > 127 || s_.rec > 127)
        f |= kEpvf;
    if (s_.bus_off)
        f |= kBoff;
    return f;
}

uint32_t Bxcan::esr() const {
    // TEC may pass 255 on the way into bus-off; uncapped, 256 would spill into the REC field.
    const uint32_t tec = s_.tec > 255 ? 255 : s_.tec;
    return error_flags() | s_.esr_lec | (tec << 16) | (static_cast<uint32_t>(s_.rec) << 24);
}

bool Bxcan::stable_read(uint32_t offset) const {
    // Everything changes only by a write or an event of the bus.
    return offset < 0x2B0;
}

uint32_t Bxcan::read(uint32_t offset, unsigned size) {
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

uint32_t Bxcan::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x000:
        return s_.mcr;
    case 0x004:
        return msr();
    case 0x008:
        return tsr();
    case 0x00C:
    case 0x010: {
        const RxFifo& f = s_.rx[(offset - 0x00C) / 4];
        return f.count | (f.full ? kFull : 0) | (f.overrun ? kFovr : 0);
    }
    case 0x014:
        return s_.ier;
    case 0x018:
        return esr();
    case 0x01C:
        return s_.btr;
    case 0x200:
        return s_.fmr;
    case 0x204:
        return s_.fm1r;
    case 0x20C:
        return s_.fs1r;
    case 0x214:
        return s_.ffa1r;
    case 0x21C:
        return s_.fa1r;
    default:
        break;
    }
    if (offset >= 0x180 && offset < 0x1B0) {
        // Mailboxes are 16 bytes apart and the low four bits pick the register: 0x194 is TDTR of
        // mailbox 1.
        const TxMailbox& m = s_.tx[(offset - 0x180) / 16];
        switch (offset & 0xF) {
        case 0x0:
            return m.tir;
        case 0x4:
            return m.tdtr;
        case 0x8:
            return m.tdlr;
        default:
            return m.tdhr;
        }
    }
    if (offset >= 0x1B0 && offset < 0x1D0) {
        const RxFifo& f = s_.rx[(offset - 0x1B0) / 16];
        // The head slot is returned even when the FIFO is empty, so its contents count only while
        // f.count is not 0.
        const RxMessage& m = f.slot[f.head];
        switch (offset & 0xF) {
        case 0x0:
            return m.rir;
        case 0x4:
            return m.rdtr;
        case 0x8:
            return m.rdlr;
        default:
            return m.rdhr;
        }
    }
    // Two words per bank: 0x24C is bank 1, second register.
    if (offset >= 0x240 && offset < 0x240 + 8 * kBanks)
        return s_.fr[(offset - 0x240) / 8][(offset >> 2) & 1];
    guest("read of unknown offset " + hex(offset, 3));
    return 0;
}

void Bxcan::write(uint32_t offset, unsigned size, uint32_t value) {
    // A narrow write is repeated over the word, so a byte of 0x80 written to TSR requests an abort
    // of all three mailboxes.
    const uint32_t v = apb_widen(size, value);
    offset &= ~3u;
    switch (offset) {
    case 0x000:
        write_mcr(v);
        break;
    case 0x004:
        s_.msr_flags &= ~(v & (kErri | kWkui | kSlaki));
        if (v & ~(kErri | kWkui | kSlaki) & 0xFFF)
            guest("MSR: only ERRI, WKUI and SLAKI can be written (cleared by 1)");
        break;
    case 0x008:
        write_tsr(v);
        break;
    case 0x00C:
    case 0x010: {
        RxFifo& f = s_.rx[(offset - 0x00C) / 4];
        if (v & kFull)
            f.full = false;
        if (v & kFovr)
            f.overrun = false;
        // Releasing a message moves head around the three slots and does nothing on an empty FIFO.
        // The release itself leaves f.full as it is.
        if ((v & kRfom) && f.count) {
            f.head = static_cast<uint8_t>((f.head + 1) % 3);
            --f.count;
        }
        break;
    }
    case 0x014:
        s_.ier = v & kIerValid;
        break;
    case 0x018:
        s_.esr_lec = v & kLec;
        break;
    case 0x01C:
        if (s_.mode != Mode::Init) {
            guest("BTR written outside initialization mode (INAK = 0): ignored");
            break;
        }
        // Times already worked out, such as phase_end of a peer frame in progress, are not
        // recomputed with the new bit timing.
        s_.btr = v & kBtrValid;
        break;
    case 0x200:
        // The write reaches FINIT alone; the other bits keep their value.
        s_.fmr = (s_.fmr & ~kFinit) | (v & kFinit);
        break;
    case 0x204:
    case 0x20C:
    case 0x214:
        if (!(s_.fmr & kFinit)) {
            guest(std::string(offset == 0x204   ? "FM1R"
                              : offset == 0x20C ? "FS1R"
                                                : "FFA1R") +
                  " written while FMR.FINIT = 0: ignored");
            break;
        }
        (offset == 0x204 ? s_.fm1r : offset == 0x20C ? s_.fs1r : s_.ffa1r) = v & kBankMask;
        break;
    case 0x21C:
        // Unlike FM1R, FS1R and FFA1R above, filter activation does not need FINIT.
        s_.fa1r = v & kBankMask;
        break;
    default:
        if (offset >= 0x180 && offset < 0x1B0)
            write_mailbox((offset - 0x180) / 16, (offset & 0xF) / 4, v);
        else if (offset >= 0x1B0 && offset < 0x1D0)
            guest("write to the receive FIFO mailbox at " + hex(offset, 3) + " (read only)");
        else if (offset >= 0x240 && offset < 0x240 + 8 * kBanks)
            write_filter(offset, v);
        else
            guest("write to unknown offset " + hex(offset, 3));
        break;
    }
    // Done after any register write, since it may queue a frame, move a mode change or alter a
    // flag behind an interrupt line. reschedule() leaves the event alone if the due time is the
    // same.
    reschedule();
    update();
}

void Bxcan::write_mcr(uint32_t v) {
    if (v & kReset) {
        // A master reset: every register to its reset value, sleep mode.
        s_ = State{};
        // write() still replaces the event and recomputes the lines after this return, as the
        // discarded state may have had a frame in progress.
        return;
    }
    s_.mcr = v & kMcrValid;
    request_mode();
}

// Turns INRQ and SLEEP into a mode change: at once, at the end of a frame the node takes part in,
// or, for normal mode, after synchronization. Until then MSR shows the old mode, so a guest
// polling INAK or SLAK sees the delay.
void Bxcan::request_mode() {
    const bool inrq = s_.mcr & kInrq, sleep = s_.mcr & kSleep;
    if (inrq && sleep)
        return; // both set: no change
    if (!inrq && !sleep) {
        // Normal mode, once the bus has been seen idle.
        s_.pending_request = false;
        if (s_.mode != Mode::Normal && !s_.syncing)
            enter_normal_after_sync(clock_.event_now());
        return;
    }
    const Mode want = inrq ? Mode::Init : Mode::Sleep;
    // While synchronizing, the mode is still the old one. Asking for that mode again has to go on
    // to apply_mode_request(), which cancels the synchronization.
    if (s_.mode == want && !s_.syncing)
        return;
    const bool busy =
        s_.phase == BusPhase::NodeFrame || (s_.phase == BusPhase::PeerFrame && s_.node_receives);
    if (busy)
        s_.pending_request = true; // at the end of the frame
    else
        apply_mode_request();
}

void Bxcan::apply_mode_request() {
    s_.pending_request = false;
    // MCR is read again because the guest may have rewritten it while the request waited for the
    // frame to end.
    const bool inrq = s_.mcr & kInrq, sleep = s_.mcr & kSleep;
    if (inrq == sleep)
        return;
    s_.syncing = false;
    if (inrq) {
        s_.mode = Mode::Init;
        s_.msr_flags &= ~kSlaki; // cleared with SLAK
    } else {
        s_.mode = Mode::Sleep;
        if (s_.ier & kSlkie)
            s_.msr_flags |= kSlaki;
    }
}

// Plans the switch to normal mode, which advance() makes at sync_at, 11 bit times after the bus is
// free. During a frame the bus counts as free 3 bits after phase_end, so the switch comes 14 bits
// after it; in loopback the bus is ignored.
void Bxcan::enter_normal_after_sync(Picoseconds from) {
    s_.syncing = true;
    Picoseconds idle_from = from;
    if (!(s_.btr & kLbkm) && s_.phase != BusPhase::Idle)
        idle_from = s_.phase_end + (s_.phase == BusPhase::Intermission ? 0 : bits_time(3));
    s_.sync_at = idle_from + bits_time(kSyncBits);
}

void Bxcan::write_tsr(uint32_t v) {
    for (unsigned b = 0; b < 3; ++b) {
        // Each mailbox has its own byte, so mailbox 2 uses bits 16..23. A 1 in RQCP clears the
        // result bits with it; otherwise each result bit is cleared by its own 1.
        const uint32_t bits = v >> (8 * b);
        if (bits & kRqcp)
            s_.tsr_flags &= ~(kBoxStatus << (8 * b));
        else
            s_.tsr_flags &= ~((bits & (kTxok | kAlst | kTerr)) << (8 * b));
        if (!(bits & kAbrq) || !(s_.tx[b].tir & kTxrq))
            continue;
        // A frame already on the bus is not cut short: end_node_frame() reports success if it gets
        // through and otherwise drops the retry. A mailbox still waiting is emptied at once.
        if (s_.phase == BusPhase::NodeFrame && s_.tx_box == static_cast<int8_t>(b)) {
            s_.abort_after = true;
            s_.tsr_flags |= kAbrq << (8 * b);
        } else {
            complete_request(b, false);
        }
    }
}

void Bxcan::write_mailbox(unsigned box, unsigned reg, uint32_t v) {
    TxMailbox& m = s_.tx[box];
    // The frame is built from these registers whenever arbitration looks at the mailbox, so they
    // must hold still until the request completes.
    if (m.tir & kTxrq) {
        guest("transmit mailbox " + std::to_string(box) +
              " written while a request is pending: ignored (wait for TME)");
        return;
    }
    switch (reg) {
    case 0:
        m.tir = v;
        // The running number gives the request order that next_mailbox() and tsr() compare when
        // TXFP is set.
        if (v & kTxrq)
            m.order = ++s_.requests;
        break;
    case 1:
        // The upper half is the time stamp from start_frame() and survives a guest write.
        m.tdtr = (m.tdtr & 0xFFFF0000u) | (v & (0xFu | kTgt));
        break;
    case 2:
        m.tdlr = v;
        break;
    default:
        m.tdhr = v;
        break;
    }
}

void Bxcan::write_filter(uint32_t offset, uint32_t v) {
    const unsigned bank = (offset - 0x240) / 8;
    if (!(s_.fmr & kFinit) && (s_.fa1r & (1u << bank))) {
        guest("filter bank " + std::to_string(bank) +
              " written while active and FMR.FINIT = 0: ignored");
        return;
    }
    s_.fr[bank][(offset >> 2) & 1] = v;
}

// ---- the bus ---------------------------------------------------------------

CanFrame Bxcan::mailbox_frame(unsigned box) const {
    const TxMailbox& m = s_.tx[box];
    CanFrame f;
    f.extended = m.tir & kIde;
    f.remote = m.tir & kRtr;
    // A standard identifier is the top 11 bits of TIR, an extended one the 29 bits from bit 3 up.
    f.id = f.extended ? (m.tir >> 3) & 0x1FFFFFFF : m.tir >> 21;
    f.dlc = static_cast<uint8_t>(m.tdtr & 0xF);
    for (unsigned i = 0; i < 4; ++i) {
        f.data[i] = static_cast<uint8_t>(m.tdlr >> (8 * i));
        f.data[4 + i] = static_cast<uint8_t>(m.tdhr >> (8 * i));
    }
    return f;
}

// The order in which the identifier bits, SRR, IDE and RTR win arbitration:
// lower wins.
uint64_t Bxcan::arbitration_key(const CanFrame& f) {
    // Bits 31:21 hold the first 11 identifier bits, bit 20 RTR or SRR, bit 19 IDE. When those 11
    // bits are equal, a standard data frame has neither bit set, a standard remote frame has bit
    // 20 and an extended frame has both, so they win in that order.
    if (!f.extended)
        return (static_cast<uint64_t>(f.id & 0x7FF) << 21) | (f.remote ? 1u << 20 : 0);
    return (static_cast<uint64_t>(f.id >> 18) << 21) | (1u << 20) | (1u << 19) |
           ((f.id & 0x3FFFF) << 1) | (f.remote ? 1 : 0);
}

int Bxcan::next_mailbox() const {
    int best = -1;
    for (unsigned b = 0; b < 3; ++b) {
        if (!(s_.tx[b].tir & kTxrq))
            continue;
        if (best < 0) {
            best = static_cast<int>(b);
            continue;
        }
        const auto bb = static_cast<unsigned>(best);
        // The strict comparison leaves a tie with the lower-numbered mailbox.
        const bool before = (s_.mcr & kTxfp) ? s_.tx[b].order < s_.tx[bb].order
                                             : arbitration_key(mailbox_frame(b)) <
                                                   arbitration_key(mailbox_frame(bb));
        if (before)
            best = static_cast<int>(b);
    }
    return best;
}

bool Bxcan::node_can_send() const {
    // Silent mode alone forbids sending; combined with loopback the node may send, and hears
    // itself.
    const bool silent_only = (s_.btr & kSilm) && !(s_.btr & kLbkm);
    return s_.mode == Mode::Normal && !s_.bus_off && !silent_only;
}

bool Bxcan::node_listens() const {
    return s_.mode == Mode::Normal && !s_.bus_off && !(s_.btr & kLbkm);
}

uint16_t Bxcan::timer_at(Picoseconds t) const {
    if (!(s_.mcr & kTtcm) || t < s_.timer_origin)
        return 0;
    const Picoseconds bit = bit_time();
    // Bit times since normal mode began, wrapping at 16 bits: 70000 elapsed bits give 70000 -
    // 65536 = 4464.
    return bit ? static_cast<uint16_t>((t - s_.timer_origin) / bit) : 0;
}

// Called by advance() on an idle bus. Starts the node's frame or the peer's, or leaves the phase
// Idle, which ends the loop in advance().
void Bxcan::start_frame(Picoseconds t) {
    const int box = node_can_send() ? next_mailbox() : -1;
    const bool peer_due = peer_ && peer_->next_time() && *peer_->next_time() <= t;
    bool node_wins = box >= 0;
    if (box >= 0 && peer_due && !(s_.btr & kLbkm)) {
        const CanFrame mine = mailbox_frame(static_cast<unsigned>(box));
        // A tie goes to the node. The peer's frame is only peeked at here and is taken further
        // down, if the node does not win.
        node_wins = arbitration_key(mine) <= arbitration_key(peer_->peek());
        if (!node_wins) {
            const unsigned sh = 8 * static_cast<unsigned>(box);
            s_.tsr_flags = (s_.tsr_flags & ~((kTxok | kAlst | kTerr) << sh)) | (kAlst << sh);
            // After a lost arbitration TXRQ stays set and the mailbox competes again on the next
            // idle bus; NART allows a single attempt, so the request ends here.
            if (s_.mcr & kNart)
                complete_request(static_cast<unsigned>(box), false);
        }
    }
    if (node_wins) {
        const auto b = static_cast<unsigned>(box);
        CanFrame f = mailbox_frame(b);
        const uint16_t stamp = timer_at(t);
        if (s_.mcr & kTtcm) {
            s_.tx[b].tdtr = (s_.tx[b].tdtr & 0xFFFF) | (static_cast<uint32_t>(stamp) << 16);
            // The stamp replaces the last two data bytes, low byte first, in the copy being sent;
            // TDHR keeps what the guest wrote.
            if ((s_.tx[b].tdtr & kTgt) && f.dlc == 8 && !f.remote) {
                f.data[6] = static_cast<uint8_t>(stamp);
                f.data[7] = static_cast<uint8_t>(stamp >> 8);
            }
        }
        s_.phase = BusPhase::NodeFrame;
        s_.tx_box = static_cast<int8_t>(box);
        s_.frame = f;
        s_.frame_start = t;
        s_.node_receives = false;
        const unsigned bits = can_bits_on_bus(f);
        // The outcome is settled at the start and used by end_node_frame(), so a peer or pin that
        // changes during the frame does not affect it.
        if (s_.btr & kLbkm) // acknowledgement errors are ignored
            s_.outcome = Outcome::Ok;
        else if (tx_connected && !tx_connected())
            s_.outcome = Outcome::BitError;
        else if (peer_ && peer_->present())
            s_.outcome = Outcome::Ok;
        else
            s_.outcome = Outcome::AckError;
        // An error flag and delimiter replace the rest of a failed frame. For a frame of 111 bits
        // a missing acknowledgement gives 111 - 9 + 6 + 8 = 116 bit times, a bit error 1 + 6 + 8 =
        // 15.
        unsigned length = bits;
        if (s_.outcome == Outcome::AckError)
            length = bits - 9 + kErrorFlag + kErrorDelimiter; // up to the ACK slot
        else if (s_.outcome == Outcome::BitError)
            length = 1 + kErrorFlag + kErrorDelimiter; // at the start of frame
        s_.phase_end = t + bits_time(length);
        return;
    }
    if (!peer_due)
        return;
    s_.frame = peer_->take();
    s_.phase = BusPhase::PeerFrame;
    s_.frame_start = t;
    s_.tx_box = -1;
    // Decided at the start of the frame, so a node that reaches normal mode midway does not
    // receive half a frame.
    s_.node_receives = node_listens();
    s_.woken_frame = false;
    s_.phase_end = t + bits_time(can_bits_on_bus(s_.frame));
    // The waking frame itself is not received. With AWUM the SLEEP bit is cleared here, and the
    // node stays in Sleep mode until the synchronization ends.
    if (s_.mode == Mode::Sleep) {
        s_.msr_flags |= kWkui;
        if (s_.mcr & kAwum) {
            s_.mcr &= ~kSleep;
            s_.woken_frame = true;
            if (!(s_.mcr & kInrq))
                enter_normal_after_sync(t);
        }
    }
    if (s_.syncing && !(s_.btr & kLbkm)) {
        // Traffic interrupts the idle run, so synchronization cannot finish before this frame and
        // its intermission are over.
        const Picoseconds after = s_.phase_end + bits_time(kIntermission);
        if (s_.sync_at < after)
            s_.sync_at = after;
    }
}

void Bxcan::end_frame(Picoseconds t) {
    const bool from_node = s_.phase == BusPhase::NodeFrame;
    bool suspend = false;
    if (from_node) {
        // Read before end_node_frame() changes TEC: a sender that was error passive leaves 3 + 8 =
        // 11 bits free, any other 3.
        suspend = s_.tec > 127;
        end_node_frame(t);
    } else {
        if (s_.node_receives && !s_.woken_frame)
            receive(s_.frame, s_.frame_start);
        if (on_bus_frame)
            on_bus_frame(t, s_.frame, false);
    }
    s_.phase = BusPhase::Intermission;
    s_.phase_end = t + bits_time(kIntermission + (suspend ? kSuspend : 0));
    s_.node_receives = false;
    s_.woken_frame = false;
    // The frame has ended, so a mode request made during it can take effect.
    if (s_.pending_request)
        apply_mode_request();
}

void Bxcan::end_node_frame(Picoseconds t) {
    const auto box = static_cast<unsigned>(s_.tx_box);
    const unsigned sh = 8 * box;
    const bool silent_loop = (s_.btr & kSilm) && (s_.btr & kLbkm);
    s_.tsr_flags &= ~((kTxok | kAlst | kTerr) << sh);
    // Taken before the counters move, so that error_flags_changed() sees which limits this frame
    // crossed.
    const uint32_t before = error_flags();
    if (s_.outcome == Outcome::Ok) {
        if (s_.tec)
            --s_.tec;
        set_lec(0);
        s_.tsr_flags |= kTxok << sh;
        const CanFrame f = s_.frame;
        const Picoseconds sof = s_.frame_start;
        s_.tx_box = -1;
        complete_request(box, true);
        if (s_.btr & kLbkm)
            receive(f, sof);
        // In silent loopback the frame does not reach the bus, so the hook is not told.
        if (on_bus_frame && !silent_loop)
            on_bus_frame(t, f, true);
    } else {
        s_.tsr_flags |= kTerr << sh;
        if (s_.outcome == Outcome::AckError) {
            set_lec(kLecAck);
            // ISO 11898-1: an error-passive transmitter that sees no
            // acknowledgement and nothing dominant during its passive error
            // flag does not count the error.
            if (s_.tec <= 127)
                s_.tec = static_cast<uint16_t>(s_.tec + 8);
        } else {
            set_lec(kLecBitDominant);
            // Bit errors count without a ceiling: 32 in a row from 0 make 256 and cause bus-off.
            // Missing acknowledgements from 0 stop at 128 after 16 attempts.
            s_.tec = static_cast<uint16_t>(s_.tec + 8);
        }
        s_.tx_box = -1;
        // In the other cases TXRQ stays set and the frame is tried again after the intermission.
        if ((s_.mcr & kNart) || s_.abort_after)
            complete_request(box, false);
        if (s_.tec > 255 && !s_.bus_off) {
            s_.bus_off = true;
            // Without ABOM the recovery waits until advance() next enters normal mode.
            if (s_.mcr & kAbom) {
                s_.recovering = true;
                s_.recovered_at = t + bits_time(kRecoveryBits);
            }
        }
    }
    s_.abort_after = false;
    error_flags_changed(before);
}

// Ends a request, sent or not. Clearing TXRQ frees the mailbox, which tsr() then shows as TME;
// ALST and TERR stay, so the guest can see why a request failed.
void Bxcan::complete_request(unsigned box, bool ok) {
    const unsigned sh = 8 * box;
    s_.tsr_flags &= ~(kAbrq << sh);
    s_.tsr_flags |= kRqcp << sh;
    if (!ok)
        s_.tsr_flags &= ~(kTxok << sh);
    s_.tx[box].tir &= ~kTxrq;
}

void Bxcan::set_lec(uint32_t code) {
    s_.esr_lec = code << 4;
    // Code 0 records a success and raises no ERRI.
    if (code && (s_.ier & kLecie))
        s_.msr_flags |= kErri;
}

void Bxcan::error_flags_changed(uint32_t before) {
    // Only a flag that rises counts: TEC going from 88 to 96 can raise ERRI for the warning, 96 to
    // 104 cannot.
    const uint32_t rose = error_flags() & ~before;
    if (((rose & kEwgf) && (s_.ier & kEwgie)) || ((rose & kEpvf) && (s_.ier & kEpvie)) ||
        ((rose & kBoff) && (s_.ier & kBofie)))
        s_.msr_flags |= kErri;
}

// Everything due by the event's time, in order: frames ending, the mode
// changes that wait for them, the next frame starting.
void Bxcan::advance() {
    const Picoseconds t = clock_.event_now();
    // Each pass handles one item and starts over, because it may have made another one due. The
    // guard bounds the loop; anything left over is due by now, so reschedule() below sets an event
    // for it.
    for (int guard = 0; guard < 64; ++guard) {
        if (s_.phase != BusPhase::Idle && s_.phase_end <= t) {
            const Picoseconds end = s_.phase_end;
            if (s_.phase == BusPhase::Intermission)
                s_.phase = BusPhase::Idle;
            else
                end_frame(end);
            continue;
        }
        if (s_.syncing && s_.sync_at <= t) {
            s_.syncing = false;
            if (s_.mode != Mode::Normal) {
                s_.mode = Mode::Normal;
                s_.msr_flags &= ~kSlaki;
                // The time stamps count from the planned moment, not from when the event ran.
                s_.timer_origin = s_.sync_at;
                if (s_.bus_off && !s_.recovering) {
                    // Without ABOM, leaving init mode starts the recovery.
                    s_.recovering = true;
                    s_.recovered_at = s_.sync_at + bits_time(kRecoveryBits);
                }
            }
            continue;
        }
        if (s_.recovering && s_.recovered_at <= t) {
            const uint32_t before = error_flags();
            s_.recovering = false;
            s_.bus_off = false;
            s_.tec = 0;
            s_.rec = 0;
            error_flags_changed(before);
            continue;
        }
        if (s_.phase == BusPhase::Idle) {
            start_frame(t);
            if (s_.phase != BusPhase::Idle)
                continue;
        }
        break;
    }
    reschedule();
    update();
}

Picoseconds Bxcan::next_due() const {
    Picoseconds due = VirtualClock::kNever;
    auto consider = [&](Picoseconds t) { due = std::min(due, t); };
    if (s_.phase != BusPhase::Idle)
        consider(s_.phase_end);
    if (s_.syncing)
        consider(s_.sync_at);
    if (s_.recovering)
        consider(s_.recovered_at);
    // New frames matter only on an idle bus. While it is busy, phase_end comes first, and
    // advance() looks for the next frame after that.
    if (s_.phase == BusPhase::Idle) {
        if (node_can_send() && next_mailbox() >= 0)
            consider(clock_.event_now());
        if (peer_)
            if (const auto p = peer_->next_time())
                consider(*p);
    }
    return due;
}

// The one pending event is the earliest of what the state waits for.
void Bxcan::reschedule() {
    const Picoseconds due = next_due();
    // event_at_ holds the time before it is raised to the present, so it compares directly with
    // due.
    if (event_ && due == event_at_)
        return;
    if (event_)
        clock_.cancel(event_);
    event_ = 0;
    if (due == VirtualClock::kNever)
        return;
    event_at_ = due;
    // A peer frame can fall due while the bus is busy, so a past time is moved up to now. The
    // callback clears event_ first; otherwise reschedule() at the end of advance() would take the
    // fired event for a pending one.
    event_ = clock_.schedule_at(std::max(due, clock_.event_now()), [this] {
        event_ = 0;
        advance();
    });
}

void Bxcan::update() {
    bool rqcp = false;
    for (unsigned b = 0; b < 3; ++b)
        rqcp = rqcp || (s_.tsr_flags & (kRqcp << (8 * b)));
    // The lines are levels: with TMEIE set this one stays high until RQCP is clear in all three
    // mailboxes.
    tx_irq_.set((s_.ier & kTmeie) && rqcp);
    Line* rx[2] = {&rx0_irq_, &rx1_irq_};
    for (unsigned n = 0; n < 2; ++n) {
        const RxFifo& f = s_.rx[n];
        const uint32_t ie = s_.ier >> (3 * n);
        rx[n]->set(((ie & kFmpie0) && f.count) || ((ie & kFfie0) && f.full) ||
                   ((ie & kFovie0) && f.overrun));
    }
    sce_irq_.set(((s_.ier & kErrie) && (s_.msr_flags & kErri)) ||
                 ((s_.ier & kWkuie) && (s_.msr_flags & kWkui)) ||
                 ((s_.ier & kSlkie) && (s_.msr_flags & kSlaki)));
}

} // namespace sim

namespace sim {

// Snapshots: the registers, mailboxes and FIFOs (all in the state), the
// lines and the next step on the bus; the peer on the bus saves itself.
void Bxcan::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.u64(event_at_);
    // restore() reads the lines back in this same order.
    for (const Line* l : {&tx_irq_, &rx0_irq_, &rx1_irq_, &sce_irq_})
        out.boolean(l->level());
    clock_.save_event(out, event_);
}

void Bxcan::restore(SnapshotReader& in) {
    in.pod(s_);
    event_at_ = in.u64();
    for (Line* l : {&tx_irq_, &rx0_irq_, &rx1_irq_, &sce_irq_})
        l->restore_level(in.boolean());
    // The callback is supplied again and has to match the one in reschedule(). The event and the
    // line levels come from the snapshot, with no call to reschedule() or update().
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        advance();
    });
}

} // namespace sim
