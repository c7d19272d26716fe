#include "sim/periph/usb.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <algorithm>
#include <string>

namespace sim {

using namespace usb_bits;

namespace {
constexpr uint16_t kEprToggles = kDtogRx | kStatRx | kDtogTx | kStatTx;
constexpr uint16_t kEprPlain = kEpType | kEpKind | kEa;
constexpr uint16_t kCntrValid = 0xFF1F;
constexpr uint16_t kIstrFlags = 0x7F00; // PMAOVR..ESOF, write 0 to clear
constexpr Picoseconds kFrame = kMillisecond;

uint16_t stat_rx(uint16_t epr) {
    return (epr >> 12) & 3;
}
uint16_t stat_tx(uint16_t epr) {
    return (epr >> 4) & 3;
}
uint16_t ep_type(uint16_t epr) {
    return (epr >> 9) & 3;
}
uint16_t with_stat_rx(uint16_t epr, uint16_t stat) {
    return static_cast<uint16_t>((epr & ~kStatRx) | (stat << 12));
}
uint16_t with_stat_tx(uint16_t epr, uint16_t stat) {
    return static_cast<uint16_t>((epr & ~kStatTx) | (stat << 4));
}
bool double_buffered(uint16_t epr) {
    return ep_type(epr) == kBulk && (epr & kEpKind);
}
} // namespace

const char* to_string(UsbHandshake h) {
    switch (h) {
    case UsbHandshake::Ack:
        return "ACK";
    case UsbHandshake::Nak:
        return "NAK";
    case UsbHandshake::Stall:
        return "STALL";
    case UsbHandshake::None:
        break;
    }
    return "no answer";
}

Usb::Usb(VirtualClock& clock, Diagnostics* diag) : clock_(clock), diag_(diag) {}

void Usb::reset() {
    const bool attached = s_.attached;
    if (idle_event_)
        clock_.cancel(idle_event_);
    idle_event_ = 0;
    s_ = State{};
    // The cable and the host's reset are outside the chip.
    s_.attached = attached;
    update();
}

static_assert(std::is_trivially_copyable_v<Usb::State>);

void Usb::set_state(const State& s) {
    s_ = s;
    schedule_idle_check();
    update();
}

Line* Usb::irq_line(std::string_view role) {
    if (role == "USB_LP_CAN_RX0")
        return &lp_;
    if (role == "USB_HP_CAN_TX")
        return &hp_;
    return nullptr;
}

bool Usb::transceiver_on() const {
    return !(s_.cntr & (kPdwn | kFres)) && (!clock_hz || clock_hz() == 48'000'000);
}

uint16_t Usb::istr_value() const {
    uint16_t v = s_.istr & kIstrFlags;
    for (unsigned n = 0; n < kEndpoints; ++n) {
        const uint16_t e = s_.epr[n];
        if (e & (kCtrRx | kCtrTx)) {
            v |= kCtr | static_cast<uint16_t>(n);
            if (e & kCtrRx)
                v |= kDir;
            break;
        }
    }
    return v;
}

// A correct transfer on a double-buffered bulk endpoint goes to the
// high-priority line, every other one (and every other event) to the
// low-priority line.
void Usb::update() {
    bool ctr_lp = false, ctr_hp = false;
    for (const uint16_t e : s_.epr) {
        if (!(e & (kCtrRx | kCtrTx)))
            continue;
        (double_buffered(e) ? ctr_hp : ctr_lp) = true;
    }
    const bool ctrm = s_.cntr & kCtrm;
    lp_.set((s_.istr & s_.cntr & kIstrFlags) != 0 || (ctrm && ctr_lp));
    hp_.set(ctrm && ctr_hp);
}

uint32_t Usb::read(uint32_t offset, unsigned size) {
    const uint32_t o = offset & ~3u;
    uint32_t v = 0;
    if (o < 0x20) {
        v = s_.epr[o / 4];
    } else if (o == 0x40) {
        v = s_.cntr;
    } else if (o == 0x44) {
        v = istr_value();
    } else if (o == 0x48) {
        v = s_.fn & 0x7FF;
        v |= static_cast<uint32_t>(s_.lsof & 3) << 11;
        if (s_.lck)
            v |= kLck;
        // The line as the receiver sees it: J (D+ high) while the bus idles
        // between packets, SE0 during a bus reset or with nothing attached.
        if (s_.attached && !s_.in_reset)
            v |= kRxdp;
    } else if (o == 0x4C) {
        v = s_.daddr;
    } else if (o == 0x50) {
        v = s_.btable;
    } else {
        if (diag_)
            diag_->guest_error("USB: read at unknown offset " + hex(offset, 3) + " (reads 0)");
        return 0;
    }
    return read_lanes(v, offset, size);
}

void Usb::write_epr(unsigned n, uint16_t value) {
    const uint16_t old = s_.epr[n];
    uint16_t v = static_cast<uint16_t>(old & kSetup);
    // CTR_RX and CTR_TX: a 0 clears, a 1 leaves them as they are.
    v |= static_cast<uint16_t>(old & value & (kCtrRx | kCtrTx));
    // DTOG and STAT: a 1 toggles, a 0 leaves them as they are.
    v |= static_cast<uint16_t>((old ^ value) & kEprToggles);
    v |= static_cast<uint16_t>(value & kEprPlain);
    s_.epr[n] = v;
}

void Usb::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t o = offset & ~3u;
    // The bridge repeats a narrow write over the register.
    const auto v = static_cast<uint16_t>(apb_widen(size, value));
    if (o < 0x20) {
        write_epr(o / 4, v);
    } else if (o == 0x40) {
        const uint16_t old = s_.cntr;
        s_.cntr = v & kCntrValid;
        if ((s_.cntr & kFres) && !(old & kFres)) {
            // Forced reset: exactly as a reset signalled on the bus.
            s_.istr |= kReset;
            reset_endpoints();
        }
        if ((s_.cntr & kResume) && !(old & kResume) && s_.suspended && on_remote_wakeup)
            on_remote_wakeup();
    } else if (o == 0x44) {
        s_.istr = static_cast<uint16_t>(s_.istr & v & kIstrFlags);
    } else if (o == 0x48) {
        if (diag_)
            diag_->guest_error("USB: FNR is read-only (write ignored)");
    } else if (o == 0x4C) {
        s_.daddr = v & 0xFF;
    } else if (o == 0x50) {
        s_.btable = v & 0xFFF8;
    } else if (diag_) {
        diag_->guest_error("USB: write to unknown offset " + hex(offset, 3) + " ignored");
    }
    update();
}

