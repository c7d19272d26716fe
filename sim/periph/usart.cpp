#include "sim/periph/usart.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <bit>
#include <utility>

namespace sim {

using namespace usart_bits;

namespace {

constexpr uint16_t kSrRcW0 = kRxne | kTc | kLbd | kCts;
constexpr uint16_t kSeqErrors = kPe | kFe | kNe | kOre | kIdle;
constexpr uint16_t kCr1Mask = 0x3FFF;
constexpr uint16_t kCr2Mask = 0x7F6F;
constexpr uint16_t kCr3Mask = 0x07FF;
// Bits UART4 and UART5 do not have (clock output, smartcard, flow control).
constexpr uint16_t kCr2UartReserved = 0x0F00;
constexpr uint16_t kCr3UartReserved = 0x0730;
constexpr uint16_t kSrUartReserved = kCts;
constexpr uint64_t kPsPerSecond = 1'000'000'000'000;

} // namespace

Usart::Usart(std::string name, Kind kind, bool has_dma, VirtualClock& clock, Diagnostics* diag)
    : name_(std::move(name)), kind_(kind), has_dma_(has_dma), clock_(clock), diag_(diag) {}

Usart::~Usart() {
    cancel_events();
}

void Usart::cancel_events() {
    for (auto* id : {&tx_event_, &rx_event_, &idle_event_, &tx_edge_event_}) {
        if (*id)
            clock_.cancel(*id);
        *id = 0;
    }
}

void Usart::reset() {
    cancel_events();
    s_ = State{};
    update();
}

Line* Usart::irq_line(std::string_view role) {
    return role.empty() ? &irq_ : nullptr;
}

Line* Usart::dma_line(std::string_view role) {
    if (role == "TX")
        return &tx_dma_;
    if (role == "RX")
        return &rx_dma_;
    return nullptr;
}

uint32_t Usart::read(uint32_t offset, unsigned size) {
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

uint32_t Usart::peek(uint32_t offset, unsigned size) {
    if ((offset & ~3u) == 0x00)
        return read_lanes(s_.sr, offset, size);
    return read(offset, size);
}

void Usart::write(uint32_t offset, unsigned size, uint32_t value) {
    write_reg(offset & ~3u, static_cast<uint16_t>(apb_widen(size, value)));
}

uint16_t Usart::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        s_.sr_seen = s_.sr;
        return s_.sr;
    case 0x04:
        return read_dr();
    case 0x08:
        return s_.brr;
    case 0x0C:
        return s_.cr1;
    case 0x10:
        return s_.cr2;
    case 0x14:
        return s_.cr3;
    case 0x18:
        return s_.gtpr;
    default:
        if (diag_)
            diag_->guest_error(name_ + ": read of unknown offset " + hex(offset));
        return 0;
    }
}

void Usart::write_reg(uint32_t offset, uint16_t value) {
    const bool uart = kind_ == Kind::Uart;
    switch (offset) {
    case 0x00: {
        // RXNE, TC, LBD and CTS clear when written 0; the other flags are
        // read-only.
        const uint16_t rc_w0 = uart ? kSrRcW0 & ~kSrUartReserved : kSrRcW0;
        s_.sr = static_cast<uint16_t>(s_.sr & (value | ~rc_w0));
        update();
        break;
    }
    case 0x04:
        write_dr(value);
        break;
    case 0x08:
        if ((s_.shifting || s_.receiving) && value != s_.brr && diag_)
            diag_->guest_error(name_ + ": BRR changed during a transfer (takes effect with the "
                                       "next frame)");
        s_.brr = value;
        tx_start_next();
        rx_start_next();
        update();
        break;
    case 0x0C:
        write_cr1(value);
        break;
    case 0x10:
        write_cr2(value);
        break;
    case 0x14:
        write_cr3(value);
        break;
    case 0x18:
        if (uart) {
            if (value && diag_)
                diag_->guest_error(name_ + ": GTPR is reserved on this UART (write ignored)");
            break;
        }
        s_.gtpr = value;
        break;
    default:
        if (diag_)
            diag_->guest_error(name_ + ": write to unknown offset " + hex(offset));
        break;
    }
}

