// The I2S mode of SPI2/SPI3 (I2SCFGR.I2SMOD = 1) in master transmit, after
// RM0008 ("Inter-IC sound (I2S)" in the SPI chapter). The registers are the
// SPI's (spi.h); this part runs the transmitter.
//
// What is modelled
//   - Master transmit (I2SCFG = 10) with I2SE: the stream starts when the
//     first half-word is in the TX buffer (written before or after I2SE),
//     and runs without a gap until I2SE is cleared. The buffer moves into
//     the shift register at the start of each slot (TXE = 1 again, BSY = 1
//     while the stream runs); a slot is 16 bits, or 32 for 16-bit data in a
//     32-bit channel.
//   - Data lengths (DATLEN): 16 bits (one write a channel), 24 and 32 bits
//     (two writes a channel, most significant half first; the channel is
//     then 32 bits whatever CHLEN says). 24-bit data are read as RM0008
//     lays them out: Philips, MSB and PCM take D[23:8] then D[7:0] in bits
//     15:8; LSB justified takes D[23:16] in bits 7:0 then D[15:0].
//   - Standards (I2SSTD, PCMSYNC): they place the bits on the wire
//     differently but carry the same samples; PCM has no channel side, so
//     each channel slot is one sample of a single channel (CHSIDE stays 0).
//   - CHSIDE, read with TXE = 1: the channel of the data to be written now
//     (0 left, 1 right), as RM0008's sequence describes it ("when data are
//     transferred from the Tx buffer to the shift register, TXE is set and
//     data corresponding to the channel Right have to be written").
//   - Clock (I2SPR): I2SxCLK (SYSCLK on the high-density line, hook
//     i2s_clock_hz) divided by 2 x I2SDIV + ODD; with MCKOE the master clock
//     is that, and CK is MCK / 8 (16-bit channels) or MCK / 4 (32-bit), so
//     Fs = I2SxCLK / [(16 x 2) x (2 x I2SDIV + ODD) x 8] = I2SxCLK /
//     [(32 x 2) x (2 x I2SDIV + ODD) x 4]; without MCKOE CK is the divided
//     clock itself and Fs = I2SxCLK / [(16 x 2) x (2 x I2SDIV + ODD)] or
//     I2SxCLK / [(32 x 2) x (2 x I2SDIV + ODD)] (RM0008's formulas).
//   - Underrun: in master mode nothing flags it (UDR is a slave-mode flag);
//     the transmitter sends the last half-word again. Reported as a guest
//     error once per run of late writes.
//   - DMA: the SPI's TX request (TXDMAEN and TXE), DMA1 channel 5 for SPI2.
//   - Guest errors: I2SDIV 0 or 1 (forbidden; taken as 2), DATLEN 11
//     (reserved; taken as 16 bits), I2SCFGR or I2SPR changed while I2SE = 1,
//     DR written while TXE = 0.
//
// What is not modelled
//   - Slave transmit and receive, master receive (reported), the MCK, CK and
//     WS waveforms on the pins, CKPOL (stored).
#include "sim/core/hex.h"
#include "sim/periph/spi.h"

#include <type_traits>

