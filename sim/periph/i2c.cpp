#include "sim/periph/i2c.h"
#include "sim/core/hex.h"

#include <cstdio>
#include <utility>

namespace sim {

using namespace i2c_bits;

namespace {

constexpr Picoseconds kPsPerSecond = 1'000'000'000'000ULL;
constexpr Picoseconds kSmbusTimeout = 25 * kMillisecond;
constexpr uint32_t kDefaultPclk1 = 8'000'000; // HSI after reset, no prescaler

constexpr uint16_t kCr1Valid = 0xBFFB;
constexpr uint16_t kCr2Valid = 0x1F3F;

} // namespace

I2c::I2c(VirtualClock& clock, Diagnostics* diag, std::string name)
    : clock_(clock), diag_(diag), name_(std::move(name)) {}

I2c::~I2c() {
    clock_.cancel(step_event_);
    clock_.cancel(release_event_);
    clock_.cancel(hold_event_);
}

void I2c::guest_error(const std::string& text) {
    if (diag_)
        diag_->guest_error(name_ + ": " + text);
}

void I2c::reserved_bits(const std::string& text) {
    if (diag_)
        diag_->reserved(name_ + ": " + text);
}

void I2c::unimplemented(const std::string& text) {
    if (diag_)
        diag_->unimplemented(name_ + ": " + text);
}

Line* I2c::irq_line(std::string_view role) {
    if (role == "EV")
        return &ev_line_;
    if (role == "ER")
        return &er_line_;
    return nullptr;
}

Line* I2c::dma_line(std::string_view role) {
    if (role == "TX")
        return &tx_line_;
    if (role == "RX")
        return &rx_line_;
    return nullptr;
}

void I2c::attach(I2cDevice& device) {
    devices_.push_back(&device);
    // The levels the device sets up at power-on are not bus conditions.
    wire_.scl = wire_scl();
    wire_.sda = wire_sda();
}

// ---------------------------------------------------------------------------
// Reset

void I2c::abandon() {
    clock_.cancel(step_event_);
    clock_.cancel(release_event_);
    step_event_ = release_event_ = 0;
    program_.clear();
    dev_.sda_out = true;
}

void I2c::reset() {
    abandon();
    s_ = State{};
    // The reset is not on the wire; the decoder only learns that the next
    // START begins a new transaction, not a repeated one.
    if (dec_.open)
        dec_.after_reset = true;
    lines_changed();
    update();
}

void I2c::flush() {
    decode_end();
}

// ---------------------------------------------------------------------------
// Register access

uint32_t I2c::read(uint32_t offset, unsigned size) {
    const uint32_t reg = offset & ~3u;
    const uint16_t v = read_reg(reg);
    if (size == 1)
        return (offset & 1) ? (v >> 8) & 0xFF : v & 0xFF;
    return v;
}

bool I2c::stable_read(uint32_t offset) const {
    switch (offset & ~3u) {
    case 0x00:
    case 0x04:
    case 0x08:
    case 0x0C:
    case 0x14:
    case 0x1C:
    case 0x20:
        return true;
    case 0x18:
        return !(s_.sr1 & kAddr);
    default:
        return false;
    }
}

uint32_t I2c::peek(uint32_t offset, unsigned size) {
    const uint32_t reg = offset & ~3u;
    uint16_t v = 0;
    if (reg == 0x14)
        v = s_.sr1;
    else if (reg == 0x18)
        v = static_cast<uint16_t>((s_.sr2 & (kMsl | kTra)) | (busy() ? kBusy : 0));
    else
        v = read_reg(reg);
    if (size == 1)
        return (offset & 1) ? (v >> 8) & 0xFF : v & 0xFF;
    return v;
}

void I2c::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t reg = offset & ~3u;
    uint16_t v = static_cast<uint16_t>(value);
    if (size == 1) {
        // Merge into the register as it reads without side effects.
        uint16_t old = 0;
        switch (reg) {
        case 0x00:
            old = s_.cr1;
            break;
        case 0x04:
            old = s_.cr2;
            break;
        case 0x08:
            old = s_.oar1;
            break;
        case 0x0C:
            old = s_.oar2;
            break;
        case 0x1C:
            old = s_.ccr;
            break;
        case 0x20:
            old = s_.trise;
            break;
        case 0x14:
            old = 0xFFFF;
            break; // rc_w0: untouched lanes keep their flags
        default:
            break;
        }
        v = (offset & 1) ? static_cast<uint16_t>((old & 0x00FF) | ((value & 0xFF) << 8))
                         : static_cast<uint16_t>((old & 0xFF00) | (value & 0xFF));
    }
    write_reg(reg, v);
}