uint16_t Usb::pma_halfword(uint32_t pma_offset) const {
    const uint32_t p = pma_offset & (kPmaBytes - 2);
    return static_cast<uint16_t>(s_.pma[p] | (s_.pma[p + 1] << 8));
}

void Usb::set_pma_halfword(uint32_t pma_offset, uint16_t v) {
    const uint32_t p = pma_offset & (kPmaBytes - 2);
    s_.pma[p] = static_cast<uint8_t>(v);
    s_.pma[p + 1] = static_cast<uint8_t>(v >> 8);
}

// APB offset 4k + b (b = 0, 1) is packet memory byte 2k + b; b = 2, 3 are
// the unused upper half of the word.
uint32_t Usb::PmaWindow::read(uint32_t offset, unsigned size) {
    const uint32_t word = usb_.pma_halfword((offset >> 1) & ~1u);
    return read_lanes(word, offset, size);
}

void Usb::PmaWindow::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t p = (offset >> 1) & ~1u;
    if (size == 1) {
        if ((offset & 3) < 2)
            usb_.s_.pma[p + (offset & 1)] = static_cast<uint8_t>(value);
        return;
    }
    if ((offset & 3) == 0)
        usb_.set_pma_halfword(p, static_cast<uint16_t>(value));
}

void Usb::reset_endpoints() {
    s_.epr = {};
    s_.daddr = 0;
    s_.lck = false;
    s_.sofs_in_row = 0;
    s_.lsof = 0;
}

void Usb::set_attached(bool attached) {
    if (attached && !s_.attached)
        s_.idle_since = clock_.event_now(); // the bus idles from here
    s_.attached = attached;
    if (!attached) {
        s_.in_reset = false;
        s_.suspended = false;
        if (idle_event_)
            clock_.cancel(idle_event_);
        idle_event_ = 0;
    }
}

void Usb::bus_reset(bool active) {
    s_.in_reset = active;
    if (active && !(s_.cntr & (kPdwn | kFres)) && !transceiver_on() && !clock_told_ && diag_) {
        clock_told_ = true;
        diag_->guest_error("USB: the host resets the bus, but USBCLK is " +
                           std::to_string(clock_hz()) +
                           " Hz, not 48 MHz (RCC_CFGR PLL and USBPRE): the device sees nothing");
    }
    if (!active)
        return;
    // Reset signalling is bus activity: it ends a suspend (WKUP once the
    // suspend was detected).
    const bool woke = s_.suspended && s_.esof_count >= 3;
    s_.suspended = false;
    s_.esof_count = 0;
    schedule_idle_check();
    if (!transceiver_on())
        return;
    if (woke)
        wake_up();
    s_.istr |= kReset;
    reset_endpoints();
    update();
}

void Usb::wake_up() {
    s_.istr |= kWkup;
    s_.cntr &= static_cast<uint16_t>(~kLpMode);
    wakeup_.set(true);
    wakeup_.set(false);
}

