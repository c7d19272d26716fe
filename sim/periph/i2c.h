// I2C interfaces (I2C1, I2C2) of the STM32F10x in master mode, after RM0008
// (chapter "Inter-integrated circuit (I2C) interface"), driving a wire that
// the attached devices (sim/devices/i2c_bus.h) see bit by bit. One model, one
// instance per interface; a bus with no device attached idles high (its
// pull-ups) and acknowledges nothing.
//
// What is modelled
//   - Master START (CR1.START): from idle, once the bus is free (BUSY clear),
//     a START condition on the wire, then SB, MSL and BUSY set and START
//     cleared. While the master owns the bus, START gives a repeated START
//     after the byte in progress. SB is cleared by reading SR1 and then
//     writing DR; that write is the address byte, which goes out at once.
//   - The address phase: 8 bits and the acknowledge at the bus timing. ACK ->
//     ADDR set, TRA = !R/W, and in transmitter mode TxE set. SCL is held low
//     while ADDR is set; reading SR1 then SR2 clears it. NACK -> AF set and
//     nothing else: RM0008 ("Acknowledge failure"): a master that receives a
//     NACK must be told by software to generate a STOP or a repeated START;
//     until then it holds SCL low. The hardware does not stop by itself.
//   - Transmission: DR -> shift register (TxE set again at once, as RM0008's
//     EV8_1 shows); at the end of a byte with DR still empty BTF is set and
//     SCL held low until DR is written. A NACKed data byte sets AF and not
//     BTF (RM0008: "The BTF bit is not set after a NACK reception").
//   - Reception: bytes are clocked in as soon as ADDR is cleared. A received
//     byte goes to DR and sets RxNE (EV7); if RxNE was still set, it waits in
//     the shift register with BTF set and SCL held low until DR is read (the
//     byte then moves up, RxNE falls and rises again, SCL is let go). The
//     acknowledge of each byte is decided when it goes out:
//       POS = 0: CR1.ACK at that moment ("ACK controls the current byte").
//       POS = 1: CR1.ACK as it was at the previous acknowledge - the
//         address's for the first byte ("ACK controls the next byte"). So
//         RM0008's two-byte procedure (POS and ACK set, ADDR cleared, ACK
//         cleared during the first byte) ACKs byte 1, NACKs byte 2 and leaves
//         both in DR and the shift register with BTF set for software to set
//         STOP and read DR twice; clearing ACK while ADDR is still set works
//         the same way.
//       With CR2.DMAEN and CR2.LAST set, the byte that will be the DMA's end
//       of transfer (rx_dma_last() true: the channel has one transfer left,
//       the DMA's EOT_1) is answered with a NACK.
//     This gives RM0008's procedures: one byte (ACK cleared before ADDR is
//     cleared, STOP after it: EV6_1), two bytes (POS, above), N bytes (BTF
//     with N-2 in DR and N-1 in the shift register, ACK cleared, N-2 read,
//     byte N NACKed, STOP, N-1 and N read; or EV7_1: ACK cleared and STOP
//     set while byte N is on the wire), and DMA with LAST. After a NACK the
//     master holds SCL low and waits for STOP or START from software.
//   - A master receiver clocks in at least one byte after its address: the
//     slave drives SDA once the address is acknowledged, so a STOP or START
//     set while ADDR is still set goes out after that first byte.
//   - STOP (CR1.STOP): a STOP condition after the byte in progress (or right
//     after a START/address phase that is waiting); STOP, MSL, TRA are cleared
//     when it is done.
//   - BUSY: set when the wire shows a START or SCL going low, cleared when the
//     wire shows a STOP; it also reads 1 while SDA or SCL is held low by
//     anybody. A START from idle waits while BUSY is set.
//   - AF, ARLO, BERR, OVR, PECERR, TIMEOUT, SMBALERT: rc_w0 (write 0 clears).
//     ARLO is set when the master sends a 1 and the wire reads 0; the master
//     then releases the lines and drops to slave mode. BERR is never raised by
//     this model (no other master can misplace a condition here).
//   - PE: clearing it stops the master at once (lines released, SB, ADDR, BTF,
//     TxE, RxNE, MSL, START, STOP, ACK cleared). RM0008 lets a transfer in
//     progress finish first; the firmware here never clears PE mid-transfer.
//   - SWRST (CR1 bit 15) and reset() (the RCC reset line): every register to
//     its reset value, any byte in progress abandoned, the lines released.
//   - Bus timing from PCLK1 and CCR: standard mode SCL high = SCL low = CCR
//     periods of PCLK1 (CCR = 180 at 36 MHz -> 100 kHz); fast mode with DUTY=0
//     high = CCR, low = 2 x CCR; DUTY=1 high = 9 x CCR, low = 16 x CCR. Every
//     bit is one SCL period, a byte with its acknowledge 9 periods; data
//     changes in the middle of the low phase. Rise times (TRISE) are not added.
//   - CR2.FREQ: a guest error when written outside 2..36, and when a START is
//     generated with FREQ different from PCLK1 in whole MHz. CCR below its
//     minimum (4, or 1 in fast mode with DUTY) is a guest error and the
//     minimum is used. Writing CCR or TRISE while PE is set is a guest error
//     (RM0008: configure them only while the peripheral is disabled); the
//     value is taken.
//   - PE = 0 also clears START, STOP, ACK and POS (RM0008: cleared by
//     hardware when PE = 0).
//   - Lines (Peripheral::irq_line / dma_line, wired by the board from the
//     chip table): "EV" = ITEVTEN and (SB, ADDR, ADD10, STOPF, BTF, or
//     ITBUFEN and (TxE or RxNE)); "ER" = ITERREN and any error flag. DMA
//     requests "RX" = DMAEN and RxNE, "TX" = DMAEN and TxE. A DMA transfer
//     that a line starts may come straight back into DR; the lines are
//     recomputed after each one that changes.
//
// The shared pin PB7 (I2C1 SDA and the FSMC's NADV output)
//   While sda_taken_by_fsmc() is true, PB7 is driven by the FSMC's NADV output,
//   a push-pull output that idles high. The I2C1 output has no effect on the
//   pin and the I2C1 input reads the pin, so the master and every device see
//   SDA high whatever anybody drives. The master's START never appears on the
//   wire (SDA does not fall), so no device is listening; the address goes out
//   as clock pulses with SDA high and its acknowledge bit reads high, so the
//   address phase ends with AF (no ADDR). ARLO is not raised: the master only
//   loses arbitration when it sends a 1 and reads a 0, and here it reads 1s.
//   A STOP is not seen on the wire either, so BUSY stays set until the
//   peripheral is reset. The board calls refresh_lines() when the FSMC clock
//   changes so the waveform output follows.
//
// What is not modelled
//   - Slave mode (OAR1, OAR2, ENGC, NOSTRETCH are stored; nobody else masters
//     this bus). 10-bit addressing (ADD10 is never set; a 10-bit header goes
//     out as a plain byte). POS for PEC (with PEC transfers, below).
//   - The GPIO configuration of the bus pins: the wire is the master's and
//     the devices' drive whatever the port's CRL/CRH say (PB7's FSMC sharing
//     on I2C1 apart). on_drive tells the board the master's own drive, which
//     it shows on the port pins.
//   - After a NACK the master waits for STOP or START; it does not clock in
//     further bytes when software reads DR without asking for either.
//   - SMBus features: SMBUS, SMBTYPE, ENARP, ENPEC are stored. A PEC transfer
//     (CR1.PEC), ALERT, and the SMBus timeouts (TIMEOUT) are reported as
//     unimplemented when asked for (PEC, ALERT set) or when they would apply
//     (a device holding SCL low for longer than the 25 ms SMBus timeout while
//     SMBUS is set). PEC in SR2 reads 0.
//   - BUSY per RM0008 is set on detecting SDA or SCL low and cleared only on a
//     STOP; the model latches it only on a START or the clock going low, and
//     otherwise follows a line held low while it lasts, so a device that lets
//     go of a held line leaves the bus free.
//   - On a reset in the middle of a byte the model releases the lines at once,
//     the devices' drive of SDA included.
//
// Register map (offsets from 0x40005400 for I2C1, 0x40005800 for I2C2;
// 16-bit registers; r = read-only,
// rc_w0 = cleared by writing 0)
//   0x00 CR1   reset 0: 0 PE, 1 SMBUS, 3 SMBTYPE, 4 ENARP, 5 ENPEC, 6 ENGC,
//              7 NOSTRETCH, 8 START, 9 STOP, 10 ACK, 11 POS, 12 PEC,
//              13 ALERT, 15 SWRST
//   0x04 CR2   reset 0: 5:0 FREQ, 8 ITERREN, 9 ITEVTEN, 10 ITBUFEN, 11 DMAEN,
//              12 LAST
//   0x08 OAR1  reset 0: 9:0 ADD, 15 ADDMODE (bit 14 kept at 1 by software)
//   0x0C OAR2  reset 0: 0 ENDUAL, 7:1 ADD2
//   0x10 DR    reset 0: 7:0
//   0x14 SR1   reset 0: 0 SB r, 1 ADDR r, 2 BTF r, 3 ADD10 r, 4 STOPF r,
//              6 RxNE r, 7 TxE r, 8 BERR, 9 ARLO, 10 AF, 11 OVR, 12 PECERR,
//              14 TIMEOUT, 15 SMBALERT (8..15 rc_w0)
//   0x18 SR2   reset 0, r: 0 MSL, 1 BUSY, 2 TRA, 4 GENCALL, 5 SMBDEFAULT,
//              6 SMBHOST, 7 DUALF, 15:8 PEC
//   0x1C CCR   reset 0: 11:0 CCR, 14 DUTY, 15 F/S
//   0x20 TRISE reset 0x0002: 5:0
// Accesses of 16 or 32 bits, and of 8 bits (the DMA moves DR bytes) on the
// addressed lane.
//
// Observers (they read state, never change it)
//   on_lines(t, scl, sda): every change of the wire levels.
//   on_transaction(t, text): one decoded line per transaction, from the wire
//     levels alone (as a logic analyser would), t = time of its first event.
//     Tokens: "START", "RESTART", each byte as "0xNN" followed by "ACK" or
//     "NACK", "STOP". A line ends at STOP. A transaction left open is ended by
//     the next START after a reset of the peripheral, or by flush(). Clock
//     pulses outside any START are logged in a line that begins "(no START)".
//     A byte cut short reads "(N bits)". A bit counts when SCL falls after
//     it; SCL rising because the lines are let go (reset, end of a device's
//     stretch) is not a clock.
//     Example: "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x80 NACK STOP".
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/devices/i2c_bus.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace i2c_bits {
// CR1
constexpr uint16_t kPe = 1u << 0;
constexpr uint16_t kSmbus = 1u << 1;
constexpr uint16_t kSmbType = 1u << 3;
constexpr uint16_t kEnArp = 1u << 4;
constexpr uint16_t kEnPec = 1u << 5;
constexpr uint16_t kStart = 1u << 8;
constexpr uint16_t kStop = 1u << 9;
constexpr uint16_t kAck = 1u << 10;
constexpr uint16_t kPos = 1u << 11;
constexpr uint16_t kPec = 1u << 12;
constexpr uint16_t kAlert = 1u << 13;
constexpr uint16_t kSwrst = 1u << 15;
// CR2
constexpr uint16_t kFreq = 0x3F;
constexpr uint16_t kItErrEn = 1u << 8;
constexpr uint16_t kItEvtEn = 1u << 9;
constexpr uint16_t kItBufEn = 1u << 10;
constexpr uint16_t kDmaEn = 1u << 11;
constexpr uint16_t kLast = 1u << 12;
// SR1
constexpr uint16_t kSb = 1u << 0;
constexpr uint16_t kAddr = 1u << 1;
constexpr uint16_t kBtf = 1u << 2;
constexpr uint16_t kAdd10 = 1u << 3;
constexpr uint16_t kStopF = 1u << 4;
constexpr uint16_t kRxNE = 1u << 6;
constexpr uint16_t kTxE = 1u << 7;
constexpr uint16_t kBerr = 1u << 8;
constexpr uint16_t kArlo = 1u << 9;
constexpr uint16_t kAf = 1u << 10;
constexpr uint16_t kOvr = 1u << 11;
constexpr uint16_t kPecErr = 1u << 12;
constexpr uint16_t kTimeout = 1u << 14;
constexpr uint16_t kSmbAlert = 1u << 15;
constexpr uint16_t kSr1Errors = 0xDF00;
// SR2
constexpr uint16_t kMsl = 1u << 0;
constexpr uint16_t kBusy = 1u << 1;
constexpr uint16_t kTra = 1u << 2;
// CCR
constexpr uint16_t kCcrMask = 0x0FFF;
constexpr uint16_t kDuty = 1u << 14;
constexpr uint16_t kFastMode = 1u << 15;
} // namespace i2c_bits