bool I2c::busy() const {
    return s_.busy_latch || !wire_scl() || !wire_sda();
}

uint16_t I2c::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return s_.cr1;
    case 0x04:
        return s_.cr2;
    case 0x08:
        return s_.oar1;
    case 0x0C:
        return s_.oar2;
    case 0x10:
        return read_dr();
    case 0x14:
        // The first half of the SB, ADDR and BTF clearing sequences.
        if (s_.sr1 & kSb)
            s_.sb_seen = true;
        if (s_.sr1 & kAddr)
            s_.addr_seen = true;
        return s_.sr1;
    case 0x18: {
        const uint16_t v = static_cast<uint16_t>((s_.sr2 & (kMsl | kTra)) | (busy() ? kBusy : 0));
        if ((s_.sr1 & kAddr) && s_.addr_seen) {
            s_.sr1 &= ~kAddr;
            s_.addr_seen = false;
            update();
            kick();
        }
        return v;
    }
    case 0x1C:
        return s_.ccr;
    case 0x20:
        return s_.trise;
    default:
        guest_error("read of unknown offset " + hex(offset));
        return 0;
    }
}

void I2c::write_reg(uint32_t offset, uint16_t value) {
    switch (offset) {
    case 0x00:
        write_cr1(value);
        return;
    case 0x04:
        write_cr2(value);
        return;
    case 0x08:
        s_.oar1 = value & 0xC3FF;
        return;
    case 0x0C:
        s_.oar2 = value & 0x00FF;
        return;
    case 0x10:
        write_dr(value);
        return;
    case 0x14:
        // Only the error flags can be written, and only to 0.
        s_.sr1 &= static_cast<uint16_t>(value | ~kSr1Errors);
        update();
        return;
    case 0x18:
        guest_error("write to read-only SR2");
        return;
    case 0x1C:
        if (s_.cr1 & kPe)
            guest_error("CCR written while PE is set (configure it with the peripheral off)");
        s_.ccr = value & (kCcrMask | kDuty | kFastMode);
        return;
    case 0x20:
        if (s_.cr1 & kPe)
            guest_error("TRISE written while PE is set (configure it with the peripheral off)");
        s_.trise = value & 0x3F;
        return;
    default:
        guest_error("write to unknown offset " + hex(offset));
        return;
    }
}

void I2c::write_cr1(uint16_t value) {
    if (value & kSwrst) {
        // Held in reset while SWRST is 1: everything at reset value, SWRST
        // itself reads back 1 until software clears it.
        reset();
        s_.cr1 = kSwrst;
        return;
    }
    if (value & ~kCr1Valid)
        reserved_bits("CR1 write sets reserved bits");
    const uint16_t old = s_.cr1;
    s_.cr1 = value & kCr1Valid;

    if (!(s_.cr1 & kPe)) {
        if (old & kPe) {
            // Disabled: the master lets go of the bus.
            abandon();
            s_.sr1 &= ~(kSb | kAddr | kBtf | kRxNE | kTxE);
            s_.sr2 = 0;
            s_.nack_sent = s_.nack_received = s_.held = s_.rx_byte_due = false;
            s_.scl_out = s_.sda_out = true;
            lines_changed();
        }
        // START, STOP, ACK and POS are cleared by hardware while PE is 0.
        s_.cr1 &= ~(kStart | kStop | kAck | kPos);
        update();
        return;
    }
    if ((s_.cr1 & kPec) && !(old & kPec))
        unimplemented("PEC transfer requested (packet error checking is not modelled)");
    if ((s_.cr1 & kAlert) && !(old & kAlert))
        unimplemented("SMBus alert requested (SMBA is not modelled)");
    if ((s_.cr1 & kStop) && !(s_.sr2 & kMsl) && program_.empty()) {
        // Not a master: there is no transfer to stop; the lines are released.
        s_.cr1 &= ~kStop;
    }
    update();
    kick();
}

void I2c::write_cr2(uint16_t value) {
    if (value & ~kCr2Valid)
        reserved_bits("CR2 write sets reserved bits");
    const uint16_t freq = value & kFreq;
    if (freq != (s_.cr2 & kFreq) && (freq < 2 || freq > 36))
        guest_error("CR2.FREQ = " + std::to_string(freq) + " MHz is outside 2..36");
    s_.cr2 = value & kCr2Valid;
    update();
}

