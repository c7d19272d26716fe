/*
 * Runs an SPI master in virtual time: register writes change s_, clock events mark the points of a
 * frame, and the attached device is asked for its reply when the frame ends. try_start begins a
 * frame from idle, end_of_frame stores the result and chains the next frame, and abandon cancels
 * whatever is pending. They share s_.phase, the TXE and BSY flags and the event ids, where an id
 * of 0 means no event. Once the flags are settled, update() derives the interrupt and DMA lines
 * from them.
 */
#include "sim/periph/spi.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

namespace sim {

using namespace spi_bits;

namespace {

// Bits outside this mask are dropped on a write, so they read back as 0.
constexpr uint16_t kCr2Valid = kRxDmaEn | kTxDmaEn | kSsoe | kErrIe | kRxneIe | kTxeIe;
constexpr uint16_t kI2sMod = 1u << 11;
constexpr uint16_t kI2sprValid = 0x03FF;

// Mirrors the low `bits` bits and drops those above them: reverse(0x06, 8) moves bits 1 and 2 to 6
// and 5 and gives 0x60.
uint16_t reverse(uint16_t v, unsigned bits) {
    uint16_t r = 0;
    for (unsigned i = 0; i < bits; ++i)
        if (v & (1u << i))
            r = static_cast<uint16_t>(r | (1u << (bits - 1 - i)));
    return r;
}

} // namespace

Spi::Spi(std::string name, VirtualClock& clock, Diagnostics* diag)
    : name_(std::move(name)), clock_(clock), diag_(diag) {}

// The callbacks capture `this`, so an event left pending would run on a destroyed object.
Spi::~Spi() {
    if (load_event_)
        clock_.cancel(load_event_);
    if (end_event_)
        clock_.cancel(end_event_);
    if (i2s_event_)
        clock_.cancel(i2s_event_);
}

void Spi::reset() {
    // The event ids live outside s_, so assigning State{} alone would leave a cut frame's events
    // to fire into the fresh state.
    abandon(false);
    i2s_stop();
    s_ = State{};
    update();
}

bool Spi::master_running() const {
    return (s_.cr1 & kSpe) && (s_.cr1 & kMstr) && !(s_.i2scfgr & kI2sMod);
}

bool Spi::receive_only() const {
    return (s_.cr1 & kRxOnly) || ((s_.cr1 & kBidiMode) && !(s_.cr1 & kBidiOe));
}

bool Spi::transmit_only() const {
    return (s_.cr1 & kBidiMode) && (s_.cr1 & kBidiOe);
}

// BR is 0..7 and gives a divider of 2..256. With BR = 2, 8 bits and 8 MHz the divider is 8, so a
// frame takes 64 clocks, or 8 us. Multiplying before dividing keeps the picoseconds.
Picoseconds Spi::frame_time() const {
    uint64_t pclk = pclk_hz ? pclk_hz() : 8'000'000;
    // A stopped clock counts as 1 Hz, which avoids a division by zero and makes the frame
    // extremely long instead.
    if (pclk == 0)
        pclk = 1;
    const uint64_t divider = 2u << ((s_.cr1 & kBr) >> 3);
    const uint64_t bits = (s_.cr1 & kDff) ? 16 : 8;
    return bits * divider * kSecond / pclk;
}

// ---- registers ---------------------------------------------------------------

uint32_t Spi::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    switch (offset & ~3u) {
    case 0x00:
        v = s_.cr1;
        break;
    case 0x04:
        v = s_.cr2;
        break;
    case 0x08:
        // The value is taken before OVR is cleared below, so the read that completes the clearing
        // sequence still returns OVR = 1.
        v = s_.sr;
        if (s_.sr & kModf)
            s_.modf_seen = true;
        if (s_.ovr_dr_read && (s_.sr & kOvr)) {
            s_.sr &= static_cast<uint16_t>(~kOvr);
            s_.ovr_dr_read = false;
            update();
        }
        break;
    case 0x0C:
        v = s_.dr_rx;
        s_.sr &= static_cast<uint16_t>(~kRxne);
        // Assigned, not accumulated: a DR read with OVR clear disarms the sequence, so an overrun
        // that comes later needs its own DR read before an SR read clears it.
        s_.ovr_dr_read = (s_.sr & kOvr) != 0;
        update();
        break;
    case 0x10:
        v = s_.crcpr;
        break;
    case 0x14:
        v = s_.rxcrc;
        break;
    case 0x18:
        v = s_.txcrc;
        break;
    case 0x1C:
        v = s_.i2scfgr;
        break;
    case 0x20:
        v = s_.i2spr;
        break;
    default:
        if (diag_)
            diag_->guest_error(name_ + ": read of unknown offset " + hex(offset, 3));
        return 0;
    }
    return read_lanes(v, offset, size);
}

