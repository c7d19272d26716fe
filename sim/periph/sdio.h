// SD/SDIO/MMC card host interface (SDIO) of the STM32F10x high-density line,
// after RM0008 (chapter "Secure digital input/output interface (SDIO)"), with
// an SD memory card on the bus (sim/devices/sd_bus.h).
//
// What is modelled
//   - Clock and power: SDIO_CK = SDIOCLK / (CLKDIV + 2), or SDIOCLK itself
//     with BYPASS; SDIOCLK is HCLK. The card is clocked while POWER.PWRCTRL
//     is 11 (on) and CLKCR.CLKEN is 1; a command written while it is not
//     waits (CMDACT set) until it is, and that is reported.
//   - The command path (CPSM): writing CMD with CPSMEN starts the command;
//     CMDACT is set while it runs. The command takes 48 SDIO_CK cycles, then
//     the card gets it. WAITRESP 00/10 (no response): CMDSENT. 01 (short) /
//     11 (long): the response comes after N_CR = 2 cycles and takes 48 / 136
//     cycles; then RESPCMD and RESP1..4 are loaded (a short response in
//     RESP1, a long one in RESP1..4, bits 127..1 with bit 0 as 0) and
//     CMDREND is set, or CCRCFAIL if the CRC is not right: always for R3
//     (its CRC field is all ones, as on the chip), and when the card's
//     response is not of the expected length. No response within 64 cycles
//     of the command's end: CTIMEOUT.
//   - The data path (DPSM): DTEN starts a transfer of DLEN bytes in blocks of
//     2^DBLOCKSIZE bytes, DCOUNT counting down the bytes on the bus and
//     FIFOCNT the words the CPU or the DMA still has to move. On the bus a
//     block is a start bit, the data (one bit per cycle per DAT line:
//     CLKCR.WIDBUS 1 or 4 lines; 8 lines is MMC only and reported), the CRC16
//     (16 cycles) and the end bit; a word moves between the FIFO and the bus
//     every 32 / width cycles.
//       Receive (DTDIR = 1): Wait_R waits for the card's block at most DTIMER
//       cycles (DTIMEOUT); a word arriving at a full FIFO is RXOVERR (with
//       HWFC_EN the clock stops instead until there is room); a block that
//       does not match (bus width, length) is DCRCFAIL; DBCKEND after each
//       good block, DATAEND once DCOUNT is 0. The card starts a block when it
//       is ready and the DPSM waits for one (a card that answers before the
//       DPSM is enabled holds its block back: reading it as the data being
//       lost would punish the common order command-then-DTEN, which works on
//       the chip because the card's access time is long).
//       Send (DTDIR = 0): Wait_S waits for data in the FIFO, then a block
//       goes out; an empty FIFO in the middle of a block is TXUNDERR (with
//       HWFC_EN the clock stops instead). After each block the card answers
//       a CRC status (negative: DCRCFAIL; none, because the card was not
//       receiving: DTIMEOUT after DTIMER cycles) and then holds DAT0 low
//       while it programs; the DPSM waits that busy out (longer than DTIMER:
//       DTIMEOUT) before DBCKEND, the next block, or DATAEND.
//     Any error ends the transfer (the DPSM goes idle). DTMODE = 1 (stream),
//     and the SDIO-card bits (RWSTART, RWSTOP, RWMOD, SDIOEN) are reported as
//     unimplemented; a stream transfer does not start.
//   - The FIFO: 32 words at 0x80..0xFC (every offset there is the FIFO).
//     Its direction is that of the last transfer started (a new transfer in
//     the other direction empties it); the flags follow it: TXFIFOHE (at
//     least 8 words free), TXFIFOF, TXFIFOE, TXDAVL, or RXFIFOHF (at least 8
//     words), RXFIFOF, RXFIFOE, RXDAVL. TXACT / RXACT while a transfer of that
//     direction runs. Reading an empty FIFO (0) or writing a full one
//     (dropped) is a guest error.
//   - DMA (dma_line("SDIO"), DMA2 channel 4 on this chip): with DMAEN one
//     request per word, while the receive FIFO holds a word, or while a
//     running send transfer has room in the FIFO and FIFOCNT words to come.
//     The DMA's transfer releases the request and the next word raises it
//     again (RM0008's single requests; the DMA controller's own burst-less
//     transfers on this line).
//   - The interrupt (irq_line("")): any STA bit whose MASK bit is set. ICR
//     clears the static flags (bits 0..10, 22, 23).
//
// What is not modelled: SDIO (I/O) cards and their interrupt and read wait,
// CE-ATA, MMC stream transfers, the suspend/resume bits of CMD (WAITINT,
// WAITPEND, SDIOSuspend, ENCMDcompl, nIEN, ATACMD are reported when set),
// PWRSAV and NEGEDGE (no effect on timing here), the CPU's wait for the
// three SDIOCLK + two PCLK2 periods between register writes, command CRC
// errors on the card's side.
//
// Register map (offsets from 0x40018000; word accesses)
//   0x00 POWER   reset 0: 1:0 PWRCTRL (00 off, 11 on)
//   0x04 CLKCR   reset 0: 7:0 CLKDIV, 8 CLKEN, 9 PWRSAV, 10 BYPASS, 12:11
//                WIDBUS, 13 NEGEDGE, 14 HWFC_EN
//   0x08 ARG     reset 0
//   0x0C CMD     reset 0: 5:0 CMDINDEX, 7:6 WAITRESP, 8 WAITINT, 9 WAITPEND,
//                10 CPSMEN, 11 SDIOSuspend, 12 ENCMDcompl, 13 nIEN, 14 ATACMD
//   0x10 RESPCMD r: 5:0;  0x14..0x20 RESP1..RESP4 r
//   0x24 DTIMER  reset 0 (SDIO_CK cycles)
//   0x28 DLEN    reset 0: 24:0
//   0x2C DCTRL   reset 0: 0 DTEN, 1 DTDIR, 2 DTMODE, 3 DMAEN, 7:4 DBLOCKSIZE,
//                8 RWSTART, 9 RWSTOP, 10 RWMOD, 11 SDIOEN
//   0x30 DCOUNT  r: 24:0
//   0x34 STA     r: 0 CCRCFAIL, 1 DCRCFAIL, 2 CTIMEOUT, 3 DTIMEOUT, 4 TXUNDERR,
//                5 RXOVERR, 6 CMDREND, 7 CMDSENT, 8 DATAEND, 9 STBITERR,
//                10 DBCKEND, 11 CMDACT, 12 TXACT, 13 RXACT, 14 TXFIFOHE,
//                15 RXFIFOHF, 16 TXFIFOF, 17 RXFIFOF, 18 TXFIFOE, 19 RXFIFOE,
//                20 TXDAVL, 21 RXDAVL, 22 SDIOIT, 23 CEATAEND
//   0x38 ICR     w: the static STA bits to clear; reads 0
//   0x3C MASK    reset 0: interrupt enables, STA's bit positions
//   0x48 FIFOCNT r: 23:0
//   0x80..0xFC FIFO
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/devices/sd_bus.h"