void I2c::write_dr(uint16_t value) {
    const uint8_t byte = static_cast<uint8_t>(value);
    s_.dr = byte;
    if (s_.sr1 & kSb) {
        if (!s_.sb_seen) {
            guest_error("DR written while SB is set without reading SR1 first; SB stays set");
            return;
        }
        // EV5: the address byte goes out (laid down before the lines move, so
        // that anything they set off finds the wire busy).
        s_.sr1 &= ~kSb;
        s_.sb_seen = false;
        s_.address_read = byte & 1;
        const bool idle = program_.empty() && step_event_ == 0;
        if (idle)
            program_tx_byte(byte, true);
        update();
        if (idle)
            run_program();
        return;
    }
    if (s_.sr1 & kRxNE)
        s_.sr1 &= ~kRxNE; // RxNE is also cleared by a DR write
    if ((s_.sr2 & kTra) && (s_.sr2 & kMsl)) {
        s_.sr1 &= ~(kTxE | kBtf);
        update();
        kick();
        return;
    }
    update();
}

uint16_t I2c::read_dr() {
    const uint16_t v = s_.dr;
    if (s_.sr1 & kRxNE) {
        s_.sr1 &= ~kRxNE;
        update();
        if (s_.held) {
            // The byte waiting in the shift register moves up; SCL is let go.
            // RxNE falls and rises again: a new byte in DR is a new DMA
            // request (the DMA served the previous one with this read).
            s_.dr = s_.shift;
            s_.held = false;
            s_.sr1 = static_cast<uint16_t>((s_.sr1 & ~kBtf) | kRxNE);
            update();
        }
        kick();
    }
    return v;
}

// ---------------------------------------------------------------------------
// Timing

// SCL high or low time: `periods` x CCR periods of PCLK1.
Picoseconds I2c::scl_time(uint32_t periods) const {
    uint32_t pclk = pclk1_hz ? pclk1_hz() : kDefaultPclk1;
    if (pclk == 0)
        pclk = 1;
    uint32_t ccr = s_.ccr & kCcrMask;
    const uint32_t min = ((s_.ccr & kFastMode) && (s_.ccr & kDuty)) ? 1 : 4;
    if (ccr < min)
        ccr = min;
    return static_cast<Picoseconds>(static_cast<unsigned __int128>(ccr) * periods * kPsPerSecond /
                                    pclk);
}

Picoseconds I2c::t_high() const {
    if (!(s_.ccr & kFastMode))
        return scl_time(1);
    return scl_time((s_.ccr & kDuty) ? 9 : 1);
}

Picoseconds I2c::t_low() const {
    if (!(s_.ccr & kFastMode))
        return scl_time(1);
    return scl_time((s_.ccr & kDuty) ? 16 : 2);
}

void I2c::check_freq() {
    const uint32_t freq = s_.cr2 & kFreq;
    if (freq < 2 || freq > 36)
        guest_error("START with CR2.FREQ = " + std::to_string(freq) + " MHz (outside 2..36)");
    else if (pclk1_hz && pclk1_hz() != freq * 1'000'000u)
        guest_error("START with CR2.FREQ = " + std::to_string(freq) + " MHz while PCLK1 runs at " +
                    std::to_string(pclk1_hz()) + " Hz");
    const uint32_t ccr = s_.ccr & kCcrMask;
    const uint32_t min = ((s_.ccr & kFastMode) && (s_.ccr & kDuty)) ? 1 : 4;
    if (ccr < min)
        guest_error("START with CCR = " + std::to_string(ccr) + " below its minimum " +
                    std::to_string(min) + " (the minimum is used)");
}

// ---------------------------------------------------------------------------
// The master's sequencer: decides what goes on the wire next whenever the
// wire is idle or a register write may have unblocked it.