void Spi::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint16_t v = apb_widen(size, value) & 0xFFFF;
    switch (offset & ~3u) {
    case 0x00:
        write_cr1(v);
        return;
    case 0x04:
        s_.cr2 = v & kCr2Valid;
        // Clearing SSOE turns NSS back into an input, so a pin that is already low faults on this
        // write.
        check_nss();
        update();
        return;
    case 0x08:
        // A write to SR arms the clearing of MODF just as a read does.
        if (s_.sr & kModf)
            s_.modf_seen = true;
        if (!(v & kCrcErr))
            s_.sr &= static_cast<uint16_t>(~kCrcErr);
        update();
        return;
    case 0x0C:
        write_dr(v);
        return;
    case 0x10:
        s_.crcpr = v;
        return;
    case 0x14:
    case 0x18:
        if (diag_)
            diag_->guest_error(name_ + ": write to the read-only CRC register at " +
                               hex(offset, 3) + " (ignored)");
        return;
    case 0x1C:
        i2s_configure(v);
        update();
        return;
    case 0x20:
        if (s_.i2s_running && diag_ && (v & kI2sprValid) != s_.i2spr)
            diag_->guest_error(name_ + ": I2SPR changed while I2SE = 1 (set it up first)");
        // The new value is stored even when the change was reported.
        s_.i2spr = v & kI2sprValid;
        return;
    default:
        if (diag_)
            diag_->guest_error(name_ + ": write to unknown offset " + hex(offset, 3));
        return;
    }
}

void Spi::write_cr1(uint16_t v) {
    const uint16_t old = s_.cr1;
    // This comes before check_nss(), so if NSS is still low and the write sets SPE and MSTR again,
    // MODF is set anew by the same write.
    if (s_.modf_seen && (s_.sr & kModf))
        s_.sr &= static_cast<uint16_t>(~kModf);
    s_.modf_seen = false;
    // Both the old and the new value need SPE, so setting DFF, CRCEN or BR in the write that
    // enables the SPI is not reported. A reported change still takes effect.
    if ((old & kSpe) && (v & kSpe) && diag_) {
        // RM0008: these are set up while the SPI is disabled.
        if ((old ^ v) & kDff)
            diag_->guest_error(name_ + ": DFF changed while SPE = 1");
        if ((old ^ v) & kCrcEn)
            diag_->guest_error(name_ + ": CRCEN changed while SPE = 1");
        if ((old ^ v) & kBr)
            diag_->guest_error(name_ + ": BR changed while SPE = 1");
    }
    if (!(old & kCrcEn) && (v & kCrcEn))
        s_.rxcrc = s_.txcrc = 0;
    const bool was_running = master_running();
    // Taken from the old CR1, because the frame being cut ran in the old mode. Clearing SPE in the
    // middle of a frame is the normal way to stop receive-only clocking, so that case is not
    // reported.
    const bool was_receive_only = receive_only();
    s_.cr1 = v;
    if (was_running && !master_running())
        abandon(!was_receive_only);
    if ((v & kSpe) && !(v & kMstr) && diag_)
        diag_->unimplemented(name_ + ": slave mode is not modelled (nothing is clocked)");
    if ((v & kSpe) && (v & kBidiMode) && !(v & kBidiOe) && diag_)
        diag_->unimplemented(name_ + ": bidirectional receive is modelled as receive-only on "
                                     "MISO");
    // Must run before try_start(): a mode fault clears SPE and MSTR, and then no frame is started.
    check_nss();
    try_start();
    update();
}

