// The basic extended CAN controller (bxCAN, CAN1) of the STM32F103, after
// RM0008 (chapter "Controller area network (bxCAN)"), and the bus it sits on
// with the simulated peer (sim/devices/can_peer.h). The receive path
// (filters, match index, FIFOs) is in bxcan_receive.cpp.
//
// What is modelled
//   - Operating modes. After reset the controller sleeps (SLAK = 1). INRQ = 1
//     with SLEEP = 0 enters initialization (INAK = 1), SLEEP = 1 with
//     INRQ = 0 enters sleep (SLAK = 1; SLAKI with SLKIE); both or neither
//     set leave the mode as it is, except that neither set leaves
//     initialization or sleep for normal mode. Entering init or sleep waits
//     for the frame on the bus to end. Normal mode is reached once the node
//     has seen 11 consecutive recessive bits: 11 bit times after the
//     request, or after the end of the frame on the bus (EOF and
//     intermission give 10, the 11th comes after), INAK and SLAK staying
//     set until then. In sleep a start of frame on the bus sets WKUI, and
//     with AWUM clears SLEEP (the frame that woke it is not received).
//     MCR.RESET resets the controller to sleep. Mode requests and these
//     flags are what MSR shows; TXM and RXM are high while the node sends
//     or receives a frame, RX follows the bus (recessive while idle).
//   - Test modes (BTR.LBKM/SILM, written in init mode only). Loop back: the
//     node's frames go on the bus and come back to its own receiver,
//     acknowledgement errors are ignored, the bus's frames are not
//     received. Silent: frames are received but the node sends nothing (no
//     acknowledgement, no transmission: requests stay pending). Silent loop
//     back: the node's frames go only to its own receiver; the bus sees
//     nothing of them.
//   - Bit timing: t_q = (BRP + 1) / f_PCLK1, a bit is 1 + (TS1 + 1) +
//     (TS2 + 1) t_q (SJW is stored: there is no phase error to resynchronise
//     on). A frame lasts its bits with stuffing (can_bits_on_bus, from the
//     frame's content) and is followed by 3 bits of intermission; an error
//     frame after an acknowledgement error is the frame up to its ACK slot,
//     6 bits of error flag and 8 of delimiter, and an error-passive
//     transmitter suspends 8 more bits before it may send again.
//   - Transmit mailboxes 0..2 (TIxR/TDTxR/TDLxR/TDHxR), written while empty
//     (a write to a pending mailbox is refused and reported). TXRQ makes a
//     mailbox pending; the next frame sent is the pending mailbox of the
//     highest priority: the lowest identifier (arbitration order, the lowest
//     mailbox number among equals) or, with TXFP, the oldest request.
//     TSR: RQCP/TXOK/ALST/TERR per mailbox (rc_w1, a 1 written to RQCP
//     clears all four), ABRQ (a pending mailbox is emptied at once with
//     RQCP = 1 and TXOK = 0; one on the bus finishes its attempt and is not
//     retried), TME, CODE (the lowest empty mailbox, or the lowest-priority
//     one when none is empty), LOW (the lowest-priority pending mailbox when
//     more than one is pending). A failed attempt is retried when the bus is
//     free unless NART is set, which makes every request a single attempt
//     (RQCP set whatever its outcome). Arbitration against the peer follows
//     the identifier bits, SRR, IDE and RTR; a tie with the peer goes to the
//     node.
//   - Receive FIFOs 0 and 1 of three messages: FMP, FULL (rc_w1), FOVR
//     (rc_w1; a fourth message overwrites the last unless RFLM, which drops
//     it), RFOM releases the output mailbox (RIxR/RDTxR/RDLxR/RDHxR of the
//     oldest message; RDTxR.FMI the filter match index).
//   - Filters: 14 banks (FA1R, FM1R, FS1R, FFA1R written with FMR.FINIT = 1;
//     FiRx of a bank written with FINIT = 1 or the bank inactive), 32-bit
//     and dual 16-bit scale, identifier mask and list mode. Nothing is
//     received while FINIT = 1; a frame no active filter accepts is dropped.
//     Priority among matches (RM0008 "Filter priority rules"): 32-bit over
//     16-bit, then list over mask, then the lower filter number, read here
//     as the lower bank and the lower position in the bank. FMI counts the
//     filters of the FIFO's banks in bank order, active or not (one for a
//     32-bit mask bank, two for a 32-bit list or 16-bit mask bank, four for
//     a 16-bit list bank).
//   - Errors (ISO 11898-1 fault confinement): a frame nobody acknowledges
//     is an acknowledgement error (LEC 3, TEC + 8); a frame sent while the
//     board's CANTX pin carries nothing to the transceiver is a bit error
//     at its start of frame (LEC 5, TEC + 8). A success takes TEC (sending)
//     or REC (receiving) one down and clears LEC. EWGF at 96, EPVF above
//     127, bus-off above 255 (BOFF, the node stops sending). An
//     error-passive transmitter whose only fault is the missing
//     acknowledgement does not count it (ISO 11898-1), so a node alone on
//     the bus stays error passive at TEC 128 and never goes bus-off from it.
//     Bus-off recovery takes 128 sequences of 11 recessive bits, with ABOM
//     at once, without it after software has entered and left init mode;
//     TEC and REC are then 0. ERRI is set when a flag of ESR rises (or LEC
//     takes an error code) with its enable (EWGIE, EPVIE, BOFIE, LECIE).
//   - Time-triggered mode (TTCM): a 16-bit counter of bit times, counting
//     from the end of initialization, captured at each start of frame into
//     TDTxR.TIME and RDTxR.TIME; TGT puts it into data bytes 6 and 7 of an
//     8-byte frame. Without TTCM TIME reads 0.
//   - Interrupts: irq_line("USB_HP_CAN_TX") = TMEIE and any RQCP,
//     "USB_LP_CAN_RX0" = FIFO 0's FMPIE0 and FMP, FFIE0 and FULL, FOVIE0
//     and FOVR, "CAN_RX1" the same for FIFO 1, "CAN_SCE" = ERRIE and ERRI,
//     WKUIE and WKUI, SLKIE and SLAKI. The board ORs the first two with
//     USB's lines of the same NVIC inputs.
//   - The bus: every frame that ends without error on it (the node's own,
//     those of the peer) goes to on_bus_frame, at its end.
//   - Guest errors: writes to read-only bits and protected registers, BTR
//     outside init mode, unknown offsets.
//
// What is not modelled
//   - Errors other than those above (no stuff, form or CRC errors from a
//     noisy bus: the peer's frames are always valid), overload frames,
//     DBF (debug freeze, stored), the peer's frames during silent loop back
//     wait as if the bus were busy, a bus-off recovery does not count the
//     peer's frames against its recessive sequences.
//
// Register map (offsets; reset values)
//   0x000 MCR  0x00010002  0 INRQ, 1 SLEEP, 2 TXFP, 3 RFLM, 4 NART, 5 AWUM,
//                          6 ABOM, 7 TTCM, 15 RESET, 16 DBF
//   0x004 MSR  0x00000C02  0 INAK r, 1 SLAK r, 2 ERRI rc_w1, 3 WKUI rc_w1,
//                          4 SLAKI rc_w1, 8 TXM r, 9 RXM r, 10 SAMP r, 11 RX r
//   0x008 TSR  0x1C000000  per mailbox n at 8n: RQCP, TXOK, ALST, TERR
//                          (rc_w1), 7 ABRQ (rs); 25:24 CODE, 28:26 TME,
//                          31:29 LOW (r)
//   0x00C RF0R, 0x010 RF1R 0  1:0 FMP r, 3 FULL rc_w1, 4 FOVR rc_w1, 5 RFOM rs
//   0x014 IER  0           0 TMEIE, 1 FMPIE0, 2 FFIE0, 3 FOVIE0, 4 FMPIE1,
//                          5 FFIE1, 6 FOVIE1, 8 EWGIE, 9 EPVIE, 10 BOFIE,
//                          11 LECIE, 15 ERRIE, 16 WKUIE, 17 SLKIE
//   0x018 ESR  0           0 EWGF, 1 EPVF, 2 BOFF (r), 6:4 LEC (rw),
//                          23:16 TEC, 31:24 REC (r)
//   0x01C BTR  0x01230000  9:0 BRP, 19:16 TS1, 22:20 TS2, 25:24 SJW, 30 LBKM,
//                          31 SILM
//   0x180 + 0x10 n  TIxR (31:21 STID, 20:3 EXID, 2 IDE, 1 RTR, 0 TXRQ),
//                   TDTxR (3:0 DLC, 8 TGT, 31:16 TIME r), TDLxR, TDHxR
//   0x1B0 + 0x10 n  RIxR, RDTxR (3:0 DLC, 15:8 FMI, 31:16 TIME), RDLxR,
//                   RDHxR (read only)
//   0x200 FMR  0x2A1C0E01  0 FINIT (the other bits read their reset value)
//   0x204 FM1R, 0x20C FS1R, 0x214 FFA1R, 0x21C FA1R  0  13:0, a bit a bank
//   0x240 + 8 b  FbR1, FbR2 of banks 0..13 (undefined at reset: 0 here)
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/devices/can_frame.h"
#include "sim/devices/can_peer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