#include <array>
#include <cstdint>

namespace sim {

namespace sdio_bits {
constexpr uint32_t kCcrcfail = 1u << 0;
constexpr uint32_t kDcrcfail = 1u << 1;
constexpr uint32_t kCtimeout = 1u << 2;
constexpr uint32_t kDtimeout = 1u << 3;
constexpr uint32_t kTxunderr = 1u << 4;
constexpr uint32_t kRxoverr = 1u << 5;
constexpr uint32_t kCmdrend = 1u << 6;
constexpr uint32_t kCmdsent = 1u << 7;
constexpr uint32_t kDataend = 1u << 8;
constexpr uint32_t kStbiterr = 1u << 9;
constexpr uint32_t kDbckend = 1u << 10;
constexpr uint32_t kCmdact = 1u << 11;
constexpr uint32_t kTxact = 1u << 12;
constexpr uint32_t kRxact = 1u << 13;
constexpr uint32_t kTxfifohe = 1u << 14;
constexpr uint32_t kRxfifohf = 1u << 15;
constexpr uint32_t kTxfifof = 1u << 16;
constexpr uint32_t kRxfifof = 1u << 17;
constexpr uint32_t kTxfifoe = 1u << 18;
constexpr uint32_t kRxfifoe = 1u << 19;
constexpr uint32_t kTxdavl = 1u << 20;
constexpr uint32_t kRxdavl = 1u << 21;
constexpr uint32_t kStatic = 0x00C007FF; // the bits ICR clears
} // namespace sdio_bits

class Sdio : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr unsigned kFifoWords = 32;
    static constexpr unsigned kMaxBlock = 16384;