void Spi::write_dr(uint16_t v) {
    if (s_.i2scfgr & kI2sMod) {
        i2s_write_dr(v);
        update();
        return;
    }
    if (!(s_.sr & kTxe) && diag_)
        diag_->guest_error(name_ + ": DR written while TXE = 0: the frame waiting in the TX "
                                   "buffer is overwritten");
    s_.dr_tx = (s_.cr1 & kDff) ? v : (v & 0xFF);
    s_.sr &= static_cast<uint16_t>(~kTxe);
    // Does nothing while a frame is on the wire; end_of_frame() then finds TXE = 0 and sends dr_tx
    // next.
    try_start();
    update();
}

// Changes flags without calling update(), which is left to the callers.
void Spi::check_nss() {
    if (!(s_.cr1 & kSpe) || !(s_.cr1 & kMstr))
        return;
    // Stays false with SSM = 0 and SSOE = 1, where NSS is an output.
    bool low = false;
    const char* how = "";
    if (s_.cr1 & kSsm) {
        low = !(s_.cr1 & kSsi);
        how = "SSM = 1 and SSI = 0";
    } else if (!(s_.cr2 & kSsoe)) {
        low = nss_pin_high && !nss_pin_high();
        how = "SSM = 0, SSOE = 0 and the NSS pin low";
    }
    if (!low)
        return;
    s_.sr |= kModf;
    // An SR access made before this fault must not count towards clearing it.
    s_.modf_seen = false;
    s_.cr1 &= static_cast<uint16_t>(~(kSpe | kMstr));
    // No report from abandon(), since the fault itself is reported below.
    abandon(false);
    if (diag_)
        diag_->guest_error(name_ + ": mode fault in master mode (" + how +
                           "): MODF set, SPE and MSTR cleared");
}

// ---- frames ------------------------------------------------------------------

void Spi::try_start() {
    // Being idle is required because a second start would overwrite the ids of pending events,
    // which could then no longer be cancelled.
    if (!master_running() || s_.phase != State::Phase::Idle)
        return;
    if (receive_only()) {
        const bool crc = (s_.cr1 & kCrcNext) && (s_.cr1 & kCrcEn);
        // CRCNEXT is used up when its frame starts, so it asks for one CRC frame.
        if (crc)
            s_.cr1 &= static_cast<uint16_t>(~kCrcNext);
        start_frame(0, crc);
        return;
    }
    if (!(s_.sr & kTxe)) {
        // The frame starts now; the data leave the TX buffer with the first
        // SCK edge, half a bit later.
        s_.phase = State::Phase::Starting;
        s_.sr |= kBsy;
        const Picoseconds frame = frame_time();
        // A frame of n bits has 2n half bits: 8 us at 8 bits gives 500 ns. The load therefore
        // comes before the end of the frame.
        const Picoseconds half_bit = frame / (2 * ((s_.cr1 & kDff) ? 16 : 8));
        load_event_ = clock_.schedule_in(half_bit, [this] { load_shift_register(); });
        end_event_ = clock_.schedule_in(frame, [this] {
            end_event_ = 0;
            end_of_frame();
        });
        return;
    }
    // Reached only with an empty TX buffer, so waiting data go out ahead of the CRC.
    if ((s_.cr1 & kCrcNext) && (s_.cr1 & kCrcEn)) {
        s_.cr1 &= static_cast<uint16_t>(~kCrcNext);
        start_frame(s_.txcrc, true);
    }
}

