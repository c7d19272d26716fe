// Serial peripheral interface (SPI1..SPI3) of the STM32F10x in master mode,
// after RM0008 (chapter "Serial peripheral interface (SPI)"). One model; the
// board installs an instance per row of the chip's table.
//
// What is modelled
//   - Master mode (CR1.MSTR = 1, SPE = 1). A frame is DFF ? 16 : 8 bits at
//     f_PCLK / 2^(BR+1) (SPI1 on PCLK2, SPI2 and SPI3 on PCLK1; the board's
//     pclk_hz hook); the device on the bus (sim/devices/spi_bus.h) exchanges
//     a frame for a frame, seen at the end of the frame.
//   - Full duplex (BIDIMODE = 0, RXONLY = 0): writing DR fills the TX buffer
//     (TXE = 0). From idle the frame starts at the write: BSY is set at once
//     and the buffer moves into the shift register half a bit later (TXE = 1
//     again: the first SCK edge), so that the next frame can be written while
//     this one is on the wire. At the end of a frame the received frame goes
//     to the RX buffer (RXNE = 1; if RXNE was still set, OVR is set and the
//     new frame is lost), and if the TX buffer holds data the next frame
//     follows without a gap; otherwise BSY drops.
//   - Receive only (RXONLY = 1, or BIDIMODE = 1 with BIDIOE = 0): the master
//     clocks frames one after the other from the moment it is enabled until
//     SPE is cleared; MOSI is not driven (the devices see 0s). In BIDIMODE the
//     master would sample its MOSI pin; the board's devices answer on MISO
//     only, so the model receives MISO there as well and reports
//     bidirectional receive as unimplemented.
//   - Transmit only (BIDIMODE = 1, BIDIOE = 1): as full duplex, but nothing is
//     received (no RXNE, no OVR). In full duplex a transmit-only program still
//     gets RXNE and OVR, as on the chip.
//   - LSBFIRST: the frame goes out least significant bit first; the device
//     sees wire order. CPOL/CPHA are passed to the device (a device that
//     cannot take the mode says so).
//   - Frames that MISO does not carry (the device does not drive it) read the
//     pin's idle level (hook miso_idle_high: a pull-up reads 1s; unset: 0s).
//   - NSS and MODF: with SSM = 1 the internal NSS is SSI; with SSM = 0 and
//     SSOE = 0 the NSS pin (hook nss_pin_high; unset: high); with SSOE = 1
//     NSS is an output and no fault can occur. While MSTR and SPE are set a
//     low NSS is a mode fault: MODF set, SPE and MSTR cleared (checked when
//     CR1 or CR2 is written). MODF is cleared by a read of SR that sees it
//     followed by a write of CR1. The NSS output level itself is not driven
//     onto the pin.
//   - CRC (CRCEN): TXCRCR over the transmitted and RXCRCR over the received
//     data frames, CRC-8 or CRC-16 (by DFF) with polynomial CRCPR, MSB first,
//     from 0. CRCEN going from 0 to 1 clears both. With CRCNEXT set, once the
//     TX buffer is empty at the end of a frame (or at once when CRCNEXT is
//     set while idle) the next frame sends TXCRCR and CRCNEXT is cleared; the
//     frame received with it is compared with RXCRCR (CRCERR on a mismatch)
//     and goes to the RX buffer. In receive-only mode CRCNEXT makes the next
//     received frame the CRC. CRCERR is cleared by writing 0 to it.
//   - OVR is cleared by a read of DR followed by a read of SR.
//   - Interrupt (irq_line("")): TXEIE and TXE, RXNEIE and RXNE, ERRIE and
//     (OVR, MODF or CRCERR). DMA requests: dma_line("TX") = TXDMAEN and TXE,
//     dma_line("RX") = RXDMAEN and RXNE.
//   - Guest errors: DR written while TXE = 0 (the buffered frame is
//     overwritten), SPE cleared while a frame is on the wire in a transmitting
//     mode (RM0008: wait for TXE = 1 and BSY = 0 first; the frame is cut),
//     DFF, CRCEN or BR changed while SPE = 1, unknown offsets.
//   - reset(): the RCC reset; every register to its reset value, a frame in
//     progress abandoned.
//
//   - I2S master transmit (I2SMOD = 1, I2SCFG = 10; spi_i2s.cpp, its own
//     comment there): the samples go to on_audio_frame.
//
// What is not modelled
//   - Slave mode (SPE with MSTR = 0: nothing is clocked, reported), I2S
//     slave modes and master receive (reported; SPI1 of the high-density line
//     has no I2S, its registers are stored all the same), multi-master, TI
//     mode, the SCK/MOSI waveforms on the pins.
//
// Register map (offsets from the instance base; 16-bit registers; r = read
// only, rc_w0 = cleared by writing 0)
//   0x00 CR1     reset 0: 0 CPHA, 1 CPOL, 2 MSTR, 5:3 BR, 6 SPE, 7 LSBFIRST,
//                8 SSI, 9 SSM, 10 RXONLY, 11 DFF, 12 CRCNEXT, 13 CRCEN,
//                14 BIDIOE, 15 BIDIMODE
//   0x04 CR2     reset 0: 0 RXDMAEN, 1 TXDMAEN, 2 SSOE, 5 ERRIE, 6 RXNEIE,
//                7 TXEIE
//   0x08 SR      reset 0x0002: 0 RXNE r, 1 TXE r, 2 CHSIDE r, 3 UDR r,
//                4 CRCERR rc_w0, 5 MODF r, 6 OVR r, 7 BSY r
//   0x0C DR      reset 0: 15:0 (8-bit frames use 7:0)
//   0x10 CRCPR   reset 0x0007
//   0x14 RXCRCR  r, reset 0
//   0x18 TXCRCR  r, reset 0
//   0x1C I2SCFGR reset 0: 0 CHLEN, 2:1 DATLEN, 3 CKPOL, 5:4 I2SSTD,
//                7 PCMSYNC, 9:8 I2SCFG, 10 I2SE, 11 I2SMOD
//   0x20 I2SPR   reset 0x0002: 7:0 I2SDIV, 8 ODD, 9 MCKOE
// The APB bridge repeats an 8- or 16-bit write over the word; reads return
// the addressed lanes.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/devices/spi_bus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