void I2c::kick() {
    if (in_step_ || !program_.empty() || step_event_ != 0)
        return;
    if (!(s_.cr1 & kPe))
        return;
    if (!(s_.sr2 & kMsl)) {
        if ((s_.cr1 & kStart) && !busy()) {
            check_freq();
            program_start(false);
            run_program();
        }
        return;
    }
    if (s_.sr1 & kAddr)
        return; // SCL stretched until ADDR is cleared
    if (s_.rx_byte_due) {
        // A master receiver clocks in at least one byte after its address:
        // the slave drives SDA as soon as the address is acknowledged, so a
        // STOP or repeated START asked for meanwhile follows that byte.
        program_rx_byte();
        run_program();
        return;
    }
    if (s_.cr1 & kStop) {
        program_stop();
        run_program();
        return;
    }
    if (s_.cr1 & kStart) {
        program_start(true);
        run_program();
        return;
    }
    if (s_.sr1 & kSb)
        return; // waiting for the address in DR
    // After a NACK the master waits for software's STOP or START. That is
    // the master's own state, not the AF flag: software may leave AF set and
    // still go on with a repeated START.
    if (s_.nack_received || s_.nack_sent)
        return;
    if (s_.sr2 & kTra) {
        if (!(s_.sr1 & kTxE)) {
            // DR -> shift register; DR is empty again at once. The byte's
            // program is laid down before TxE rises: a DMA request raised by
            // TxE writes the next byte into DR at once, and its kick must find
            // the shift register busy.
            program_tx_byte(static_cast<uint8_t>(s_.dr), false);
            s_.sr1 |= kTxE;
            update();
            run_program();
        }
        return;
    }
    if (s_.held)
        return; // BTF: SCL held until DR is read
    program_rx_byte();
    run_program();
}

void I2c::add(Picoseconds delay, Op op, uint8_t arg) {
    program_.push_back(Step{delay, op, arg});
}

void I2c::run_program() {
    while (!program_.empty()) {
        if (program_.front().delay > 0) {
            const Picoseconds d = program_.front().delay;
            program_.front().delay = 0;
            step_event_ = clock_.schedule_in(d, [this] {
                step_event_ = 0;
                run_program();
            });
            return;
        }
        const Step step = program_.front();
        program_.pop_front();
        in_step_ = true;
        run_step(step.op, step.arg);
        in_step_ = false;
    }
    kick();
}

// One step of the master's sequence: what happens on the wire at that
// moment. Kept as data (the operation and its argument) rather than as a
// closure, so that a byte in flight can be saved in a snapshot.
void I2c::run_step(Op op, uint8_t arg) {
    switch (op) {
    case Op::Nothing: // a device stretches SCL before the byte
        break;
    case Op::SdaRelease: // a repeated START: SDA up in the low phase
        s_.sda_out = true;
        dev_.sda_out = true;
        lines_changed();
        break;
    case Op::SclRelease:
        s_.scl_out = true;
        lines_changed();
        break;
    case Op::SdaLow: // START: SDA falls while SCL is high
        s_.sda_out = false;
        lines_changed();
        break;
    case Op::StartEnd:
        s_.scl_out = false;
        lines_changed();
        start_done();
        break;
    case Op::StopSdaLow:
        s_.sda_out = false;
        dev_.sda_out = true;
        lines_changed();
        break;
    case Op::StopEnd: // STOP: SDA rises while SCL is high
        s_.sda_out = true;
        lines_changed();
        stop_done();
        break;
    case Op::SclLow:
        s_.scl_out = false;
        lines_changed();
        break;
    case Op::TxBegin:
        sampled_ = 0;
        break;
    case Op::TxBit: // arg: the bit's level
        s_.sda_out = arg != 0;
        dev_.sda_out = true;
        lines_changed();
        break;
    case Op::TxSample: { // arg: the level sent; the wire is read back
        s_.scl_out = true;
        lines_changed();
        const bool seen = wire_.sda;
        sampled_ = static_cast<uint8_t>((sampled_ << 1) | (seen ? 1 : 0));
        if (arg && !seen)
            arbitration_lost();
        break;
    }
    case Op::TxAckRelease: // the master lets SDA go, the receiver answers
        s_.sda_out = true;
        dev_.sda_out = !device_ack(sampled_);
        lines_changed();
        break;
    case Op::TxAckSample:
        s_.scl_out = true;
        lines_changed();
        byte_.acked = !wire_.sda;
        break;
    case Op::TxEnd: // arg: the byte was the address
        s_.scl_out = false;
        lines_changed();
        release_after_byte();
        tx_done(byte_.acked, arg != 0);
        break;
    case Op::RxBegin: {
        I2cDevice* d = (dev_.listening && dev_.addressed && dev_.read) ? dev_.addressed : nullptr;
        byte_.value = d ? d->on_read() : 0xFF;
        break;
    }
    case Op::RxBit: // arg: the bit's number, 7 first
        s_.sda_out = true;
        dev_.sda_out = (byte_.value >> arg) & 1;
        lines_changed();
        break;
    case Op::RxSample:
        s_.scl_out = true;
        lines_changed();
        byte_.got = static_cast<uint8_t>((byte_.got << 1) | (wire_.sda ? 1 : 0));
        break;
    case Op::RxAck: {
        // The acknowledge is decided when it goes out. With POS = 0 it is
        // CR1.ACK now. With POS = 1, ACK acts one byte later: this byte gets
        // the value ACK had at the previous acknowledge (for the first byte,
        // at the address's), and ACK now is kept for the next byte. LAST
        // NACKs the byte that will be the DMA's last transfer.
        const bool ack_now = s_.cr1 & kAck;
        bool a = (s_.cr1 & kPos) ? s_.pos_ack : ack_now;
        s_.pos_ack = ack_now;
        if ((s_.cr2 & kDmaEn) && (s_.cr2 & kLast) && rx_dma_last && rx_dma_last())
            a = false;
        byte_.acked = a;
        dev_.sda_out = true;
        s_.sda_out = !a;
        lines_changed();
        break;
    }
    case Op::RxAckSample:
        s_.scl_out = true;
        lines_changed();
        if (dev_.listening && dev_.addressed && dev_.read)
            dev_.addressed->on_master_ack(!wire_.sda);
        break;
    case Op::RxEnd:
        s_.scl_out = false;
        lines_changed();
        release_after_byte();
        rx_done(byte_.got, byte_.acked);
        break;
    }
}