// Enters Shifting directly, with no half-bit wait. TXE is not touched, so a caller that takes the
// data from dr_tx sets it itself.
void Spi::start_frame(uint16_t data, bool crc) {
    s_.shift = data;
    s_.crc_frame = crc;
    s_.phase = State::Phase::Shifting;
    s_.sr |= kBsy;
    end_event_ = clock_.schedule_in(frame_time(), [this] {
        // Cleared first, because end_of_frame() may schedule the next frame and store its id here.
        end_event_ = 0;
        end_of_frame();
    });
}

void Spi::end_of_frame() {
    const unsigned bits = (s_.cr1 & kDff) ? 16 : 8;
    const uint16_t mask = bits == 16 ? 0xFFFF : 0x00FF;
    const bool lsb_first = s_.cr1 & kLsbFirst;
    const bool rx_only = receive_only();
    const bool tx_only = transmit_only();
    // In receive-only modes the master does not drive MOSI.
    const uint16_t sent = rx_only ? 0 : static_cast<uint16_t>(s_.shift & mask);

    uint64_t pclk = pclk_hz ? pclk_hz() : 8'000'000;
    // The device gets wire order, first bit on top: 0x01 sent with LSBFIRST reaches it as 0x80.
    // The last field is the bit rate, for instance 8 MHz / 8 = 1 MHz for BR = 2.
    const SpiFrame frame{lsb_first ? reverse(sent, bits) : sent, bits,
                         static_cast<unsigned>(s_.cr1 & (kCpol | kCpha)),
                         static_cast<uint32_t>(pclk / (2u << ((s_.cr1 & kBr) >> 3)))};
    const SpiReply reply = device_ ? device_->exchange(frame) : SpiReply{};
    const uint16_t idle = (miso_idle_high && miso_idle_high()) ? mask : 0;
    // Merged bit by bit: miso 0xA5 with driven 0xF0 and a high idle level gives 0xA0 | 0x0F =
    // 0xAF.
    const uint16_t wire_in =
        static_cast<uint16_t>(((reply.miso & reply.driven) | (idle & ~reply.driven)) & mask);
    const uint16_t received = lsb_first ? reverse(wire_in, bits) : wire_in;
    if (on_frame)
        on_frame(clock_.event_now(), sent, received);

    const bool crc = s_.crc_frame;
    if (s_.cr1 & kCrcEn) {
        // A CRC frame is compared but not folded into either running CRC.
        if (crc) {
            if (!tx_only && received != s_.rxcrc)
                s_.sr |= kCrcErr;
        } else {
            if (!rx_only)
                s_.txcrc = crc_step(s_.txcrc, sent);
            if (!tx_only)
                s_.rxcrc = crc_step(s_.rxcrc, received);
        }
    }
    if (!tx_only) {
        if (s_.sr & kRxne) {
            // The older frame stays in dr_rx and the new one is dropped.
            s_.sr |= kOvr;
        } else {
            s_.dr_rx = received;
            s_.sr |= kRxne;
        }
    }
    s_.crc_frame = false;
    // Set before chaining, so that the test for Idle below tells whether another frame has
    // started; BSY then stays set across back-to-back frames.
    s_.phase = State::Phase::Idle;

    if (master_running()) {
        if (rx_only) {
            const bool next_crc = (s_.cr1 & kCrcNext) && (s_.cr1 & kCrcEn);
            if (next_crc)
                s_.cr1 &= static_cast<uint16_t>(~kCrcNext);
            start_frame(0, next_crc);
        } else if (!(s_.sr & kTxe)) {
            // The buffer moves to the shift register at once, so TXE returns with the start of the
            // chained frame.
            start_frame(s_.dr_tx, false);
            s_.sr |= kTxe;
        } else if (!crc && (s_.cr1 & kCrcNext) && (s_.cr1 & kCrcEn)) {
            s_.cr1 &= static_cast<uint16_t>(~kCrcNext);
            start_frame(s_.txcrc, true);
        }
    }
    if (s_.phase == State::Phase::Idle)
        s_.sr &= static_cast<uint16_t>(~kBsy);
    // Comes last, because a DMA transfer triggered here may write DR and must find the phase and
    // flags settled.
    update();
}

