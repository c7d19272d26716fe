// DMA controllers (DMA1, seven channels; DMA2, five channels) of the
// STM32F10x, after RM0008 (chapter "Direct memory access controller (DMA)").
// One model, one instance per controller; the instances differ only in their
// name and number of channels.
//
// What is modelled
//   - Per channel: CCR (EN, TCIE, HTIE, TEIE, DIR, CIRC, PINC, MINC, PSIZE,
//     MSIZE, PL, MEM2MEM), CNDTR, CPAR, CMAR. CNDTR, CPAR and CMAR can be
//     written only while EN is 0; a write while the channel runs is a guest
//     error and is dropped. Enabling a channel (EN 0 -> 1) loads its internal
//     peripheral and memory address counters from CPAR and CMAR.
//   - Request inputs: request(channel, level) is the channel's request input,
//     the OR of the request lines of the peripherals wired to it (the board
//     does the OR). A rising edge while EN is set and CNDTR is not 0 makes
//     one transfer: a read from the source (the peripheral for DIR = 0,
//     memory for DIR = 1) and a write to the destination through the
//     MemoryPort, at the source and destination sizes. Per RM0008's width
//     table, a narrower source is zero-extended and a wider one truncated to
//     the destination's width. Addresses advance by their own size when PINC
//     / MINC are set, and are aligned to their size (RM0008: the low address
//     bits are ignored). CNDTR counts down; at half of the programmed count
//     HTIF is set, at 0 TCIF; in circular mode the count and the addresses
//     are reloaded, else the channel makes no more transfers (EN stays set,
//     as on the chip).
//   - One assertion of a request is one transfer: RM0008 has the peripheral
//     release its request when the DMA acknowledges the access, and assert it
//     again for its next datum, so the model consumes the request with the
//     transfer and only a new rising edge asks for the next one. A request
//     raised while the channel is disabled or has CNDTR 0 waits until it can
//     be served; a request withdrawn (falling) before it was served is gone.
//   - Re-entrancy: a transfer reads or writes a peripheral register, and the
//     peripheral may drop and raise its request line again from inside that
//     access (a USART's TXE falls when DR is written and rises when the byte
//     moves on to the shift register). The pending request is consumed before
//     the access, so a new edge seen during it is kept and served by the same
//     service loop after the transfer, never by a nested transfer.
//   - MEM2MEM: the channel runs on its own as soon as it is enabled, until
//     CNDTR reaches 0 (RM0008: circular mode is not available then).
//   - A transfer the bus refuses (MemoryPort returns false): TEIF set and EN
//     cleared (RM0008: the channel is disabled on a transfer error).
//   - ISR (read-only): GIF, TCIF, HTIF, TEIF per channel; GIF is set with any
//     of the others and cleared by CGIF. IFCR: write 1 to clear (CGIF clears
//     all four of the channel's flags).
//   - Priority: several pending requests are served in order of PL (very
//     high first), then of channel number (lower first).
//   - Interrupt lines by role "CH1".."CHn": (TCIF and TCIE) or (HTIF and
//     HTIE) or (TEIF and TEIE) of the channel. "CH4_5" is the OR of channels
//     4 and 5: high-density devices give DMA2's channels 4 and 5 one NVIC
//     input (DMA2_Channel4_5).
//
// Timing: a transfer takes no CPU time in this model and happens at the
// virtual time of the request (the request call). The bus master's cycles
// are not charged to anybody, and the CPU does not wait for the bus.
//
// What is not modelled: the controller's own clock (RCC_AHBENR.DMAxEN gates
// the register window through the board; a channel left enabled keeps
// serving requests after its clock is switched off).
//
// Reset: reset() (power-on, system reset; the AHB has no reset bits on this
// line) sets every register to 0.
//
// Register map (offsets from 0x40020000 for DMA1, 0x40020400 for DMA2;
// 32-bit registers)
//   0x00 ISR   r     bit 4(n-1)+0 GIFn, +1 TCIFn, +2 HTIFn, +3 TEIFn
//   0x04 IFCR  w     same positions: CGIFn, CTCIFn, CHTIFn, CTEIFn; reads 0
//   0x08 + 0x14(n-1), n = 1..7 (DMA1), 1..5 (DMA2):
//        +0x00 CCRn   reset 0: 0 EN, 1 TCIE, 2 HTIE, 3 TEIE, 4 DIR, 5 CIRC,
//                     6 PINC, 7 MINC, 9:8 PSIZE, 11:10 MSIZE, 13:12 PL,
//                     14 MEM2MEM
//        +0x04 CNDTRn reset 0: 15:0
//        +0x08 CPARn  reset 0
//        +0x0C CMARn  reset 0
//        +0x10        reserved
// ISR and IFCR bits of channels a controller does not have are reserved.
// RM0008 asks for word accesses; an 8- or 16-bit access is a guest error and
// is served on the addressed lanes. A PSIZE or MSIZE of 11 (reserved) is a
// guest error and treated as 32 bits.
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/memory_port.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