void I2c::release_after_byte() {
    // Hold time after the acknowledge clock: whoever drove the acknowledge
    // lets go of SDA in the middle of the low phase.
    clock_.cancel(release_event_);
    release_event_ = clock_.schedule_in(t_low() / 2, [this] {
        release_event_ = 0;
        s_.sda_out = true;
        dev_.sda_out = true;
        lines_changed();
    });
}

void I2c::program_start(bool repeated) {
    const Picoseconds half_low = t_low() / 2;
    const Picoseconds high = t_high();
    if (repeated) {
        add(half_low, Op::SdaRelease);
        add(t_low() - half_low, Op::SclRelease);
        add(high, Op::SdaLow);
    } else {
        add(0, Op::SdaLow);
    }
    add(high, Op::StartEnd);
}

void I2c::start_done() {
    s_.cr1 &= ~kStart;
    s_.sr1 = static_cast<uint16_t>((s_.sr1 & ~(kAddr | kBtf | kTxE)) | kSb);
    s_.sr2 = static_cast<uint16_t>((s_.sr2 & ~kTra) | kMsl);
    s_.sb_seen = s_.addr_seen = false;
    s_.nack_sent = s_.nack_received = s_.held = s_.rx_byte_due = false;
    update();
}

void I2c::program_stop() {
    const Picoseconds half_low = t_low() / 2;
    add(half_low, Op::StopSdaLow);
    add(t_low() - half_low, Op::SclRelease);
    add(t_high(), Op::StopEnd);
}

void I2c::stop_done() {
    s_.cr1 &= ~kStop;
    s_.sr1 &= ~(kSb | kAddr | kBtf | kTxE);
    s_.sr2 &= ~(kMsl | kTra);
    s_.nack_sent = s_.nack_received = s_.held = s_.rx_byte_due = false;
    update();
}

void I2c::program_tx_byte(uint8_t value, bool is_address) {
    const Picoseconds half_low = t_low() / 2;
    const Picoseconds rest_low = t_low() - half_low;
    const Picoseconds high = t_high();
    byte_ = ByteInFlight{};
    add(0, Op::TxBegin);
    for (int bit = 7; bit >= 0; --bit) {
        const uint8_t level = (value >> bit) & 1;
        add(half_low, Op::TxBit, level);
        add(rest_low, Op::TxSample, level);
        add(high, Op::SclLow);
    }
    // Acknowledge clock: the master lets SDA go, the receiver answers.
    add(half_low, Op::TxAckRelease);
    add(rest_low, Op::TxAckSample);
    add(high, Op::TxEnd, is_address ? 1 : 0);
}