void Usart::write_cr1(uint16_t value) {
    value &= kCr1Mask;
    const uint16_t old = s_.cr1;
    constexpr uint16_t kFormat = kM | kPce | kPs;
    if (((old ^ value) & kFormat) && (s_.shifting || s_.receiving) && diag_)
        diag_->guest_error(name_ + ": frame format (M, PCE, PS) changed during a transfer");
    s_.cr1 = value;
    if ((value & kRwu) && !(old & kRwu) && diag_)
        diag_->unimplemented(name_ + ": mute mode (CR1.RWU) is not modelled");
    enables_changed();
}

void Usart::write_cr2(uint16_t value) {
    if (kind_ == Kind::Uart && (value & kCr2UartReserved)) {
        if (diag_)
            diag_->reserved(name_ + ": CR2 bits 11:8 are reserved on this UART (set to 0)");
        value &= ~kCr2UartReserved;
    }
    value &= kCr2Mask;
    const uint16_t old = s_.cr2;
    s_.cr2 = value;
    const uint16_t stop = (value >> kStopShift) & 3;
    if (kind_ == Kind::Uart && (stop == 1 || stop == 3) && diag_)
        diag_->guest_error(name_ + ": 0.5 and 1.5 stop bits are not available on this UART");
    const uint16_t rising = value & ~old;
    if (diag_) {
        if (rising & kClken)
            diag_->unimplemented(name_ + ": synchronous mode (CR2.CLKEN) is not modelled");
        if (rising & kLinen)
            diag_->unimplemented(name_ + ": LIN mode (CR2.LINEN) is not modelled");
    }
    update();
}

void Usart::write_cr3(uint16_t value) {
    if (kind_ == Kind::Uart && (value & kCr3UartReserved)) {
        if (diag_)
            diag_->reserved(name_ + ": CR3 bits 10:8 and 5:4 are reserved on this UART "
                                    "(set to 0)");
        value &= ~kCr3UartReserved;
    }
    value &= kCr3Mask;
    const uint16_t rising = value & ~s_.cr3;
    s_.cr3 = value;
    if (diag_) {
        if (rising & kIren)
            diag_->unimplemented(name_ + ": IrDA mode (CR3.IREN) is not modelled");
        if (rising & kHdsel)
            diag_->unimplemented(name_ + ": half-duplex mode (CR3.HDSEL) is not modelled");
        if (rising & kScen)
            diag_->unimplemented(name_ + ": smartcard mode (CR3.SCEN) is not modelled");
        if (rising & (kRtse | kCtse))
            diag_->unimplemented(name_ + ": hardware flow control (CR3.RTSE/CTSE) is not "
                                         "modelled");
        if ((rising & (kDmat | kDmar)) && !has_dma_)
            diag_->guest_error(name_ + ": no DMA channel serves this UART (CR3.DMAT/DMAR "
                                       "have no effect)");
    }
    update();
}

uint16_t Usart::read_dr() {
    const uint16_t v = s_.rdr;
    // Read SR, then read DR: the error and idle flags the SR read saw clear.
    s_.sr = static_cast<uint16_t>(s_.sr & ~(s_.sr_seen & kSeqErrors));
    s_.sr_seen &= static_cast<uint16_t>(~kSeqErrors);
    s_.sr &= static_cast<uint16_t>(~kRxne);
    update();
    return v;
}

void Usart::write_dr(uint16_t value) {
    // Read SR (seeing TC), then write DR: TC clears.
    if (s_.sr_seen & kTc)
        s_.sr &= static_cast<uint16_t>(~kTc);
    s_.sr_seen &= static_cast<uint16_t>(~kTc);
    if (!(s_.sr & kTxe) && diag_)
        diag_->guest_error(name_ + ": DR written while TXE is 0 (the data waiting to be sent "
                                   "is overwritten)");
    s_.tdr = value & 0x1FF;
    s_.sr &= static_cast<uint16_t>(~kTxe);
    // The request line drops with TXE; if the shift register takes the data
    // at once it rises again, and the DMA sees a new request.
    update();
    tx_start_next();
}

int Usart::data_bits() const {
    return (s_.cr1 & kM) ? 9 : 8;
}

