// USB full-speed device interface of the STM32F10x, after RM0008 (chapter
// "Universal serial bus full-speed device interface (USB)"): the register
// block at 0x40005C00 and the 512-byte packet memory at 0x40006000. The
// other end of the cable is the board's simulated host (usb_host.h), which
// calls the bus side of this model (bus_reset, bus_sof, setup, out, in).
//
// What is modelled
//   - EPnR (n = 0..7) with their access kinds: CTR_RX and CTR_TX are
//     cleared by writing 0 and kept by writing 1; DTOG_RX, STAT_RX, DTOG_TX
//     and STAT_TX toggle where a 1 is written and keep where 0 is; SETUP is
//     read-only; EP_TYPE, EP_KIND and EA are plain read/write.
//   - CNTR: FRES holds the device in reset as a bus reset does (RESET is
//     flagged when FRES is set); PDWN powers the transceiver down: with
//     PDWN or FRES set the device sees nothing on the bus and answers
//     nothing. FSUSP, LP_MODE and RESUME are stored; LP_MODE is cleared by
//     hardware on a wake-up; RESUME makes the device signal a remote
//     wake-up to the host (on_remote_wakeup) when it is set while the bus
//     is suspended. Reset value 0x0003 (FRES | PDWN).
//   - ISTR: CTR, DIR and EP_ID are read-only and follow the endpoints
//     (EP_ID is the lowest-numbered endpoint with CTR_RX or CTR_TX set;
//     DIR = 1 when that endpoint's CTR_RX is set); PMAOVR, ERR, WKUP, SUSP,
//     RESET, SOF and ESOF are cleared by writing 0 and kept by writing 1.
//   - FNR: FN (the frame number of the last SOF), LSOF (SOFs missed since
//     the last one, up to 3), LCK (set after two consecutive SOFs, cleared
//     by a bus reset or a missing SOF), RXDP/RXDM (the line: J = D+ high
//     while the bus idles; SE0 during a bus reset; both low while nothing is
//     connected). Read-only.
//   - DADDR (EF, ADD) and BTABLE (bits 15:3; 2:0 read 0).
//   - The packet memory: 256 half-words, each at the low half of a 32-bit
//     word on the APB (PMA offset p at 0x40006000 + 2 p). The upper half
//     reads 0 and ignores writes. Byte accesses work on the addressed byte
//     of the half-word.
//   - The buffer descriptor table at BTABLE in the packet memory: per
//     endpoint ADDRn_TX, COUNTn_TX (9:0), ADDRn_RX, COUNTn_RX (BL_SIZE,
//     NUM_BLOCK: a buffer of 2 x NUM_BLOCK bytes, or 32 x (NUM_BLOCK + 1)
//     with BL_SIZE; COUNT_RX 9:0 written by the peripheral).
//   - Transactions, as the host makes them. An endpoint answers a token for
//     its address when DADDR.EF is set, DADDR.ADD matches and its EA equals
//     the token's endpoint number. SETUP (control endpoints only) is
//     accepted whatever STAT_RX is, except DISABLED: the 8 bytes go to the
//     RX buffer, SETUP and CTR_RX are set, STAT_RX and STAT_TX become NAK
//     and both DTOG bits 1 (the data and status stages begin with DATA1).
//     OUT: with STAT_RX VALID the data goes to the RX buffer, COUNT_RX gets
//     its length, CTR_RX is set, DTOG_RX toggles and STAT_RX becomes NAK; a
//     packet whose toggle does not match DTOG_RX is acknowledged and
//     dropped (a retry of one whose ACK the host missed); a packet longer
//     than the buffer is not written and answered STALL; a control
//     endpoint with EP_KIND (STATUS_OUT) answers STALL to an OUT with data.
//     IN: with STAT_TX VALID, COUNT_TX bytes from the TX buffer go out with
//     the PID DTOG_TX names; the host acknowledges, DTOG_TX toggles,
//     STAT_TX becomes NAK and CTR_TX is set. NAK and STALL answer as named;
//     DISABLED does not answer (the host sees a time-out).
//   - Double-buffered bulk endpoints (EP_TYPE BULK with EP_KIND): the two
//     buffers are descriptor slot 0 (ADDRn_TX/COUNTn_TX) and slot 1
//     (ADDRn_RX/COUNTn_RX) whatever the direction; the peripheral uses the
//     buffer its DTOG names (DTOG_TX for IN, DTOG_RX for OUT) while that
//     differs from SW_BUF (the other direction's DTOG bit, which software
//     toggles to hand a buffer over), and answers NAK while they are equal.
//     A completed transaction toggles DTOG and sets CTR; STAT stays VALID.
//     DTOG is also the packet's data PID.
//   - Interrupts: the low-priority line (USB_LP_CAN_RX0) is ISTR & CNTR
//     over PMAOVR, ERR, WKUP, SUSP, RESET, SOF, ESOF, and CTRM with a
//     correct transfer on a single-buffered endpoint; the high-priority
//     line (USB_HP_CAN_TX) is CTRM with a correct transfer on a
//     double-buffered bulk endpoint (RM0008: the high-priority interrupt is
//     "only for isochronous and double-buffer bulk transfers"). The chip
//     shares both NVIC inputs with CAN; the board ORs the sources. The
//     wake-up line (wakeup_output) goes to EXTI line 18:
//     it pulses high when the host resumes a suspended bus.
//   - Suspend: when the host stops sending SOFs (bus_suspend: also while the
//     bus idles after attach, before the first reset), ESOF is set at each
//     of the next three missing frames (1 ms apart, LSOF counting them) and
//     SUSP with the third, 3 ms after the last bus activity, as the
//     standard's suspend detection gives. Resume or reset signalling after
//     that sets WKUP (and clears LP_MODE).
//   - A bus reset (bus_reset) sets RESET, clears DADDR and every EPnR; CNTR,
//     BTABLE and the packet memory keep their values.
//
// What is not modelled
//   Isochronous endpoints (EP_TYPE ISO): a transaction that reaches one is
//   reported as unimplemented and not answered (the board's host makes no
//   isochronous transfers either). ERR (CRC, bit-stuffing and
//   time-out errors) and PMAOVR (packet memory too slow for the bus) never
//   happen: the host makes no line errors and the memory always keeps up.
//   The transceiver's start-up time after PDWN is cleared is not enforced.
//   Without the 48 MHz USB clock (RCC: PLL at 72 MHz with USBPRE = 0, or 48
//   MHz with USBPRE = 1) the device sees nothing on the bus; the first bus
//   reset it misses that way is reported as a guest error.
//   Low-power behaviour of LP_MODE beyond being stored.
//
// Register map (offsets from 0x40005C00; RM0008 "USB register map")
//   0x00 + 4n EPnR  reset 0: 15 CTR_RX (rc_w0), 14 DTOG_RX (t), 13:12
//                   STAT_RX (t), 11 SETUP (r), 10:9 EP_TYPE, 8 EP_KIND, 7
//                   CTR_TX (rc_w0), 6 DTOG_TX (t), 5:4 STAT_TX (t), 3:0 EA
//   0x40 CNTR   reset 0x0003: 15 CTRM, 14 PMAOVRM, 13 ERRM, 12 WKUPM, 11
//               SUSPM, 10 RESETM, 9 SOFM, 8 ESOFM, 4 RESUME, 3 FSUSP, 2
//               LP_MODE, 1 PDWN, 0 FRES
//   0x44 ISTR   reset 0: 15 CTR (r), 14 PMAOVR, 13 ERR, 12 WKUP, 11 SUSP,
//               10 RESET, 9 SOF, 8 ESOF (rc_w0), 4 DIR (r), 3:0 EP_ID (r)
//   0x48 FNR    r: 15 RXDP, 14 RXDM, 13 LCK, 12:11 LSOF, 10:0 FN
//   0x4C DADDR  reset 0: 7 EF, 6:0 ADD
//   0x50 BTABLE reset 0: 15:3 BTABLE
// Packet memory: 0x40006000..0x400063FF, 16 bits per 32-bit word.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