class I2c : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    // `name` is the instance's name in the chip ("I2C1", "I2C2").
    I2c(VirtualClock& clock, Diagnostics* diag, std::string name = "I2C1");
    ~I2c() override;
    I2c(const I2c&) = delete;
    I2c& operator=(const I2c&) = delete;

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // The status registers change only through bus writes and the wire's
    // events; SR1's read only arms a clearing sequence (peek leaves it), and
    // SR2's read clears ADDR when that sequence is armed, so SR2 is stable
    // only while ADDR is clear.
    bool stable_read(uint32_t offset) const override;
    uint32_t peek(uint32_t offset, unsigned size) override;

    // The RCC reset line (APB1RSTR.I2CxRST): all registers to reset values.
    void reset() override;

    // The board attaches the devices on the bus (not owned).
    void attach(I2cDevice& device);

    // Interrupt lines by role: "EV" (event), "ER" (error); DMA request lines
    // "TX" and "RX". The board wires them from the chip's table.
    Line* irq_line(std::string_view role) override;
    Line* dma_line(std::string_view role) override;

    // Hooks set by the board.
    std::function<uint32_t()> pclk1_hz;      // APB1 clock now
    std::function<bool()> sda_taken_by_fsmc; // I2C1: PB7 driven by the FSMC's NADV
    // The DMA channel serving RX has one transfer left (its EOT_1 signal).
    std::function<bool()> rx_dma_last;
    // The master's own drive of its pins changed (true = pulls the line low),
    // for the board to show on the port pins.
    std::function<void(bool scl_low, bool sda_low)> on_drive;

    // Observers.
    std::function<void(Picoseconds t, bool scl, bool sda)> on_lines;
    std::function<void(Picoseconds t, const std::string& text)> on_transaction;
    // Ends the transaction line that is still open (end of run).
    void flush();
    // The owner of PB7 may have changed (FSMC clock switched): re-evaluate
    // the wire.
    void refresh_lines() { lines_changed(); }

    bool event_irq() const { return ev_line_.level(); }
    bool error_irq() const { return er_line_.level(); }
    bool scl() const { return wire_.scl; }
    bool sda() const { return wire_.sda; }

    // Register contents (SR2's BUSY is computed on reading), for tests and the
    // debugger.
    struct State {
        uint16_t cr1 = 0;
        uint16_t cr2 = 0;
        uint16_t oar1 = 0;
        uint16_t oar2 = 0;
        uint16_t dr = 0;
        uint16_t sr1 = 0;
        uint16_t sr2 = 0; // MSL, TRA (BUSY computed)
        uint16_t ccr = 0;
        uint16_t trise = 0x0002;

        // Internal state of the master.
        bool busy_latch = false;
        bool sb_seen = false;       // SR1 read while SB set
        bool addr_seen = false;     // SR1 read while ADDR set
        bool nack_sent = false;     // receiver answered NACK: waits for STOP/START
        bool nack_received = false; // the slave refused a byte: waits for STOP/START
        bool held = false;          // a received byte waits in the shift register
        bool rx_byte_due = false;   // receiver: no data byte since the address yet
        bool pos_ack = false;       // ACK as it was at the last acknowledge (POS)
        uint8_t shift = 0;
        bool address_read = false; // R/W bit of the address in flight
        bool scl_out = true;       // the master's drive (true = released)
        bool sda_out = true;
    };
    const State& state() const { return s_; }
    bool busy() const;