// The frame's data bits: with parity on, the most significant of them is the
// parity bit (even: the 1s of data and parity add up to an even number).
uint16_t Usart::with_parity(uint16_t data) const {
    const int n = data_bits();
    if (!(s_.cr1 & kPce))
        return static_cast<uint16_t>(data & ((1u << n) - 1));
    const uint16_t payload = static_cast<uint16_t>(data & ((1u << (n - 1)) - 1));
    const unsigned odd = (std::popcount(payload) & 1) ^ ((s_.cr1 & kPs) ? 1 : 0);
    return static_cast<uint16_t>(payload | (odd << (n - 1)));
}

namespace {
// Half bit times of one frame: start bit, data bits, stop bits (STOP field
// 00 = 1, 01 = 0.5, 10 = 2, 11 = 1.5). A break is start, data and stop
// positions all low plus one stop bit.
uint64_t frame_half_bits(int data_bits, uint16_t cr2, bool brk) {
    if (brk)
        return 2u * static_cast<uint64_t>(data_bits + 3);
    static constexpr uint64_t kStopHalves[4] = {2, 1, 4, 3};
    return 2u * static_cast<uint64_t>(1 + data_bits) + kStopHalves[(cr2 >> kStopShift) & 3];
}

// One bit lasts BRR bus clock periods (USARTDIV x 16). At most 24 half bits
// x 65535 x 1e12 fits 64 bits.
Picoseconds frame_length(uint64_t half_bits, uint16_t brr, uint32_t hz) {
    if (!brr || !hz)
        return 0;
    const uint64_t twice = 2ull * hz;
    return (half_bits * brr * kPsPerSecond + hz) / twice;
}
} // namespace

Picoseconds Usart::frame_time() const {
    return frame_length(frame_half_bits(data_bits(), s_.cr2, false), s_.brr, bus_now());
}

Picoseconds Usart::frame_ps(bool for_break, uint32_t hz) {
    const Picoseconds ps =
        frame_length(frame_half_bits(data_bits(), s_.cr2, for_break), s_.brr, hz);
    if (diag_) {
        if (!ps)
            diag_->guest_error(name_ + ": no baud clock (BRR is 0): nothing is sent or received");
        else if (s_.brr < 16)
            diag_->guest_error(name_ + ": BRR " + hex(s_.brr, 4) +
                               " is below 0x0010 (USARTDIV below 1)");
    }
    return ps;
}

void Usart::enables_changed() {
    const bool ue = s_.cr1 & kUe;
    const bool tx_on = ue && (s_.cr1 & kTe);
    if (tx_on && !s_.tx_enabled)
        s_.preamble = true; // an idle frame goes out before the first data
    s_.tx_enabled = tx_on;
    if (ue && (s_.cr1 & kRe))
        rx_start_next();
    else
        rx_abort();
    tx_start_next();
    update();
}

void Usart::tx_start_next() {
    if (s_.shifting || !s_.tx_enabled)
        return;
    const bool brk = !s_.preamble && (s_.cr1 & kSbk);
    const bool data = !s_.preamble && !brk && !(s_.sr & kTxe);
    if (!s_.preamble && !brk && !data)
        return;
    const uint32_t hz = bus_now();
    const Picoseconds ps = frame_ps(brk, hz);
    if (!ps)
        return;
    s_.shifting = true;
    s_.shifting_break = brk;
    s_.shifting_data = data;
    s_.preamble = false;
    const Picoseconds start = clock_.event_now();
    tx_event_ = clock_.schedule_at(start + ps, [this] { tx_frame_done(); });
    if (data)
        s_.shift = with_parity(s_.tdr);
    if (data || brk) {
        s_.tx_busy = true;
        s_.tx_start = start;
        s_.tx_hz = hz;
        s_.tx_brr = s_.brr;
        s_.tx_data_bits = static_cast<uint8_t>(data_bits());
    }
    if (data) {
        s_.sr |= kTxe;
        update();
    }
    if (data || brk)
        tx_line_start(start);
}

// The TX line. Slot k of the frame begins at half bit 2k; every edge is
// timed from the frame's start with the frame's own arithmetic
// (frame_length), so each lands on the picosecond nearest its exact time
// (halves up) and the last stop bit ends exactly at the frame's end.
int Usart::tx_last_slot() const {
    return s_.tx_data_bits + (s_.shifting_break ? 2 : 1);
}