namespace sim {

// What a device answers a token with; None is no answer (a time-out).
enum class UsbHandshake : uint8_t { Ack, Nak, Stall, None };
const char* to_string(UsbHandshake h);

namespace usb_bits {
// EPnR
constexpr uint16_t kCtrRx = 1u << 15;
constexpr uint16_t kDtogRx = 1u << 14;
constexpr uint16_t kStatRx = 3u << 12;
constexpr uint16_t kSetup = 1u << 11;
constexpr uint16_t kEpType = 3u << 9;
constexpr uint16_t kEpKind = 1u << 8;
constexpr uint16_t kCtrTx = 1u << 7;
constexpr uint16_t kDtogTx = 1u << 6;
constexpr uint16_t kStatTx = 3u << 4;
constexpr uint16_t kEa = 0xF;
// STAT_RX / STAT_TX values (in the field's low position).
constexpr uint16_t kDisabled = 0, kStall = 1, kNak = 2, kValid = 3;
// EP_TYPE values.
constexpr uint16_t kBulk = 0, kControl = 1, kIso = 2, kInterrupt = 3;
// CNTR
constexpr uint16_t kCtrm = 1u << 15, kPmaovrm = 1u << 14, kErrm = 1u << 13, kWkupm = 1u << 12,
                   kSuspm = 1u << 11, kResetm = 1u << 10, kSofm = 1u << 9, kEsofm = 1u << 8,
                   kResume = 1u << 4, kFsusp = 1u << 3, kLpMode = 1u << 2, kPdwn = 1u << 1,
                   kFres = 1u << 0;
// ISTR (the flags sit at the same positions as their masks in CNTR)
constexpr uint16_t kCtr = 1u << 15, kPmaovr = 1u << 14, kErr = 1u << 13, kWkup = 1u << 12,
                   kSusp = 1u << 11, kReset = 1u << 10, kSof = 1u << 9, kEsof = 1u << 8,
                   kDir = 1u << 4;
// FNR
constexpr uint16_t kRxdp = 1u << 15, kRxdm = 1u << 14, kLck = 1u << 13;
// DADDR
constexpr uint16_t kEf = 1u << 7;
} // namespace usb_bits

class Usb : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr unsigned kEndpoints = 8;
    static constexpr unsigned kPmaBytes = 512;