private:
    // The master's sequence for the condition or byte on the wire: steps
    // of data, each after its delay (see run_step()).
    enum class Op : uint8_t {
        Nothing,
        SdaRelease,
        SclRelease,
        SdaLow,
        StartEnd,
        StopSdaLow,
        StopEnd,
        SclLow,
        TxBegin,
        TxBit,
        TxSample,
        TxAckRelease,
        TxAckSample,
        TxEnd,
        RxBegin,
        RxBit,
        RxSample,
        RxAck,
        RxAckSample,
        RxEnd,
    };
    struct Step {
        Picoseconds delay;
        Op op;
        uint8_t arg;
    };
    // The byte in flight: what the device sends, what the master has
    // clocked in, and the acknowledge.
    struct ByteInFlight {
        uint8_t value = 0xFF;
        uint8_t got = 0;
        bool acked = false;
    };
    struct Wire {
        bool scl = true, sda = true;
    };
    // What the devices see of the current transaction.
    struct DeviceSide {
        bool listening = false; // a START was seen on the wire
        bool expect_address = false;
        I2cDevice* addressed = nullptr;
        bool read = false;
        int index = 0;       // data bytes since the address
        bool sda_out = true; // the addressed device's drive of SDA
    };
    // Transaction log, decoded from the wire.
    struct Decoder {
        std::string line;
        Picoseconds started = 0;
        bool open = false;
        bool after_reset = false;
        int bits = 0;
        uint8_t value = 0;
        bool pending = false; // SCL high with a sampled bit
        bool sampled = true;
    };

    uint16_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint16_t value);
    void write_cr1(uint16_t value);
    void write_cr2(uint16_t value);
    void write_dr(uint16_t value);
    uint16_t read_dr();

    Picoseconds scl_time(uint32_t periods) const;
    Picoseconds t_high() const;
    Picoseconds t_low() const;
    void check_freq();

    void kick();
    void run_program();
    void add(Picoseconds delay, Op op, uint8_t arg = 0);
    void run_step(Op op, uint8_t arg);
    void program_start(bool repeated);
    void program_stop();
    void program_tx_byte(uint8_t value, bool is_address);
    void program_rx_byte();
    void start_done();
    void stop_done();
    void tx_done(bool acked, bool is_address);
    void rx_done(uint8_t value, bool acked);
    void arbitration_lost();
    void release_after_byte();
    void abandon();

    bool device_ack(uint8_t byte);
    bool wire_scl() const;
    bool wire_sda() const;
    void lines_changed();
    void wire_start();
    void wire_stop();
    void decode_rise(bool sda);
    void decode_fall();
    void decode_token(const std::string& token);
    void decode_end();

    void update();
    void guest_error(const std::string& text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text);
    void unimplemented(const std::string& text);

    VirtualClock& clock_;
    Diagnostics* diag_;
    std::string name_;
    State s_;
    Line ev_line_, er_line_, rx_line_, tx_line_;
    bool drive_scl_low_ = false, drive_sda_low_ = false; // as last told to on_drive
    Wire wire_;
    DeviceSide dev_;
    Decoder dec_;
    std::vector<I2cDevice*> devices_;
    std::deque<Step> program_;
    ByteInFlight byte_;
    VirtualClock::EventId step_event_ = 0;
    VirtualClock::EventId release_event_ = 0;
    VirtualClock::EventId hold_event_ = 0;
    Picoseconds scl_held_until_ = 0; // a device stretches SCL until then
    bool in_step_ = false;
    uint8_t sampled_ = 0; // bits the master read back from the wire
};

} // namespace sim