    Sdio(VirtualClock& clock, Diagnostics* diag);
    ~Sdio() override;
    Sdio(const Sdio&) = delete;
    Sdio& operator=(const Sdio&) = delete;

    const char* name() const override { return "SDIO"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    bool stable_read(uint32_t offset) const override { return offset < 0x80; }
    void reset() override;
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }
    Line* dma_line(std::string_view role) override { return role == "SDIO" ? &dma_ : nullptr; }

    // The card in the socket (nullptr: none). A card taken out in the
    // middle of a command or a transfer leaves it to time out.
    void attach(SdCardBus* card);

    // SDIO_CK in Hz (0 while the card gets no clock).
    uint32_t card_clock_hz() const;

    enum class Cpsm : uint8_t { Idle, Pend, Send, Wait };
    enum class Dpsm : uint8_t { Idle, WaitS, Send, SendEnd, Busy, WaitR, Receive, ReceiveEnd };
    enum class FifoDir : uint8_t { None, Tx, Rx };
    struct State {
        uint32_t power = 0, clkcr = 0, arg = 0, cmd = 0, respcmd = 0;
        uint32_t resp[4] = {0, 0, 0, 0};
        uint32_t dtimer = 0, dlen = 0, dctrl = 0, dcount = 0, sta = 0, mask = 0, fifocnt = 0;
        std::array<uint32_t, kFifoWords> fifo{};
        uint8_t fifo_head = 0, fifo_count = 0;
        FifoDir fifo_dir = FifoDir::None;
        Cpsm cpsm = Cpsm::Idle;
        bool warned_clock = false;
        Picoseconds cmd_due = 0; // the CPSM's next step (0: none)
        SdResponse response;
        uint8_t response_flag = 0; // what the CPSM sets at cmd_due in Wait
        Dpsm dpsm = Dpsm::Idle;
        Picoseconds data_due = 0; // the DPSM's next step (0: none)
        Picoseconds deadline = 0; // DTIMER runs out
        Picoseconds block_start = 0;
        uint8_t width = 1;
        bool block_ok = true;
        uint32_t block_size = 0, block_bytes = 0, block_pos = 0;
        Picoseconds busy_until = 0;
        std::array<uint8_t, kMaxBlock> block{};
    };
    const State& state() const { return s_; }
    // Puts the model in `state` (a snapshot), its events re-derived from it.
    void restore(const State& state);

private:
    uint32_t status() const;
    void update();
    void reschedule();
    Picoseconds now() const { return clock_.event_now(); }
    Picoseconds cycles(uint64_t n) const;
    bool card_clocked() const;
    void start_command();
    void command_step();
    void start_data();
    void data_step();
    void poke_data();
    void end_data(uint32_t flag);
    void block_done();
    uint32_t fifo_pop();
    void fifo_push(uint32_t word);
    unsigned word_bytes() const;

    VirtualClock& clock_;
    Diagnostics* diag_;
    SdCardBus* card_ = nullptr;
    State s_;
    Line irq_, dma_;
    void command_due();
    void data_due();
    VirtualClock::EventId cmd_event_ = 0, data_event_ = 0;
    Picoseconds cmd_at_ = 0, data_at_ = 0;
};

} // namespace sim