namespace dma_bits {
constexpr uint32_t kEn = 1u << 0;
constexpr uint32_t kTcie = 1u << 1;
constexpr uint32_t kHtie = 1u << 2;
constexpr uint32_t kTeie = 1u << 3;
constexpr uint32_t kDir = 1u << 4; // 1 = memory to peripheral
constexpr uint32_t kCirc = 1u << 5;
constexpr uint32_t kPinc = 1u << 6;
constexpr uint32_t kMinc = 1u << 7;
constexpr uint32_t kMem2Mem = 1u << 14;
constexpr uint32_t kCcrValid = 0x7FFF;
// ISR / IFCR, shifted by 4 * (channel - 1)
constexpr uint32_t kGif = 1u << 0;
constexpr uint32_t kTcif = 1u << 1;
constexpr uint32_t kHtif = 1u << 2;
constexpr uint32_t kTeif = 1u << 3;
} // namespace dma_bits

class Dma : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr int kMaxChannels = 7;

    // `name` as in the chip ("DMA1", "DMA2"), `channels` 1..7.
    Dma(MemoryPort& bus, Diagnostics* diag, std::string name = "DMA1", int channels = kMaxChannels);

    const char* name() const override { return name_.c_str(); }
    // Reads are pure; flags and counts change through transfers, which
    // requests start at events and bus writes.
    bool stable_read(uint32_t offset) const override { return offset < 0x90; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    Line* irq_line(std::string_view role) override;

    void reset() override;
    int channels() const { return channels_; }

    // The request input of `channel` (1..channels()).
    void request(int channel, bool level);

    bool irq(int channel) const;
    uint32_t cndtr(int channel) const;
    bool enabled(int channel) const;

    struct Channel {
        uint32_t ccr = 0;
        uint32_t cndtr = 0;
        uint32_t cpar = 0;
        uint32_t cmar = 0;
        // Internal: the counters the transfers run on.
        uint32_t reload = 0; // count programmed while disabled
        uint32_t paddr = 0;
        uint32_t maddr = 0;
        bool input = false;     // level of the request input
        bool requested = false; // a rising edge not yet served
    };
    struct State {
        uint32_t isr = 0;
        std::array<Channel, kMaxChannels> ch{};
    };
    const State& state() const { return s_; }

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_ccr(int n, uint32_t value);
    bool ready(int n) const;
    void service();
    void transfer(int n);
    void set_flags(int n, uint32_t flags);
    void update();
    void guest_error(const std::string& text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text);

    MemoryPort& bus_;
    Diagnostics* diag_;
    std::string name_;
    int channels_;
    State s_;
    std::array<Line, kMaxChannels> irq_lines_;
    Line irq_4_5_; // channels 4 and 5 on one NVIC input (DMA2)
    bool servicing_ = false;
};

} // namespace sim