void Usb::bus_sof(uint16_t frame) {
    if (!transceiver_on() || s_.in_reset)
        return;
    s_.fn = frame & 0x7FF;
    s_.lsof = 0;
    if (s_.sofs_in_row < 2)
        ++s_.sofs_in_row;
    s_.lck = s_.sofs_in_row >= 2;
    s_.istr |= kSof;
    s_.idle_since = clock_.event_now();
    update();
}

// The three frames after the last bus activity each miss their SOF (ESOF,
// LSOF counting them); with the third the bus has been idle 3 ms: SUSP.
void Usb::schedule_idle_check() {
    if (idle_event_)
        clock_.cancel(idle_event_);
    idle_event_ = 0;
    if (!s_.suspended || s_.esof_count >= 3)
        return;
    const Picoseconds due = s_.idle_since + (s_.esof_count + 1u) * kFrame;
    idle_event_ = clock_.schedule_at(std::max(due, clock_.now()), [this] { idle_check(); });
}

void Usb::idle_check() {
    idle_event_ = 0;
    if (!s_.suspended)
        return;
    ++s_.esof_count;
    if (transceiver_on()) {
        s_.istr |= kEsof;
        s_.lsof = std::min<uint8_t>(3, static_cast<uint8_t>(s_.lsof + 1));
        s_.lck = false;
        s_.sofs_in_row = 0;
        if (s_.esof_count == 3)
            s_.istr |= kSusp;
    }
    update();
    schedule_idle_check();
}

void Usb::bus_suspend() {
    if (s_.suspended)
        return;
    s_.suspended = true;
    s_.esof_count = 0;
    schedule_idle_check();
}

void Usb::bus_resume() {
    if (!s_.suspended)
        return;
    const bool detected = s_.esof_count >= 3;
    s_.suspended = false;
    s_.esof_count = 0;
    schedule_idle_check();
    if (detected && transceiver_on())
        wake_up();
    s_.idle_since = clock_.event_now();
    update();
}

int Usb::endpoint_for(uint8_t address, uint8_t endpoint, const char* token) {
    if (!transceiver_on() || s_.in_reset || !(s_.daddr & kEf) || (s_.daddr & 0x7F) != address)
        return -1;
    for (unsigned n = 0; n < kEndpoints; ++n)
        if ((s_.epr[n] & kEa) == endpoint)
            return unmodelled_type(n, token) ? -1 : static_cast<int>(n);
    return -1;
}

bool Usb::unmodelled_type(unsigned n, const char* token) {
    const uint16_t e = s_.epr[n];
    const uint16_t t = ep_type(e);
    if (t != kIso)
        return false;
    if (diag_)
        diag_->unimplemented(std::string("USB: ") + token + " to EP" + std::to_string(n) +
                             "R, an isochronous endpoint (not answered)");
    return true;
}

uint32_t Usb::rx_buffer_size(unsigned n, unsigned slot) const {
    const uint16_t count = pma_halfword(s_.btable + 8 * n + 4 * slot + 2);
    const uint32_t blocks = (count >> 10) & 0x1F;
    return (count & 0x8000) ? 32 * (blocks + 1) : 2 * blocks;
}

UsbHandshake Usb::setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) {
    const int i = endpoint_for(address, endpoint, "SETUP");
    if (i < 0)
        return UsbHandshake::None;
    const auto n = static_cast<unsigned>(i);
    uint16_t e = s_.epr[n];
    if (ep_type(e) != kControl || stat_rx(e) == kDisabled)
        return UsbHandshake::None;
    if (data.size() > rx_buffer_size(n, 1))
        return UsbHandshake::Stall;
    const uint32_t addr = pma_halfword(s_.btable + 8 * n + 4) & ~1u;
    for (size_t k = 0; k < data.size(); ++k)
        s_.pma[(addr + k) % kPmaBytes] = data[k];
    const uint32_t count_at = s_.btable + 8 * n + 6;
    set_pma_halfword(count_at, static_cast<uint16_t>((pma_halfword(count_at) & 0xFC00) |
                                                     static_cast<uint16_t>(data.size())));
    e = with_stat_tx(with_stat_rx(e, kNak), kNak);
    e |= kSetup | kCtrRx | kDtogRx | kDtogTx;
    s_.epr[n] = e;
    update();
    return UsbHandshake::Ack;
}