void I2c::arbitration_lost() {
    // RM0008: ARLO set, the interface goes back to slave mode and releases
    // the lines.
    abandon();
    s_.sr1 = static_cast<uint16_t>((s_.sr1 & ~(kSb | kAddr | kBtf | kTxE | kRxNE)) | kArlo);
    s_.sr2 &= ~(kMsl | kTra);
    s_.cr1 &= ~(kStart | kStop);
    s_.scl_out = s_.sda_out = true;
    lines_changed();
    update();
}

void I2c::tx_done(bool acked, bool is_address) {
    if (!acked) {
        s_.sr1 |= kAf;
        s_.nack_received = true;
        update();
        return;
    }
    if (is_address) {
        s_.sr1 |= kAddr;
        s_.addr_seen = false;
        if (!s_.address_read) {
            s_.sr2 |= kTra;
            s_.sr1 |= kTxE;
        } else {
            s_.rx_byte_due = true;
            s_.pos_ack = s_.cr1 & kAck;
        }
    } else if (s_.sr1 & kTxE) {
        s_.sr1 |= kBtf;
    }
    update();
}

void I2c::program_rx_byte() {
    s_.rx_byte_due = false;
    const Picoseconds half_low = t_low() / 2;
    const Picoseconds rest_low = t_low() - half_low;
    const Picoseconds high = t_high();

    // The transmitting device may stretch SCL before it starts the byte.
    I2cDevice* dev = (dev_.listening && dev_.addressed && dev_.read) ? dev_.addressed : nullptr;
    const int index = dev ? dev_.index++ : 0;
    const Picoseconds stretch = dev ? dev->stretch_before_byte(index) : 0;
    if (stretch > 0) {
        scl_held_until_ = clock_.event_now() + stretch;
        clock_.cancel(hold_event_);
        hold_event_ = clock_.schedule_at(scl_held_until_, [this] {
            hold_event_ = 0;
            lines_changed();
            kick(); // a START may have waited for the bus
        });
        lines_changed();
        if ((s_.cr1 & kSmbus) && stretch > kSmbusTimeout)
            unimplemented("SMBus timeout: a device holds SCL low for more than 25 ms "
                          "(TIMEOUT is not modelled; the master waits)");
        add(stretch, Op::Nothing);
    }
    byte_ = ByteInFlight{};
    add(0, Op::RxBegin);
    for (int bit = 7; bit >= 0; --bit) {
        add(half_low, Op::RxBit, static_cast<uint8_t>(bit));
        add(rest_low, Op::RxSample);
        add(high, Op::SclLow);
    }
    add(half_low, Op::RxAck);
    add(rest_low, Op::RxAckSample);
    add(high, Op::RxEnd);
}

void I2c::rx_done(uint8_t value, bool acked) {
    if (s_.sr1 & kRxNE) {
        s_.shift = value;
        s_.held = true;
        s_.sr1 |= kBtf;
    } else {
        s_.dr = value;
        s_.sr1 |= kRxNE;
    }
    if (!acked)
        s_.nack_sent = true;
    update();
}

// ---------------------------------------------------------------------------
// The wire

bool I2c::wire_scl() const {
    return s_.scl_out && clock_.event_now() >= scl_held_until_;
}

bool I2c::wire_sda() const {
    if (sda_taken_by_fsmc && sda_taken_by_fsmc())
        return true; // NADV drives PB7, idle high
    if (!s_.sda_out || !dev_.sda_out)
        return false;
    for (const I2cDevice* d : devices_)
        if (d->holds_sda_low())
            return false;
    return true;
}

bool I2c::device_ack(uint8_t byte) {
    if (!dev_.listening)
        return false;
    if (dev_.expect_address) {
        dev_.expect_address = false;
        for (I2cDevice* d : devices_) {
            if (d->address7() == (byte >> 1)) {
                if (d->on_address(byte & 1)) {
                    dev_.addressed = d;
                    dev_.read = byte & 1;
                    dev_.index = 0;
                    return true;
                }
                return false;
            }
        }
        return false;
    }
    if (dev_.addressed && !dev_.read) {
        const bool ack = dev_.addressed->on_write(byte);
        ++dev_.index;
        return ack;
    }
    return false;
}