namespace sim {

using namespace spi_bits;

// The I2S stream's next event follows from the state (i2s_origin, i2s_slots).
static_assert(std::is_trivially_copyable_v<Spi::State>);

namespace {
constexpr uint16_t kChlen = 1u << 0;
constexpr uint16_t kDatlen = 3u << 1;
constexpr uint16_t kI2sStd = 3u << 4;
constexpr uint16_t kPcmSync = 1u << 7;
constexpr uint16_t kI2sCfg = 3u << 8;
constexpr uint16_t kI2sCfgMasterTx = 2u << 8;
constexpr uint16_t kI2sE = 1u << 10;
constexpr uint16_t kI2sModBit = 1u << 11;
constexpr uint16_t kI2scfgrValid = 0x0FBF;
constexpr uint16_t kOdd = 1u << 8;
constexpr uint16_t kMckoe = 1u << 9;
} // namespace

const char* to_string(I2sFormat::Standard s) {
    switch (s) {
    case I2sFormat::Standard::Philips:
        return "Philips";
    case I2sFormat::Standard::Msb:
        return "MSB justified";
    case I2sFormat::Standard::Lsb:
        return "LSB justified";
    case I2sFormat::Standard::PcmShort:
        return "PCM short frame";
    case I2sFormat::Standard::PcmLong:
        return "PCM long frame";
    }
    return "?";
}

I2sFormat Spi::i2s_format() const {
    I2sFormat f;
    const unsigned std = (s_.i2scfgr & kI2sStd) >> 4;
    f.standard = std == 0                  ? I2sFormat::Standard::Philips
                 : std == 1                ? I2sFormat::Standard::Msb
                 : std == 2                ? I2sFormat::Standard::Lsb
                 : (s_.i2scfgr & kPcmSync) ? I2sFormat::Standard::PcmLong
                                           : I2sFormat::Standard::PcmShort;
    const unsigned datlen = (s_.i2scfgr & kDatlen) >> 1;
    f.data_bits = datlen == 1 ? 24 : datlen == 2 ? 32 : 16;
    f.channel_bits = (f.data_bits > 16 || (s_.i2scfgr & kChlen)) ? 32 : 16;
    f.channels = std == 3 ? 1 : 2;
    const uint64_t clk = i2s_clock_hz ? i2s_clock_hz() : 8'000'000;
    unsigned div = 2 * (s_.i2spr & 0xFF) + ((s_.i2spr & kOdd) ? 1 : 0);
    if ((s_.i2spr & 0xFF) < 2)
        div = 4;
    const uint64_t mult = (s_.i2spr & kMckoe) ? (f.channel_bits == 16 ? 8 : 4) : 1;
    f.sample_rate_hz = static_cast<double>(clk) /
                       static_cast<double>(uint64_t{div} * mult * f.channel_bits * f.channels);
    return f;
}

// CK's period times `bits`, exact to the picosecond.
static Picoseconds i2s_bits_time(uint64_t bits, uint16_t i2scfgr, uint16_t i2spr, uint64_t clk) {
    unsigned div = 2 * (i2spr & 0xFF) + ((i2spr & kOdd) ? 1 : 0);
    if ((i2spr & 0xFF) < 2)
        div = 4; // forbidden values; taken as I2SDIV = 2
    const bool chlen32 = (i2scfgr & kDatlen) || (i2scfgr & kChlen);
    const uint64_t mult = (i2spr & kMckoe) ? (chlen32 ? 4 : 8) : 1;
    if (!clk)
        return bits * kSecond;
    const unsigned __int128 ps = static_cast<unsigned __int128>(bits) * div * mult * kSecond;
    return static_cast<Picoseconds>(ps / clk);
}

Picoseconds Spi::i2s_bit_time() const {
    return i2s_bits_time(1, s_.i2scfgr, s_.i2spr, i2s_clock_hz ? i2s_clock_hz() : 8'000'000);
}

unsigned Spi::i2s_slots_per_channel() const {
    return (s_.i2scfgr & kDatlen) ? 2 : 1;
}

Picoseconds Spi::i2s_slot_time(uint64_t slots) const {
    const bool wide16 = !(s_.i2scfgr & kDatlen) && (s_.i2scfgr & kChlen);
    return i2s_bits_time(slots * (wide16 ? 32 : 16), s_.i2scfgr, s_.i2spr,
                         i2s_clock_hz ? i2s_clock_hz() : 8'000'000);
}

bool Spi::i2s_transmitting() const {
    return (s_.i2scfgr & kI2sModBit) && (s_.i2scfgr & kI2sE) &&
           (s_.i2scfgr & kI2sCfg) == kI2sCfgMasterTx;
}

void Spi::i2s_configure(uint16_t value) {
    const uint16_t v = value & kI2scfgrValid;
    const uint16_t old = s_.i2scfgr;
    if ((old & kI2sE) && (v & kI2sE) && ((old ^ v) & ~kI2sE) && diag_)
        diag_->guest_error(name_ + ": I2SCFGR changed while I2SE = 1 (set it up first)");
    s_.i2scfgr = v;
    if (!(v & kI2sModBit)) {
        i2s_stop(); // back to SPI mode
        return;
    }
    if (!(old & kI2sE) && (v & kI2sE) && diag_) {
        if ((v & kI2sCfg) != kI2sCfgMasterTx)
            diag_->unimplemented(name_ + ": I2S " +
                                 ((v & kI2sCfg) == (3u << 8)   ? "master receive"
                                  : (v & kI2sCfg) == (1u << 8) ? "slave receive"
                                                               : "slave transmit") +
                                 " is not modelled (master transmit is)");
        if ((v & kDatlen) == kDatlen)
            diag_->guest_error(name_ + ": I2SCFGR.DATLEN = 11 is reserved (taken as 16 bits)");
        if ((s_.i2spr & 0xFF) < 2)
            diag_->guest_error(name_ + ": I2SPR.I2SDIV = " + std::to_string(s_.i2spr & 0xFF) +
                               " is forbidden (taken as 2)");
    }
    if (!i2s_transmitting()) {
        i2s_stop();
        return;
    }
    if (!s_.i2s_running && !(s_.sr & kTxe))
        i2s_start();
}

void Spi::i2s_write_dr(uint16_t v) {
    if (!(s_.sr & kTxe) && diag_)
        diag_->guest_error(name_ + ": DR written while TXE = 0: the half-word waiting in the TX "
                                   "buffer is overwritten");
    s_.dr_tx = v;
    s_.sr &= static_cast<uint16_t>(~kTxe);
    s_.i2s_underrun = false;
    if (i2s_transmitting() && !s_.i2s_running)
        i2s_start();
}

void Spi::i2s_start() {
    s_.i2s_running = true;
    s_.i2s_slots = 0;
    s_.shift = s_.dr_tx;
    s_.sr |= kTxe | kBsy;
    const bool pcm = ((s_.i2scfgr & kI2sStd) >> 4) == 3;
    const bool right_next = !pcm && ((1 / i2s_slots_per_channel()) & 1);
    s_.sr = static_cast<uint16_t>((s_.sr & ~kChSide) | (right_next ? kChSide : 0));
    s_.i2s_origin = clock_.event_now();
    i2s_schedule();
}

void Spi::i2s_stop() {
    if (i2s_event_)
        clock_.cancel(i2s_event_);
    i2s_event_ = 0;
    if (s_.i2s_running)
        s_.sr &= static_cast<uint16_t>(~(kBsy | kChSide));
    s_.i2s_running = false;
}

void Spi::i2s_schedule() {
    if (i2s_event_)
        clock_.cancel(i2s_event_);
    // Slot n ends n + 1 slots after the start: no rounding adds up.
    i2s_event_ = clock_.schedule_at(s_.i2s_origin + i2s_slot_time(s_.i2s_slots + 1), [this] {
        i2s_event_ = 0;
        i2s_slot_end();
    });
}

// The slot on the wire ends: its half-word is part of the frame; the next
// slot starts with the buffer's contents (or the same half-word again).
void Spi::i2s_slot_end() {
    const I2sFormat fmt = i2s_format();
    const unsigned per_channel = i2s_slots_per_channel();
    const unsigned per_frame = per_channel * fmt.channels;
    const unsigned k = static_cast<unsigned>(s_.i2s_slots % per_frame);
    s_.i2s_words[k] = s_.shift;
    ++s_.i2s_slots;
    if (k == per_frame - 1) {
        int32_t samples[2] = {0, 0};
        for (unsigned c = 0; c < fmt.channels; ++c) {
            const uint32_t w0 = s_.i2s_words[c * per_channel];
            const uint32_t w1 = per_channel > 1 ? s_.i2s_words[c * per_channel + 1] : 0;
            if (fmt.data_bits == 16) {
                samples[c] = static_cast<int16_t>(w0);
            } else if (fmt.data_bits == 24) {
                const uint32_t raw = fmt.standard == I2sFormat::Standard::Lsb
                                         ? ((w0 & 0xFF) << 16) | w1
                                         : (w0 << 8) | (w1 >> 8);
                samples[c] = static_cast<int32_t>(raw << 8) >> 8;
            } else {
                samples[c] = static_cast<int32_t>((w0 << 16) | w1);
            }
        }
        if (on_audio_frame)
            on_audio_frame(clock_.event_now(), fmt, samples, fmt.channels);
    }
    if (!(s_.sr & kTxe)) {
        s_.shift = s_.dr_tx;
        s_.sr |= kTxe;
    } else if (!s_.i2s_underrun) {
        s_.i2s_underrun = true;
        if (diag_)
            diag_->guest_error(name_ + ": I2S data late (TXE still 1 when the next slot "
                                       "started): the last half-word is sent again");
    }
    const unsigned next = static_cast<unsigned>(s_.i2s_slots % per_frame) + 1;
    const bool right_next = fmt.channels == 2 && ((next % per_frame) / per_channel) == 1;
    s_.sr = static_cast<uint16_t>((s_.sr & ~kChSide) | (right_next ? kChSide : 0));
    i2s_schedule();
    update();
}

} // namespace sim