namespace spi_bits {
// CR1
constexpr uint16_t kCpha = 1u << 0;
constexpr uint16_t kCpol = 1u << 1;
constexpr uint16_t kMstr = 1u << 2;
constexpr uint16_t kBr = 7u << 3;
constexpr uint16_t kSpe = 1u << 6;
constexpr uint16_t kLsbFirst = 1u << 7;
constexpr uint16_t kSsi = 1u << 8;
constexpr uint16_t kSsm = 1u << 9;
constexpr uint16_t kRxOnly = 1u << 10;
constexpr uint16_t kDff = 1u << 11;
constexpr uint16_t kCrcNext = 1u << 12;
constexpr uint16_t kCrcEn = 1u << 13;
constexpr uint16_t kBidiOe = 1u << 14;
constexpr uint16_t kBidiMode = 1u << 15;
// CR2
constexpr uint16_t kRxDmaEn = 1u << 0;
constexpr uint16_t kTxDmaEn = 1u << 1;
constexpr uint16_t kSsoe = 1u << 2;
constexpr uint16_t kErrIe = 1u << 5;
constexpr uint16_t kRxneIe = 1u << 6;
constexpr uint16_t kTxeIe = 1u << 7;
// SR
constexpr uint16_t kRxne = 1u << 0;
constexpr uint16_t kTxe = 1u << 1;
constexpr uint16_t kCrcErr = 1u << 4;
constexpr uint16_t kModf = 1u << 5;
constexpr uint16_t kOvr = 1u << 6;
constexpr uint16_t kBsy = 1u << 7;
constexpr uint16_t kChSide = 1u << 2;
constexpr uint16_t kUdr = 1u << 3;
} // namespace spi_bits

// What the I2S transmitter sends, as the audio output sees it.
struct I2sFormat {
    enum class Standard : uint8_t { Philips, Msb, Lsb, PcmShort, PcmLong };
    Standard standard = Standard::Philips;
    unsigned data_bits = 16;    // 16, 24 or 32
    unsigned channel_bits = 16; // 16 or 32
    unsigned channels = 2;      // 1 in the PCM standards (no channel side)
    double sample_rate_hz = 0;  // per channel (Fs); PCM: one word a sample
    bool operator==(const I2sFormat&) const = default;
};
const char* to_string(I2sFormat::Standard s);