class Bxcan : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr int kBanks = 14;

    Bxcan(VirtualClock& clock, Diagnostics* diag);
    ~Bxcan() override;
    Bxcan(const Bxcan&) = delete;
    Bxcan& operator=(const Bxcan&) = delete;

    const char* name() const override { return "CAN"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    bool stable_read(uint32_t offset) const override;
    void reset() override;
    Line* irq_line(std::string_view role) override;

    // The other end of the bus (nullptr: the node is alone).
    void attach(CanPeer* peer);
    // The peer's queue changed: look at the bus again.
    void bus_changed() { reschedule(); }

    // Hooks set by the board.
    std::function<uint32_t()> pclk_hz;  // PCLK1; unset: 8 MHz
    std::function<bool()> tx_connected; // CANTX reaches the transceiver; unset: yes
    // Every frame that ends on the bus without error: its end time, the
    // frame, and whether the board's node sent it.
    std::function<void(Picoseconds, const CanFrame&, bool from_node)> on_bus_frame;

    // One bit at the current BTR and PCLK1.
    Picoseconds bit_time() const;
    Picoseconds bits_time(uint64_t bits) const;

    enum class Mode : uint8_t { Sleep, Init, Normal };
    enum class BusPhase : uint8_t { Idle, NodeFrame, PeerFrame, Intermission };
    enum class Outcome : uint8_t { Ok, AckError, BitError };
    struct TxMailbox {
        uint32_t tir = 0, tdtr = 0, tdlr = 0, tdhr = 0;
        uint32_t order = 0; // request number, for TXFP
    };
    struct RxMessage {
        uint32_t rir = 0, rdtr = 0, rdlr = 0, rdhr = 0;
    };
    struct RxFifo {
        std::array<RxMessage, 3> slot{};
        uint8_t head = 0;
        uint8_t count = 0;
        bool full = false;
        bool overrun = false;
    };
    struct State {
        uint32_t mcr = 0x00010002;
        uint32_t msr_flags = 0; // ERRI, WKUI, SLAKI
        uint32_t tsr_flags = 0; // RQCP/TXOK/ALST/TERR, ABRQ
        uint32_t ier = 0;
        uint32_t esr_lec = 0; // LEC in place
        uint16_t tec = 0;
        uint8_t rec = 0;
        uint32_t btr = 0x01230000;
        std::array<TxMailbox, 3> tx{};
        std::array<RxFifo, 2> rx{};
        uint32_t requests = 0; // TXRQs so far, for TXFP's order
        uint32_t fmr = 0x2A1C0E01;
        uint32_t fm1r = 0, fs1r = 0, ffa1r = 0, fa1r = 0;
        std::array<std::array<uint32_t, 2>, kBanks> fr{};

        Mode mode = Mode::Sleep;
        bool syncing = false;         // waiting for 11 recessive bits to enter normal mode
        Picoseconds sync_at = 0;      // when they will have passed
        bool pending_request = false; // INRQ/SLEEP waits for the frame on the bus
        bool bus_off = false;
        bool recovering = false; // bus-off: counting the 128 sequences
        Picoseconds recovered_at = 0;
        bool woken_frame = false;     // the frame on the bus woke the node: not received
        Picoseconds timer_origin = 0; // TTCM counter zero

        BusPhase phase = BusPhase::Idle;
        Picoseconds phase_end = 0;
        Picoseconds frame_start = 0;
        int8_t tx_box = -1; // mailbox on the bus
        Outcome outcome = Outcome::Ok;
        bool abort_after = false; // ABRQ while on the bus
        CanFrame frame{};         // the frame on the bus
        bool node_receives = false;
    };
    const State& state() const { return s_; }
    uint32_t msr() const;
    uint32_t tsr() const;
    uint32_t esr() const;

private:
    uint32_t read_reg(uint32_t offset);
    void write_mcr(uint32_t v);
    void write_tsr(uint32_t v);
    void write_mailbox(unsigned box, unsigned reg, uint32_t v);
    void write_filter(uint32_t offset, uint32_t v);
    void request_mode();
    void apply_mode_request();
    void enter_normal_after_sync(Picoseconds from);
    bool node_can_send() const;
    bool node_listens() const;
    int next_mailbox() const;
    static uint64_t arbitration_key(const CanFrame& f);
    CanFrame mailbox_frame(unsigned box) const;
    void advance();
    void start_frame(Picoseconds t);
    void end_frame(Picoseconds t);
    void end_node_frame(Picoseconds t);
    void complete_request(unsigned box, bool ok);
    void receive(const CanFrame& f, Picoseconds sof);
    void store(unsigned fifo, const CanFrame& f, unsigned fmi, Picoseconds sof);
    void count_error(bool passive_ack);
    void set_lec(uint32_t code);
    void error_flags_changed(uint32_t before);
    uint32_t error_flags() const;
    uint16_t timer_at(Picoseconds t) const;
    Picoseconds next_due() const;
    void reschedule();
    void update();
    void guest(const std::string& what);

    VirtualClock& clock_;
    Diagnostics* diag_;
    CanPeer* peer_ = nullptr;
    State s_;
    VirtualClock::EventId event_ = 0;
    Picoseconds event_at_ = 0;
    Line tx_irq_, rx0_irq_, rx1_irq_, sce_irq_;
};

} // namespace sim