    Usb(VirtualClock& clock, Diagnostics* diag);

    const char* name() const override { return "USB"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    bool stable_read(uint32_t offset) const override { return offset < 0x54; }
    void reset() override;
    // "USB_LP_CAN_RX0", "USB_HP_CAN_TX".
    Line* irq_line(std::string_view role) override;
    // The packet memory's window (the chip's "USB/CAN SRAM" row).
    Peripheral& pma() { return pma_; }
    // To EXTI line 18 (USBWakeUp).
    Line& wakeup_output() { return wakeup_; }

    // --- The bus, as the host drives it ---
    // Whether the device's end is powered and out of reset (PDWN and FRES
    // clear): otherwise it neither sees nor answers anything.
    bool transceiver_on() const;
    // The host put the bus into reset (SE0) or let it go again.
    void bus_reset(bool active);
    // A start-of-frame packet with its 11-bit frame number.
    void bus_sof(uint16_t frame);
    // The host stopped sending SOFs (it suspends the bus) / resumes it.
    void bus_suspend();
    void bus_resume();
    // Whether the cable is plugged with the pull-up on (RXDP/RXDM idle J).
    void set_attached(bool attached);
    UsbHandshake setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data);
    UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data);
    struct InPacket {
        UsbHandshake handshake = UsbHandshake::None;
        bool data1 = false;
        std::vector<uint8_t> data;
    };
    // A data packet the host receives is always acknowledged by it.
    InPacket in(uint8_t address, uint8_t endpoint);
    // USBCLK (RCC: the PLL through USBPRE); the device works only at 48 MHz.
    // Unset: taken to be 48 MHz.
    std::function<uint32_t()> clock_hz;
    // CNTR.RESUME was set while the bus is suspended: the device signals a
    // remote wake-up.
    std::function<void()> on_remote_wakeup;

    // Everything the model holds, plain data. Pending events are re-derived
    // from it (suspend detection: idle_since and esof_count).
    struct State {
        std::array<uint16_t, kEndpoints> epr{};
        uint16_t cntr = usb_bits::kFres | usb_bits::kPdwn;
        uint16_t istr = 0; // the write-0-to-clear flags only; CTR/DIR/EP_ID derived
        uint16_t fn = 0;   // FNR.FN
        uint8_t lsof = 0;
        bool lck = false;
        uint8_t sofs_in_row = 0;
        uint16_t daddr = 0;
        uint16_t btable = 0;
        bool attached = false;
        bool in_reset = false;  // the host holds SE0
        bool suspended = false; // no SOFs from the host
        Picoseconds idle_since = 0;
        uint8_t esof_count = 0; // ESOFs flagged since idle_since
        std::array<uint8_t, kPmaBytes> pma{};
    };
    const State& state() const { return s_; }
    // Takes a whole state (a board snapshot) and re-derives from it what is
    // pending (the suspend detection's events) and the lines.
    void set_state(const State& s);
    // Reads the packet memory as the peripheral does (PMA byte offsets).
    uint16_t pma_halfword(uint32_t pma_offset) const;

private:
    class PmaWindow : public Peripheral {
    public:
        explicit PmaWindow(Usb& usb) : usb_(usb) {}
        bool snapshot_supported() const override { return true; }
        void save(SnapshotWriter&) const override {}
        void restore(SnapshotReader&) override {}
        const char* name() const override { return "USB packet memory"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;
        bool stable_read(uint32_t) const override { return true; }

    private:
        Usb& usb_;
    };

    uint16_t istr_value() const;
    void write_epr(unsigned n, uint16_t value);
    void update();
    int endpoint_for(uint8_t address, uint8_t endpoint, const char* token);
    bool unmodelled_type(unsigned n, const char* token);
    // The receive buffer of descriptor slot 1 (ADDRn_RX/COUNTn_RX) or 0
    // (ADDRn_TX/COUNTn_TX, a double-buffered OUT endpoint's buffer 0).
    uint32_t rx_buffer_size(unsigned n, unsigned slot) const;
    void set_pma_halfword(uint32_t pma_offset, uint16_t v);
    void reset_endpoints();
    void schedule_idle_check();
    void wake_up();

    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    PmaWindow pma_{*this};
    Line lp_, hp_, wakeup_;
    void idle_check();
    VirtualClock::EventId idle_event_ = 0;
    bool clock_told_ = false;
};

} // namespace sim