void I2c::lines_changed() {
    if (on_drive && (drive_scl_low_ != !s_.scl_out || drive_sda_low_ != !s_.sda_out)) {
        drive_scl_low_ = !s_.scl_out;
        drive_sda_low_ = !s_.sda_out;
        on_drive(drive_scl_low_, drive_sda_low_);
    }
    const bool scl = wire_scl();
    const bool sda = wire_sda();
    if (scl == wire_.scl && sda == wire_.sda)
        return;
    const Wire was = wire_;
    wire_.scl = scl;
    wire_.sda = sda;
    if (on_lines)
        on_lines(clock_.event_now(), scl, sda);
    if (was.scl && scl && was.sda != sda) {
        if (!sda)
            wire_start();
        else
            wire_stop();
    } else if (!was.scl && scl && in_step_) {
        // Only the master clocks this bus; SCL coming up because the lines
        // are let go (a reset, the end of a device's stretch) is no clock.
        decode_rise(sda);
    } else if (was.scl && !scl) {
        s_.busy_latch = true;
        if (in_step_)
            decode_fall();
    }
    if (!in_step_ && !(s_.sr2 & kMsl) && (s_.cr1 & kStart))
        kick(); // a START waiting for the bus
}

void I2c::wire_start() {
    s_.busy_latch = true;
    dev_.listening = true;
    dev_.expect_address = true;
    dev_.addressed = nullptr;
    dev_.index = 0;
    for (I2cDevice* d : devices_)
        d->on_start();

    dec_.pending = false;
    if (dec_.open && dec_.after_reset)
        decode_end();
    if (dec_.open && dec_.bits > 0)
        decode_token("(" + std::to_string(dec_.bits) + " bits)");
    dec_.bits = 0;
    if (dec_.open) {
        decode_token("RESTART");
    } else {
        dec_.open = true;
        dec_.started = clock_.event_now();
        dec_.line = "START";
    }
}

void I2c::wire_stop() {
    s_.busy_latch = false;
    if (dev_.listening)
        for (I2cDevice* d : devices_)
            d->on_stop();
    dev_ = DeviceSide{};

    dec_.pending = false;
    if (!dec_.open) {
        dec_.open = true;
        dec_.started = clock_.event_now();
        dec_.line = "(no START)";
    }
    if (dec_.bits > 0)
        decode_token("(" + std::to_string(dec_.bits) + " bits)");
    dec_.bits = 0;
    decode_token("STOP");
    decode_end();
}

// A bit is sampled while SCL is high and counts once SCL falls again with
// no START or STOP in between.
void I2c::decode_rise(bool sda) {
    dec_.sampled = sda;
    dec_.pending = true;
}

void I2c::decode_fall() {
    if (!dec_.pending)
        return;
    dec_.pending = false;
    if (!dec_.open || dec_.after_reset) {
        if (dec_.open)
            decode_end();
        dec_.open = true;
        dec_.started = clock_.event_now();
        dec_.line = "(no START)";
        dec_.bits = 0;
    }
    if (dec_.bits < 8) {
        dec_.value = static_cast<uint8_t>((dec_.value << 1) | (dec_.sampled ? 1 : 0));
        ++dec_.bits;
        return;
    }
    decode_token(hex(dec_.value));
    decode_token(dec_.sampled ? "NACK" : "ACK");
    dec_.bits = 0;
}

void I2c::decode_token(const std::string& token) {
    dec_.line += ' ';
    dec_.line += token;
}

void I2c::decode_end() {
    if (!dec_.open)
        return;
    if (dec_.bits > 0)
        decode_token("(" + std::to_string(dec_.bits) + " bits)");
    if (on_transaction)
        on_transaction(dec_.started, dec_.line);
    dec_ = Decoder{};
}

// ---------------------------------------------------------------------------
// Request and interrupt lines. A line's sink may come straight back into the
// model (a DMA transfer reads DR, which can raise RxNE again), so after each
// line that changes every level is computed afresh from the state: a nested
// update has then already set the lines, and no stale level is set after it.