class Spi : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    // `name` is "SPI1".."SPI3".
    Spi(std::string name, VirtualClock& clock, Diagnostics* diag);
    ~Spi() override;
    Spi(const Spi&) = delete;
    Spi& operator=(const Spi&) = delete;

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }
    Line* dma_line(std::string_view role) override {
        return role == "RX" ? &rx_dma_ : role == "TX" ? &tx_dma_ : nullptr;
    }

    // The device on the bus (nullptr: nothing; MISO then floats).
    void attach(SpiDevice* device) { device_ = device; }

    // Hooks set by the board.
    std::function<uint32_t()> pclk_hz;    // the APB clock of this instance
    std::function<bool()> nss_pin_high;   // NSS input pin; unset: high
    std::function<bool()> miso_idle_high; // what MISO reads undriven; unset: low
    // Observer: every frame as it ends, in register order (after LSBFIRST).
    std::function<void(Picoseconds, uint16_t sent, uint16_t received)> on_frame;

    // Length of one frame at the current settings (for tests and timing).
    Picoseconds frame_time() const;

    // I2S: the clock the prescaler divides (SYSCLK on the high-density
    // line; the board's hook), and every audio frame as its last bit leaves
    // (samples sign-extended from the data length; `count` is 2, or 1 in
    // PCM).
    std::function<uint32_t()> i2s_clock_hz;
    std::function<void(Picoseconds, const I2sFormat&, const int32_t* samples, unsigned count)>
        on_audio_frame;
    I2sFormat i2s_format() const;
    // One bit on the I2S clock line (CK) at the current settings.
    Picoseconds i2s_bit_time() const;

    struct State {
        uint16_t cr1 = 0;
        uint16_t cr2 = 0;
        uint16_t sr = spi_bits::kTxe;
        uint16_t dr_rx = 0; // RX buffer, what DR reads
        uint16_t dr_tx = 0; // TX buffer (valid while TXE = 0)
        uint16_t crcpr = 7;
        uint16_t rxcrc = 0;
        uint16_t txcrc = 0;
        uint16_t i2scfgr = 0;
        uint16_t i2spr = 2;
        // The frame on the wire.
        enum class Phase { Idle, Starting, Shifting } phase = Phase::Idle;
        uint16_t shift = 0;
        bool crc_frame = false;   // the frame on the wire is the CRC
        bool modf_seen = false;   // SR read while MODF: a CR1 write clears it
        bool ovr_dr_read = false; // DR read while OVR: an SR read clears it
        // I2S: slots (16 bits, or a 32-bit channel of 16-bit data) sent since
        // the stream started at i2s_origin, the half-words of the frame so
        // far, an underrun being told.
        bool i2s_running = false;
        Picoseconds i2s_origin = 0;
        uint64_t i2s_slots = 0;
        std::array<uint16_t, 4> i2s_words{};
        bool i2s_underrun = false;
    };
    const State& state() const { return s_; }

private:
    bool master_running() const;
    bool receive_only() const;
    bool transmit_only() const;
    void write_cr1(uint16_t value);
    void write_dr(uint16_t value);
    void check_nss();
    void try_start();
    void start_frame(uint16_t data, bool crc);
    void end_of_frame();
    void abandon(bool report);
    void update();
    uint16_t crc_step(uint16_t crc, uint16_t data) const;
    // I2S (spi_i2s.cpp).
    bool i2s_transmitting() const;
    void i2s_configure(uint16_t value);
    void i2s_write_dr(uint16_t value);
    void i2s_start();
    void i2s_stop();
    void i2s_slot_end();
    void i2s_schedule();
    unsigned i2s_slots_per_channel() const;
    Picoseconds i2s_slot_time(uint64_t slots) const;
    VirtualClock::EventId i2s_event_ = 0;

    std::string name_;
    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    SpiDevice* device_ = nullptr;
    void load_shift_register();
    VirtualClock::EventId load_event_ = 0;
    VirtualClock::EventId end_event_ = 0;
    Line irq_;
    Line rx_dma_;
    Line tx_dma_;
};

} // namespace sim