bool Usart::tx_slot_high(int slot) const {
    if (s_.shifting_break)
        return slot >= s_.tx_data_bits + 2;
    if (slot == 0)
        return false;
    if (slot > s_.tx_data_bits)
        return true;
    return (s_.shift >> (slot - 1)) & 1;
}

Picoseconds Usart::tx_slot_time(int slot) const {
    return s_.tx_start + frame_length(2u * static_cast<uint64_t>(slot), s_.tx_brr, s_.tx_hz);
}

bool Usart::tx_line_high(Picoseconds t) const {
    if (!s_.tx_busy || t < s_.tx_start)
        return true;
    const int last = tx_last_slot();
    for (int slot = 1; slot <= last; ++slot)
        if (t < tx_slot_time(slot))
            return tx_slot_high(slot - 1);
    return true; // the stop bits
}

void Usart::tx_line_start(Picoseconds start) {
    if (tx_edge_event_)
        clock_.cancel(tx_edge_event_);
    tx_edge_event_ = 0;
    if (!on_tx_frame_start || !on_tx_frame_start(start))
        return;
    tx_schedule_edge(0, start);
    if (on_tx_line)
        on_tx_line(start, false); // the start bit
}

// The first change of level after slot `after_slot` that comes later than
// `after`.
void Usart::tx_schedule_edge(int after_slot, Picoseconds after) {
    const int last = tx_last_slot();
    for (int slot = after_slot + 1; slot <= last; ++slot) {
        if (tx_slot_high(slot) == tx_slot_high(slot - 1))
            continue;
        const Picoseconds at = tx_slot_time(slot);
        if (at <= after)
            continue;
        tx_edge_slot_ = slot;
        tx_edge_event_ = clock_.schedule_at(at, [this] { tx_edge(); });
        return;
    }
}

void Usart::tx_edge() {
    tx_edge_event_ = 0;
    const int slot = tx_edge_slot_;
    const Picoseconds at = clock_.event_now();
    tx_schedule_edge(slot, at);
    if (on_tx_line)
        on_tx_line(at, tx_slot_high(slot));
}

void Usart::want_tx_edges(bool on) {
    if (on && (tx_edge_event_ || !s_.tx_busy))
        return; // already coming, or nothing on the line
    if (tx_edge_event_)
        clock_.cancel(tx_edge_event_);
    tx_edge_event_ = 0;
    if (on)
        tx_schedule_edge(0, clock_.event_now());
}

void Usart::tx_frame_done() {
    tx_event_ = 0;
    const Picoseconds t = clock_.event_now();
    const bool was_data = s_.shifting_data;
    const bool was_break = s_.shifting_break;
    const uint16_t sent = s_.shift;
    s_.shifting = s_.shifting_data = s_.shifting_break = false;
    s_.tx_busy = false;
    if (tx_edge_event_)
        clock_.cancel(tx_edge_event_);
    tx_edge_event_ = 0;
    if (was_break)
        s_.cr1 &= static_cast<uint16_t>(~kSbk);
    tx_start_next();
    // TC: the frame is out and nothing follows it.
    if ((was_data || was_break) && !s_.shifting && (s_.sr & kTxe))
        s_.sr |= kTc;
    update();
    if (was_data && on_frame)
        on_frame(t, sent);
    if (was_break && on_break)
        on_break(t);
}

void Usart::receive(const RxFrame& frame) {
    rx_queue_.push_back(frame);
    rx_start_next();
}

void Usart::rx_start_next() {
    if (s_.receiving || rx_queue_.empty() || !(s_.cr1 & kUe) || !(s_.cr1 & kRe))
        return;
    const Picoseconds ps = frame_ps(false, bus_now());
    if (!ps)
        return;
    s_.receiving = true;
    if (idle_event_)
        clock_.cancel(idle_event_);
    idle_event_ = 0;
    rx_event_ = clock_.schedule_in(ps, [this] { rx_frame_done(); });
}