// Cuts the frame without delivering it and leaves the lines to the caller's update(). TXE and
// dr_tx are kept, so a word still in the buffer goes out once a transmitting master is enabled
// again.
void Spi::abandon(bool report) {
    if (s_.phase != State::Phase::Idle && report && diag_)
        diag_->guest_error(name_ + ": disabled while a frame was on the wire (the frame is "
                                   "cut; wait for TXE = 1 and BSY = 0 before clearing SPE)");
    if (load_event_)
        clock_.cancel(load_event_);
    if (end_event_)
        clock_.cancel(end_event_);
    load_event_ = end_event_ = 0;
    s_.phase = State::Phase::Idle;
    s_.crc_frame = false;
    s_.sr &= static_cast<uint16_t>(~kBsy);
}

// Takes the data from the top bit down and applies the polynomial when the incoming bit differs
// from the bit shifted out. With 8 bits, CRCPR = 7 and crc = 0, data 0x01 leaves c at 0 for seven
// steps and ends as 0x07.
uint16_t Spi::crc_step(uint16_t crc, uint16_t data) const {
    const unsigned bits = (s_.cr1 & kDff) ? 16 : 8;
    const uint32_t mask = bits == 16 ? 0xFFFF : 0xFF;
    const uint32_t poly = s_.crcpr & mask;
    uint32_t c = crc & mask;
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
        const bool in = (data >> i) & 1;
        const bool top = (c >> (bits - 1)) & 1;
        c = (c << 1) & mask;
        if (in != top)
            c ^= poly;
    }
    return static_cast<uint16_t>(c);
}

// Every line from the state as it is now; a DMA transfer made from inside a
// set() changes the state, so each level is computed right before its set.
void Spi::update() {
    // These are levels, not pulses: a line stays high until its flag or its enable bit is cleared.
    irq_.set(((s_.cr2 & kTxeIe) && (s_.sr & kTxe)) || ((s_.cr2 & kRxneIe) && (s_.sr & kRxne)) ||
             ((s_.cr2 & kErrIe) && (s_.sr & (kOvr | kModf | kCrcErr))));
    rx_dma_.set((s_.cr2 & kRxDmaEn) && (s_.sr & kRxne));
    tx_dma_.set((s_.cr2 & kTxDmaEn) && (s_.sr & kTxe));
}

} // namespace sim

namespace sim {

// The first SCK edge of a frame started from the TX buffer: the data move
// into the shift register and the buffer is free again.
void Spi::load_shift_register() {
    load_event_ = 0;
    // Read here and not at the start, so a DR write within the first half bit still replaces this
    // frame's data.
    s_.shift = s_.dr_tx;
    s_.sr |= kTxe;
    s_.phase = State::Phase::Shifting;
    update();
}

// Snapshots: the registers and the frame (or I2S slot) on the wire, with its
// events; the device on the bus saves itself.
void Spi::save(SnapshotWriter& out) const {
    // The order of the fields written here must match the reads in restore().
    out.pod(s_);
    out.boolean(irq_.level());
    out.boolean(rx_dma_.level());
    out.boolean(tx_dma_.level());
    clock_.save_event(out, load_event_);
    clock_.save_event(out, end_event_);
    clock_.save_event(out, i2s_event_);
}

void Spi::restore(SnapshotReader& in) {
    in.pod(s_);
    irq_.restore_level(in.boolean());
    rx_dma_.restore_level(in.boolean());
    tx_dma_.restore_level(in.boolean());
    // Callbacks are supplied again here and must do the same as those in try_start() and
    // start_frame(), including clearing the id before the handler runs.
    load_event_ = clock_.restore_event(in, [this] { load_shift_register(); });
    end_event_ = clock_.restore_event(in, [this] {
        end_event_ = 0;
        end_of_frame();
    });
    i2s_event_ = clock_.restore_event(in, [this] {
        i2s_event_ = 0;
        i2s_slot_end();
    });
}

} // namespace sim