void I2c::update() {
    for (;;) {
        const uint16_t sr1 = s_.sr1;
        const uint16_t cr2 = s_.cr2;
        const bool rx = (cr2 & kDmaEn) && (sr1 & kRxNE);
        const bool tx = (cr2 & kDmaEn) && (sr1 & kTxE);
        const bool events = (sr1 & (kSb | kAddr | kAdd10 | kStopF | kBtf)) ||
                            ((cr2 & kItBufEn) && (sr1 & (kTxE | kRxNE)));
        const bool ev = (cr2 & kItEvtEn) && events;
        const bool er = (cr2 & kItErrEn) && (sr1 & kSr1Errors);
        if (rx != rx_line_.level()) {
            rx_line_.set(rx);
            continue;
        }
        if (tx != tx_line_.level()) {
            tx_line_.set(tx);
            continue;
        }
        if (ev != ev_line_.level()) {
            ev_line_.set(ev);
            continue;
        }
        if (er != er_line_.level()) {
            er_line_.set(er);
            continue;
        }
        return;
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers, the wire, the device side's view of the
// transaction (the addressed device by its place on the bus), the log
// decoder, the lines, the master's sequence of steps for the condition or
// byte on the wire with the byte in flight, and the events that act on them.
void I2c::save(SnapshotWriter& out) const {
    if (in_step_)
        throw SnapshotError(name_ + ": a snapshot cannot be taken inside a bus step");
    out.pod(s_);
    for (const Line* l : {&ev_line_, &er_line_, &rx_line_, &tx_line_})
        out.boolean(l->level());
    out.boolean(drive_scl_low_);
    out.boolean(drive_sda_low_);
    out.pod(wire_);
    out.boolean(dev_.listening);
    out.boolean(dev_.expect_address);
    int addressed = -1;
    for (size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i] == dev_.addressed)
            addressed = static_cast<int>(i);
    out.u32(static_cast<uint32_t>(addressed));
    out.boolean(dev_.read);
    out.u32(static_cast<uint32_t>(dev_.index));
    out.boolean(dev_.sda_out);
    out.string(dec_.line);
    out.u64(dec_.started);
    out.boolean(dec_.open);
    out.boolean(dec_.after_reset);
    out.u32(static_cast<uint32_t>(dec_.bits));
    out.u8(dec_.value);
    out.boolean(dec_.pending);
    out.boolean(dec_.sampled);
    out.u64(scl_held_until_);
    out.u8(sampled_);
    clock_.save_event(out, release_event_);
    clock_.save_event(out, hold_event_);
    out.u64(program_.size());
    for (const Step& st : program_) {
        out.u64(st.delay);
        out.u8(static_cast<uint8_t>(st.op));
        out.u8(st.arg);
    }
    out.pod(byte_);
    clock_.save_event(out, step_event_);
}

void I2c::restore(SnapshotReader& in) {
    in.pod(s_);
    for (Line* l : {&ev_line_, &er_line_, &rx_line_, &tx_line_})
        l->restore_level(in.boolean());
    drive_scl_low_ = in.boolean();
    drive_sda_low_ = in.boolean();
    in.pod(wire_);
    dev_.listening = in.boolean();
    dev_.expect_address = in.boolean();
    const auto addressed = static_cast<int32_t>(in.u32());
    if (addressed >= static_cast<int32_t>(devices_.size()))
        throw SnapshotError("the snapshot's " + name_ + " section names a device the bus lacks");
    dev_.addressed = addressed < 0 ? nullptr : devices_[static_cast<size_t>(addressed)];
    dev_.read = in.boolean();
    dev_.index = static_cast<int>(in.u32());
    dev_.sda_out = in.boolean();
    dec_.line = in.string();
    dec_.started = in.u64();
    dec_.open = in.boolean();
    dec_.after_reset = in.boolean();
    dec_.bits = static_cast<int>(in.u32());
    dec_.value = in.u8();
    dec_.pending = in.boolean();
    dec_.sampled = in.boolean();
    scl_held_until_ = in.u64();
    sampled_ = in.u8();
    in_step_ = false;
    release_event_ = clock_.restore_event(in, [this] {
        release_event_ = 0;
        s_.sda_out = true;
        dev_.sda_out = true;
        lines_changed();
    });
    hold_event_ = clock_.restore_event(in, [this] {
        hold_event_ = 0;
        lines_changed();
        kick();
    });
    program_.clear();
    const uint64_t steps = in.u64();
    if (steps > in.left() / 10)
        throw SnapshotError("the snapshot's " + name_ + " section is corrupt");
    for (uint64_t i = 0; i < steps; ++i) {
        Step st;
        st.delay = in.u64();
        const uint8_t op = in.u8();
        if (op > static_cast<uint8_t>(Op::RxEnd))
            throw SnapshotError("the snapshot's " + name_ + " section is corrupt");
        st.op = static_cast<Op>(op);
        st.arg = in.u8();
        program_.push_back(st);
    }
    in.pod(byte_);
    step_event_ = clock_.restore_event(in, [this] {
        step_event_ = 0;
        run_program();
    });
}

} // namespace sim