void Usart::rx_frame_done() {
    rx_event_ = 0;
    s_.receiving = false;
    const RxFrame f = rx_queue_.front();
    rx_queue_.pop_front();
    s_.idle_armed = true;
    if (s_.sr & kRxne) {
        // The earlier data has not been read: this frame is lost.
        s_.sr |= kOre;
    } else {
        uint16_t bits = with_parity(f.data);
        if ((s_.cr1 & kPce) && f.parity_error) {
            bits ^= static_cast<uint16_t>(1u << (data_bits() - 1));
            s_.sr |= kPe;
        }
        if (f.framing_error)
            s_.sr |= kFe;
        if (f.noise)
            s_.sr |= kNe;
        s_.rdr = bits;
        s_.sr |= kRxne;
    }
    rx_start_next();
    if (!s_.receiving) {
        // The line stays high: after a frame time of it, IDLE.
        if (const Picoseconds ps = frame_ps(false, bus_now()))
            idle_event_ = clock_.schedule_in(ps, [this] { idle_detected(); });
    }
    update();
}

void Usart::rx_abort() {
    // The frame in progress stays at the head of the queue.
    for (auto* id : {&rx_event_, &idle_event_}) {
        if (*id)
            clock_.cancel(*id);
        *id = 0;
    }
    s_.receiving = false;
}

void Usart::idle_detected() {
    idle_event_ = 0;
    if (!s_.idle_armed)
        return;
    s_.idle_armed = false;
    s_.sr |= kIdle;
    update();
}

// Every line from the state as it is at the moment it is set: setting the
// DMA request can make the DMA access DR at once, which changes the state
// and updates the lines from inside this call.
void Usart::update() {
    auto on = [this](uint16_t sr_bits, uint16_t cr, uint16_t cr_bit) {
        return (s_.sr & sr_bits) && (cr & cr_bit);
    };
    const uint16_t c1 = s_.cr1, c2 = s_.cr2, c3 = s_.cr3;
    irq_.set(on(kTxe, c1, kTxeie) || on(kTc, c1, kTcie) || on(kRxne | kOre, c1, kRxneie) ||
             on(kIdle, c1, kIdleie) || on(kPe, c1, kPeie) || on(kLbd, c2, kLbdie) ||
             on(kCts, c3, kCtsie) || ((c3 & kDmar) && on(kFe | kNe | kOre, c3, kEie)));
    tx_dma_.set((s_.sr & kTxe) && (s_.cr3 & kDmat));
    rx_dma_.set((s_.sr & kRxne) && (s_.cr3 & kDmar));
    const bool drive = (s_.cr1 & kUe) && (s_.cr1 & kTe);
    if (drive != tx_pin_) {
        tx_pin_ = drive;
        if (on_tx_pin)
            on_tx_pin(drive);
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers, the frames queued for the receiver, the TX pin,
// the lines, and the four events of a frame on its way (end of the frame
// sent, of the frame received, idle line, the next edge on the TX pin).
void Usart::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.u64(rx_queue_.size());
    for (const RxFrame& f : rx_queue_)
        out.pod(f);
    out.boolean(irq_.level());
    out.boolean(tx_dma_.level());
    out.boolean(rx_dma_.level());
    out.boolean(tx_pin_);
    clock_.save_event(out, tx_event_);
    clock_.save_event(out, rx_event_);
    clock_.save_event(out, idle_event_);
    clock_.save_event(out, tx_edge_event_);
    out.u32(static_cast<uint32_t>(tx_edge_slot_));
}

void Usart::restore(SnapshotReader& in) {
    in.pod(s_);
    const uint64_t n = in.u64();
    if (n > in.left() / sizeof(RxFrame))
        throw SnapshotError("the snapshot's " + name_ + " section is corrupt");
    rx_queue_.clear();
    for (uint64_t i = 0; i < n; ++i) {
        RxFrame f;
        in.pod(f);
        rx_queue_.push_back(f);
    }
    irq_.restore_level(in.boolean());
    tx_dma_.restore_level(in.boolean());
    rx_dma_.restore_level(in.boolean());
    tx_pin_ = in.boolean();
    tx_event_ = clock_.restore_event(in, [this] { tx_frame_done(); });
    rx_event_ = clock_.restore_event(in, [this] { rx_frame_done(); });
    idle_event_ = clock_.restore_event(in, [this] { idle_detected(); });
    tx_edge_event_ = clock_.restore_event(in, [this] { tx_edge(); });
    tx_edge_slot_ = static_cast<int>(in.u32());
}

} // namespace sim
