// Universal synchronous/asynchronous receiver-transmitter (USART1..3, UART4,
// UART5) of the STM32F10x in asynchronous mode, after RM0008 (chapter
// "Universal synchronous asynchronous receiver transmitter (USART)"). One
// model, one instance per port; UART4 and UART5 lack the synchronous,
// smartcard and hardware flow-control features (their bits are reserved).
//
// What is modelled
//   - Baud rate from BRR and the bus clock (PCLK2 for USART1, PCLK1 for the
//     others, asked through bus_hz when a frame starts, so a clock change
//     applies from the next frame on): baud = f_bus / BRR, where BRR is
//     USARTDIV in 12.4 fixed point (mantissa 15:4, fraction 3:0). BRR 0x271
//     at 72 MHz is 115200 baud, BRR 0xEA6 at 36 MHz 9600 baud. A frame is
//     1 start bit, 8 or 9 data bits (CR1.M; with CR1.PCE the last of them is
//     the parity bit, even for PS = 0, odd for PS = 1) and 0.5, 1, 1.5 or 2
//     stop bits (CR2.STOP). Frame ends are events; bits are events only
//     while someone watches the TX line (below).
//   - Transmitter (CR1.UE and CR1.TE): a write to DR fills the transmit data
//     register (TXE = 0); when the shift register is empty the data moves on
//     at once (TXE = 1 again) and the frame starts. The frame's end is
//     reported to on_frame with its data bits as they went out (the parity
//     bit in the most significant position). TC is set at the end of a frame
//     when no further data waits in DR. Enabling the transmitter (TE, or UE
//     with TE already set) first sends an idle frame (a frame time of high
//     line) before the first data; so does a 0-1 pulse on TE. CR1.SBK sends a
//     break (a frame of low bits, start and stop positions included, then one
//     stop bit) after the frame in progress, reported to on_break; SBK
//     clears when it is done. Clearing TE or UE lets the frame in progress
//     finish; nothing new starts until both are set again.
//   - Receiver (CR1.UE and CR1.RE): frames come from receive(), queued in the
//     order given. They wait while UE or RE is 0; otherwise they arrive back
//     to back, one frame time each at the receiver's format and baud rate (the
//     sender is taken to use the same). A completed frame goes to DR and sets
//     RXNE; with a parity error PE, with a framing error FE, with noise NE, at
//     the same time as RXNE. A frame that completes while RXNE is still set
//     is lost and sets ORE (DR keeps the earlier data). IDLE is set when the
//     line has been idle for a frame time after a received frame; it is not
//     set again before another frame is received. Clearing RE or UE stops
//     the reception: a frame in progress goes back to the head of the queue.
//   - Flag clearing (RM0008): PE, FE, NE, ORE and IDLE by a read of SR
//     followed by a read of DR (only the flags the SR read saw are cleared:
//     one that came up between the two reads was not seen by the software and
//     stays); RXNE by a read of DR or by writing 0; TC by a read of SR (that
//     saw TC) followed by a write to DR, or by writing 0. TXE clears only by a
//     write to DR.
//   - One interrupt line, irq_line(""): TXE&TXEIE | TC&TCIE | RXNE&RXNEIE |
//     ORE&RXNEIE | IDLE&IDLEIE | PE&PEIE | LBD&LBDIE | CTS&CTSIE, and
//     (FE|NE|ORE)&EIE when DMA reception is on (CR3.DMAR; RM0008 gives EIE for
//     multibuffer communication only).
//   - DMA requests: dma_line("TX") high while TXE and CR3.DMAT, dma_line("RX")
//     while RXNE and CR3.DMAR. The DMA controller takes one transfer per
//     rising edge; a DR write that moves straight on to the shift register
//     lowers the TX request and raises it again, so the next transfer
//     follows at once, as on the chip. UART5 has no DMA channel (its request
//     lines go nowhere; setting DMAT or DMAR is reported).
//   - The TX pin: while UE and TE are set the transmitter drives its pin
//     (on_tx_pin(true)). The line is high while idle (the idle frame on
//     enabling included) and carries each data frame bit by bit: the start
//     bit low, the data bits LSB first (the parity bit last), the stop bits
//     high; a break is low up to its stop bit. The bit period is the
//     frame's: BRR and the bus clock at the frame's start. Edge k (at half
//     bit 2k from the frame's start) falls at start + (2k x BRR x 1e12 + f)
//     / (2f) ps for a bus clock of f Hz, the frame time's own arithmetic:
//     each edge is its exact time rounded to the nearest picosecond (halves
//     up), computed from the start so that rounding never accumulates, and
//     the last stop bit ends exactly when on_frame reports the frame.
//     Nothing is scheduled per bit unless the board asks: tx_line_high(t)
//     gives the level at any time (a read of the pin), and only for a
//     frame whose edges are wanted (on_tx_frame_start, want_tx_edges) does
//     each change of level become an event, reported to on_tx_line at its
//     exact time.
//
// What is not modelled (stored; reported as unimplemented when enabled)
//   Synchronous mode (CR2.CLKEN; CPOL, CPHA, LBCL stored), smartcard mode
//   (CR3.SCEN; NACK and GTPR stored), IrDA (CR3.IREN; IRLP stored), LIN
//   (CR2.LINEN; LBDL and LBDIE stored, LBD never set), hardware flow control
//   (CR3.RTSE, CTSE; CTSIE stored, CTS never set), half-duplex (CR3.HDSEL),
//   mute mode and wake-up (CR1.RWU; WAKE and ADD stored). Noise is never
//   produced on its own: only a frame given with `noise` sets NE. Receiver
//   sampling (the 16x oversampling, where in the stop bit RXNE rises) is not
//   modelled: a frame is complete at the end of its stop bits.
//
// Readings of ambiguous points
//   - BRR below 16 (USARTDIV < 1) is a guest error; the frame is timed with
//     the value as given. BRR 0 (or a bus clock of 0) gives no baud clock: a
//     guest error, and nothing is sent or received until it is set.
//   - 0.5 and 1.5 stop bits are meant for smartcard mode; they are timed as
//     programmed. UART4 and UART5 do not have them (guest error, timed as
//     programmed).
//   - On UART4 and UART5 the reserved bits (CR2 11:8, CR3 10:8 and 5:4, GTPR)
//     read 0; setting them is a guest error.
//   - reset() (RCC reset, system reset) abandons the frame being sent; bytes
//     still queued for the receiver belong to the sender outside and stay
//     queued (a frame being received goes back to the head of the queue).
//
// Access size: 16- and 32-bit accesses; an 8-bit write is widened by the APB
// bridge (the byte repeated over the word), as the DMA's byte writes to DR
// are. Side effects belong to the register whatever lane is accessed.
//
// Register map (offsets from the base; 16 bits used of each word)
//   0x00 SR   reset 0x00C0: 0 PE r, 1 FE r, 2 NE r, 3 ORE r, 4 IDLE r,
//             5 RXNE rc_w0, 6 TC rc_w0, 7 TXE r, 8 LBD rc_w0, 9 CTS rc_w0
//   0x04 DR   8:0: write = transmit data register, read = receive data
//             register
//   0x08 BRR  reset 0: 15:4 DIV_Mantissa, 3:0 DIV_Fraction
//   0x0C CR1  reset 0: 0 SBK, 1 RWU, 2 RE, 3 TE, 4 IDLEIE, 5 RXNEIE, 6 TCIE,
//             7 TXEIE, 8 PEIE, 9 PS, 10 PCE, 11 WAKE, 12 M, 13 UE
//   0x10 CR2  reset 0: 3:0 ADD, 5 LBDL, 6 LBDIE, 8 LBCL, 9 CPHA, 10 CPOL,
//             11 CLKEN, 13:12 STOP (00 1, 01 0.5, 10 2, 11 1.5 stop bits),
//             14 LINEN
//   0x14 CR3  reset 0: 0 EIE, 1 IREN, 2 IRLP, 3 HDSEL, 4 NACK, 5 SCEN,
//             6 DMAR, 7 DMAT, 8 RTSE, 9 CTSE, 10 CTSIE
//   0x18 GTPR reset 0: 7:0 PSC, 15:8 GT
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace sim {

namespace usart_bits {
// SR
constexpr uint16_t kPe = 1u << 0;
constexpr uint16_t kFe = 1u << 1;
constexpr uint16_t kNe = 1u << 2;
constexpr uint16_t kOre = 1u << 3;
constexpr uint16_t kIdle = 1u << 4;
constexpr uint16_t kRxne = 1u << 5;
constexpr uint16_t kTc = 1u << 6;
constexpr uint16_t kTxe = 1u << 7;
constexpr uint16_t kLbd = 1u << 8;
constexpr uint16_t kCts = 1u << 9;
// CR1
constexpr uint16_t kSbk = 1u << 0;
constexpr uint16_t kRwu = 1u << 1;
constexpr uint16_t kRe = 1u << 2;
constexpr uint16_t kTe = 1u << 3;
constexpr uint16_t kIdleie = 1u << 4;
constexpr uint16_t kRxneie = 1u << 5;
constexpr uint16_t kTcie = 1u << 6;
constexpr uint16_t kTxeie = 1u << 7;
constexpr uint16_t kPeie = 1u << 8;
constexpr uint16_t kPs = 1u << 9;
constexpr uint16_t kPce = 1u << 10;
constexpr uint16_t kWake = 1u << 11;
constexpr uint16_t kM = 1u << 12;
constexpr uint16_t kUe = 1u << 13;
// CR2
constexpr uint16_t kLbdie = 1u << 6;
constexpr uint16_t kClken = 1u << 11;
constexpr uint16_t kStopShift = 12;
constexpr uint16_t kLinen = 1u << 14;
// CR3
constexpr uint16_t kEie = 1u << 0;
constexpr uint16_t kIren = 1u << 1;
constexpr uint16_t kHdsel = 1u << 3;
constexpr uint16_t kScen = 1u << 5;
constexpr uint16_t kDmar = 1u << 6;
constexpr uint16_t kDmat = 1u << 7;
constexpr uint16_t kRtse = 1u << 8;
constexpr uint16_t kCtse = 1u << 9;
constexpr uint16_t kCtsie = 1u << 10;
} // namespace usart_bits

class Usart : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    // A full USART (USART1..3) or a UART without clock output, smartcard
    // and flow control (UART4, UART5). `has_dma`: a DMA channel serves it.
    enum class Kind { Usart, Uart };
    Usart(std::string name, Kind kind, bool has_dma, VirtualClock& clock, Diagnostics* diag);
    ~Usart() override;
    Usart(const Usart&) = delete;
    Usart& operator=(const Usart&) = delete;

    const char* name() const override { return name_.c_str(); }
    // SR and the configuration registers change only through bus writes and
    // frame events; SR's read only arms a flag-clearing sequence (peek
    // leaves it). DR is not: reading it takes the received byte.
    bool stable_read(uint32_t offset) const override { return (offset & ~3u) != 0x04; }
    uint32_t peek(uint32_t offset, unsigned size) override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* irq_line(std::string_view role) override;
    Line* dma_line(std::string_view role) override;

    // Hooks set by the board.
    std::function<uint32_t()> bus_hz; // PCLK1 or PCLK2 now
    // A frame finished on TX (time of the end of its stop bits; the data bits
    // as sent, parity included).
    std::function<void(Picoseconds, uint16_t)> on_frame;
    std::function<void(Picoseconds)> on_break;
    // The transmitter starts (true) or stops (false) driving its TX pin.
    std::function<void(bool)> on_tx_pin;
    // The TX line (see "The TX pin" above). A data frame or a break starts
    // at `start`: true if its edges are wanted. on_tx_line then reports the
    // start bit at once and every later change of level at its exact time.
    std::function<bool(Picoseconds start)> on_tx_frame_start;
    std::function<void(Picoseconds at, bool high)> on_tx_line;
    // Someone now wants (or no longer wants) the edges of the frame on the
    // line: the next one after now is scheduled, or the pending one dropped.
    void want_tx_edges(bool on);
    // The level of the TX line at `t` (high while no frame is on it), for
    // a read of the pin; `t` not before the start of the current frame.
    bool tx_line_high(Picoseconds t) const;
    // A data frame or a break is on the TX line.
    bool tx_line_busy() const { return s_.tx_busy; }
    // A byte is still to leave: one in the shift register, or one in the
    // data register waiting for it (with the transmitter on).
    bool tx_pending() const {
        return s_.shifting || (s_.tx_enabled && !(s_.sr & usart_bits::kTxe));
    }

    // A frame from the device on the other end of the RX line. `data` is the
    // value of the data bits in the receiver's format (7, 8 or 9 bits; the
    // parity bit is added by the sender, wrong with `parity_error`).
    struct RxFrame {
        uint16_t data = 0;
        bool parity_error = false;
        bool framing_error = false;
        bool noise = false;
    };
    void receive(uint16_t data) { receive(RxFrame{data}); }
    void receive(const RxFrame& frame);
    size_t rx_queued() const { return rx_queue_.size(); }

    // The current frame format and baud rate: length of one frame, 0 while
    // there is no baud clock (BRR 0).
    Picoseconds frame_time() const;
    bool tx_pin_driven() const { return tx_pin_; }

    struct State {
        uint16_t sr = usart_bits::kTxe | usart_bits::kTc;
        uint16_t rdr = 0;
        uint16_t tdr = 0;
        uint16_t brr = 0;
        uint16_t cr1 = 0;
        uint16_t cr2 = 0;
        uint16_t cr3 = 0;
        uint16_t gtpr = 0;
        // Flags the last SR read saw, for the clearing sequences.
        uint16_t sr_seen = 0;
        // Transmitter.
        bool tx_enabled = false; // UE and TE as last seen
        bool preamble = false;   // an idle frame is due before the next data
        bool shifting = false;   // a frame (data, idle or break) is on the line
        bool shifting_data = false;
        bool shifting_break = false;
        uint16_t shift = 0;
        // The data frame or break on the TX line, for its level at any time.
        bool tx_busy = false;
        Picoseconds tx_start = 0;
        uint32_t tx_hz = 0; // the bus clock at the frame's start
        uint16_t tx_brr = 0;
        uint8_t tx_data_bits = 8;
        // Receiver.
        bool receiving = false;
        bool idle_armed = false; // a frame came in since IDLE was last set
    };
    const State& state() const { return s_; }

private:
    uint16_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint16_t value);
    void write_cr1(uint16_t value);
    void write_cr2(uint16_t value);
    void write_cr3(uint16_t value);
    uint16_t read_dr();
    void write_dr(uint16_t value);

    // Frame length from the current format, 0 without a baud clock (and a
    // guest error).
    Picoseconds frame_ps(bool for_break, uint32_t hz);
    uint32_t bus_now() const { return bus_hz ? bus_hz() : 0; }
    int data_bits() const;
    // The TX line during the current frame, slot by slot: 0 the start bit,
    // 1..n the data bits, then the stop bits (a break: low up to the stop
    // bit in slot n + 2).
    int tx_last_slot() const;
    bool tx_slot_high(int slot) const;
    Picoseconds tx_slot_time(int slot) const;
    void tx_line_start(Picoseconds start);
    void tx_schedule_edge(int after_slot, Picoseconds after);
    void tx_edge();
    uint16_t with_parity(uint16_t data) const;
    void tx_start_next();
    void tx_frame_done();
    void rx_start_next();
    void rx_frame_done();
    void rx_abort();
    void idle_detected();
    void enables_changed();
    void cancel_events();
    void update();

    std::string name_;
    Kind kind_;
    bool has_dma_;
    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    std::deque<RxFrame> rx_queue_;
    Line irq_;
    Line tx_dma_;
    Line rx_dma_;
    bool tx_pin_ = false;
    VirtualClock::EventId tx_event_ = 0;
    VirtualClock::EventId rx_event_ = 0;
    VirtualClock::EventId idle_event_ = 0;
    VirtualClock::EventId tx_edge_event_ = 0;
    int tx_edge_slot_ = 0; // the slot whose edge tx_edge_event_ is
};

} // namespace sim