UsbHandshake Usb::out(uint8_t address, uint8_t endpoint, bool data1,
                      std::span<const uint8_t> data) {
    const int i = endpoint_for(address, endpoint, "OUT");
    if (i < 0)
        return UsbHandshake::None;
    const auto n = static_cast<unsigned>(i);
    uint16_t e = s_.epr[n];
    switch (stat_rx(e)) {
    case kDisabled:
        return UsbHandshake::None;
    case kStall:
        return UsbHandshake::Stall;
    case kNak:
        return UsbHandshake::Nak;
    default:
        break;
    }
    if (ep_type(e) == kControl && (e & kEpKind) && !data.empty())
        return UsbHandshake::Stall; // STATUS_OUT: only a zero-length status
    const bool dbl = double_buffered(e);
    // Double-buffered: DTOG_RX is the buffer the peripheral fills, SW_BUF
    // (the DTOG_TX bit) the one the software holds; with both on the same
    // buffer the peripheral has none free and answers NAK.
    if (dbl && static_cast<bool>(e & kDtogRx) == static_cast<bool>(e & kDtogTx))
        return UsbHandshake::Nak;
    if (data1 != static_cast<bool>(e & kDtogRx))
        return UsbHandshake::Ack; // a retry: taken already
    // Buffer 1 is the RX descriptor; buffer 0 of a double-buffered OUT
    // endpoint is the TX descriptor.
    const unsigned slot = dbl && !(e & kDtogRx) ? 0 : 1;
    if (data.size() > rx_buffer_size(n, slot))
        return UsbHandshake::Stall;
    const uint32_t addr = pma_halfword(s_.btable + 8 * n + 4 * slot) & ~1u;
    for (size_t k = 0; k < data.size(); ++k)
        s_.pma[(addr + k) % kPmaBytes] = data[k];
    const uint32_t count_at = s_.btable + 8 * n + 4 * slot + 2;
    set_pma_halfword(count_at, static_cast<uint16_t>((pma_halfword(count_at) & 0xFC00) |
                                                     static_cast<uint16_t>(data.size())));
    if (!dbl)
        e = with_stat_rx(e, kNak); // a double-buffered endpoint stays VALID
    e = static_cast<uint16_t>((e ^ kDtogRx) & ~kSetup);
    e |= kCtrRx;
    s_.epr[n] = e;
    update();
    return UsbHandshake::Ack;
}

Usb::InPacket Usb::in(uint8_t address, uint8_t endpoint) {
    InPacket p;
    const int i = endpoint_for(address, endpoint, "IN");
    if (i < 0)
        return p;
    const auto n = static_cast<unsigned>(i);
    uint16_t e = s_.epr[n];
    switch (stat_tx(e)) {
    case kDisabled:
        return p;
    case kStall:
        p.handshake = UsbHandshake::Stall;
        return p;
    case kNak:
        p.handshake = UsbHandshake::Nak;
        return p;
    default:
        break;
    }
    // Double-buffered: DTOG_TX is the buffer the peripheral sends, SW_BUF
    // (the DTOG_RX bit) the one the software fills; NAK while they are the
    // same. Buffer 0 is the TX descriptor, buffer 1 the RX descriptor.
    const bool dbl = double_buffered(e);
    if (dbl && static_cast<bool>(e & kDtogTx) == static_cast<bool>(e & kDtogRx)) {
        p.handshake = UsbHandshake::Nak;
        return p;
    }
    const unsigned slot = dbl && (e & kDtogTx) ? 1 : 0;
    const uint32_t addr = pma_halfword(s_.btable + 8 * n + 4 * slot) & ~1u;
    const uint32_t count = pma_halfword(s_.btable + 8 * n + 4 * slot + 2) & 0x3FF;
    if (addr + count > kPmaBytes && diag_)
        diag_->guest_error("USB: EP" + std::to_string(n) + " TX buffer at " + hex(addr, 3) +
                           " of " + std::to_string(count) +
                           " bytes runs past the packet memory (wraps)");
    p.data.resize(count);
    for (uint32_t k = 0; k < count; ++k)
        p.data[k] = s_.pma[(addr + k) % kPmaBytes];
    p.data1 = e & kDtogTx;
    p.handshake = UsbHandshake::Ack;
    if (!dbl)
        e = with_stat_tx(e, kNak);
    e = static_cast<uint16_t>((e ^ kDtogTx) | kCtrTx);
    s_.epr[n] = e;
    update();
    return p;
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the packet memory (both in the state), the
// lines and the suspend-detection event; the packet-memory window keeps
// nothing of its own.
void Usb::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.boolean(lp_.level());
    out.boolean(hp_.level());
    out.boolean(wakeup_.level());
    out.boolean(clock_told_);
    clock_.save_event(out, idle_event_);
}

void Usb::restore(SnapshotReader& in) {
    in.pod(s_);
    lp_.restore_level(in.boolean());
    hp_.restore_level(in.boolean());
    wakeup_.restore_level(in.boolean());
    clock_told_ = in.boolean();
    idle_event_ = clock_.restore_event(in, [this] { idle_check(); });
}

} // namespace sim
