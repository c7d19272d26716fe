/*
 * Runs a DMA controller on the bus: request edges and CCR writes both end in service(), which
 * makes transfers one at a time until no channel is ready. Registers, working counters and waiting
 * requests live in s_. The interrupt lines are derived from it by update(), which has to follow a
 * change of a flag or an interrupt enable bit. Public calls number channels from 1, the inner
 * methods from 0. Transfers run inside the call that starts them, so memory, flags and interrupt
 * lines may have changed when it returns.
 */
#include "sim/periph/dma.h"
#include "sim/core/hex.h"

#include <cstdio>
#include <string>
#include <utility>

namespace sim {

using namespace dma_bits;

namespace {

uint32_t lane_mask(uint32_t offset, unsigned size) {
    if (size >= 4)
        return 0xFFFFFFFF;
    const uint32_t m = size == 2 ? 0xFFFFu : 0xFFu;
    return m << (8 * (offset & 3));
}

} // namespace

// The channel count is clamped because it later bounds the indexes into s_.ch and irq_lines_,
// which have kMaxChannels entries.
Dma::Dma(MemoryPort& bus, Diagnostics* diag, std::string name, int channels)
    : bus_(bus), diag_(diag), name_(std::move(name)),
      channels_(channels < 1              ? 1
                : channels > kMaxChannels ? kMaxChannels
                                          : channels) {}

void Dma::guest_error(const std::string& text) {
    if (diag_)
        diag_->guest_error(name_ + ": " + text);
}

void Dma::reserved_bits(const std::string& text) {
    if (diag_)
        diag_->reserved(name_ + ": " + text);
}

void Dma::reset() {
    // The request inputs are wires from the peripherals, not registers: their
    // levels stay (a request still high is not a new assertion).
    std::array<bool, kMaxChannels> inputs{};
    for (int n = 0; n < kMaxChannels; ++n)
        inputs[n] = s_.ch[n].input;
    // This also drops requests still waiting; an input that stayed high has to fall and rise again
    // to get a transfer.
    s_ = State{};
    for (int n = 0; n < kMaxChannels; ++n)
        s_.ch[n].input = inputs[n];
    update();
}

Line* Dma::irq_line(std::string_view role) {
    if (role == "CH4_5")
        return channels_ >= 5 ? &irq_4_5_ : nullptr;
    // With five channels the digit has to be below '1' + 5 = '6', so "CH6" gives a null pointer.
    if (role.size() == 3 && role.substr(0, 2) == "CH" && role[2] >= '1' &&
        role[2] < '1' + channels_)
        return &irq_lines_[static_cast<size_t>(role[2] - '1')];
    return nullptr;
}

bool Dma::irq(int channel) const {
    if (channel < 1 || channel > channels_)
        return false;
    // Each channel has four flag bits, so channel 3 shifts by 8. Flags of higher channels stay
    // above bit 3 of f, where the masks do not look.
    const uint32_t f = s_.isr >> (4 * (channel - 1));
    const uint32_t ccr = s_.ch[channel - 1].ccr;
    return ((f & kTcif) && (ccr & kTcie)) || ((f & kHtif) && (ccr & kHtie)) ||
           ((f & kTeif) && (ccr & kTeie));
}

uint32_t Dma::cndtr(int channel) const {
    return (channel >= 1 && channel <= channels_) ? s_.ch[channel - 1].cndtr : 0;
}

bool Dma::enabled(int channel) const {
    return channel >= 1 && channel <= channels_ && (s_.ch[channel - 1].ccr & kEn);
}

uint32_t Dma::read(uint32_t offset, unsigned size) {
    if (size != 4)
        guest_error(std::to_string(size * 8) + "-bit read at offset " + hex(offset) +
                    " (registers are word-accessed)");
    const uint32_t word = read_reg(offset & ~3u);
    return (word & lane_mask(offset, size)) >> (size < 4 ? 8 * (offset & 3) : 0);
}

void Dma::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    uint32_t word = value;
    if (size != 4) {
        guest_error(std::to_string(size * 8) + "-bit write at offset " + hex(offset) +
                    " (registers are word-accessed)");
        const uint32_t lanes = lane_mask(offset, size);
        // Writing 1 to IFCR clears flags, so the lanes not addressed have to be 0 there; elsewhere
        // they keep their contents. Example: byte 0x5A written at offset 0x0D with CNDTR1 = 0x0010
        // gives 0x5A10.
        const uint32_t old = word_offset == 0x04 ? 0 : read_reg(word_offset);
        word = (old & ~lanes) | ((value << (8 * (offset & 3))) & lanes);
    }
    write_reg(word_offset, word);
}

uint32_t Dma::read_reg(uint32_t offset) {
    if (offset == 0x00)
        return s_.isr;
    if (offset == 0x04)
        return 0;
    // Channel blocks are 0x14 bytes apart: offset 0x20 gives (0x20 - 0x08) / 0x14 = 1, remainder
    // 0x04, which is CNDTR2.
    if (offset >= 0x08 && offset < 0x08 + 0x14 * static_cast<uint32_t>(channels_)) {
        const int n = static_cast<int>((offset - 0x08) / 0x14);
        const Channel& c = s_.ch[n];
        switch ((offset - 0x08) % 0x14) {
        case 0x00:
            return c.ccr;
        case 0x04:
            return c.cndtr;
        case 0x08:
            return c.cpar;
        case 0x0C:
            return c.cmar;
        default:
            break;
        }
    }
    guest_error("read of unknown offset " + hex(offset));
    return 0;
}

void Dma::write_reg(uint32_t offset, uint32_t value) {
    if (offset == 0x00) {
        guest_error("write to read-only ISR");
        return;
    }
    if (offset == 0x04) {
        // Each channel takes its own four bits: 0x20 clears TCIF2 and leaves GIF2 set, while 0x10
        // clears all of 0xF0.
        for (int n = 0; n < channels_; ++n) {
            const uint32_t bits = (value >> (4 * n)) & 0xF;
            if (bits & kGif)
                s_.isr &= ~(0xFu << (4 * n));
            else
                s_.isr &= ~(bits << (4 * n));
        }
        const uint32_t valid = channels_ >= 8 ? ~0u : (1u << (4 * channels_)) - 1;
        if (value & ~valid)
            reserved_bits("IFCR write sets reserved bits");
        update();
        return;
    }
    if (offset >= 0x08 && offset < 0x08 + 0x14 * static_cast<uint32_t>(channels_)) {
        const int n = static_cast<int>((offset - 0x08) / 0x14);
        Channel& c = s_.ch[n];
        const uint32_t reg = (offset - 0x08) % 0x14;
        // CCR comes ahead of the check on EN below, because software has to reach it to stop a
        // running channel.
        if (reg == 0x00) {
            write_ccr(n, value);
            return;
        }
        if (reg <= 0x0C && (c.ccr & kEn)) {
            guest_error("channel " + std::to_string(n + 1) +
                        (reg == 0x04   ? " CNDTR"
                         : reg == 0x08 ? " CPAR"
                                       : " CMAR") +
                        " written while the channel is enabled (ignored)");
            return;
        }
        switch (reg) {
        case 0x04:
            c.cndtr = value & 0xFFFF;
            // reload keeps the programmed count while cndtr runs down; transfer() needs it for the
            // half-way test and the circular restart.
            c.reload = c.cndtr;
            return;
        case 0x08:
            c.cpar = value;
            return;
        case 0x0C:
            c.cmar = value;
            return;
        default:
            break;
        }
    }
    guest_error("write to unknown offset " + hex(offset));
}

void Dma::write_ccr(int n, uint32_t value) {
    Channel& c = s_.ch[n];
    if (value & ~kCcrValid)
        reserved_bits("CCR" + std::to_string(n + 1) + " write sets reserved bits");
    const uint32_t old = c.ccr;
    c.ccr = value & kCcrValid;
    if (((c.ccr >> 8) & 3) == 3 || ((c.ccr >> 10) & 3) == 3)
        guest_error("channel " + std::to_string(n + 1) +
                    " PSIZE/MSIZE = 11 is reserved (taken as 32 bits)");
    // Only EN going from 0 to 1 loads the addresses, so rewriting CCR on a running channel does
    // not rewind it. The count is not reloaded: a channel that ended at 0 stays idle after
    // enabling until CNDTR is written.
    if ((c.ccr & kEn) && !(old & kEn)) {
        c.paddr = c.cpar;
        c.maddr = c.cmar;
        if ((c.ccr & kMem2Mem) && (c.ccr & kCirc))
            guest_error("channel " + std::to_string(n + 1) +
                        " circular mode with MEM2MEM (not available; runs once)");
    }
    // New enable bits can raise an interrupt for a flag already set. service() then starts a
    // MEM2MEM channel or serves a request that waited for EN.
    update();
    service();
}

bool Dma::ready(int n) const {
    const Channel& c = s_.ch[n];
    return (c.ccr & kEn) && c.cndtr > 0 && (c.requested || (c.ccr & kMem2Mem));
}

void Dma::request(int channel, bool level) {
    if (channel < 1 || channel > channels_)
        return;
    // RM0008: the peripheral releases its request when the DMA acknowledges
    // the access, so one assertion (a rising edge) is one transfer. A request
    // that comes while the channel is off waits for it; one that falls
    // before it was served is withdrawn.
    Channel& c = s_.ch[channel - 1];
    const bool rising = level && !c.input;
    c.input = level;
    if (!level)
        c.requested = false;
    if (rising) {
        // The mark has to be set before service(): if a transfer is under way, that call returns
        // at once and the running loop finds the mark.
        c.requested = true;
        service();
    }
}

void Dma::service() {
    // A transfer can touch a peripheral that raises another request at once;
    // the loop below picks it up instead of nesting.
    if (servicing_)
        return;
    servicing_ = true;
    for (;;) {
        int best = -1;
        // The scan is repeated after each transfer, so an urgent request can go ahead of the rest
        // of a MEM2MEM block. The strict comparison leaves ties to the lower channel: 2 and 5 at
        // equal PL give 2.
        for (int n = 0; n < channels_; ++n) {
            if (!ready(n))
                continue;
            const uint32_t pl = (s_.ch[n].ccr >> 12) & 3;
            if (best < 0 || pl > ((s_.ch[best].ccr >> 12) & 3))
                best = n;
        }
        if (best < 0)
            break;
        transfer(best);
    }
    servicing_ = false;
}

void Dma::transfer(int n) {
    Channel& c = s_.ch[n];
    auto width = [](uint32_t code) -> unsigned { return code == 0 ? 1 : code == 1 ? 2 : 4; };
    const unsigned psize = width((c.ccr >> 8) & 3);
    const unsigned msize = width((c.ccr >> 10) & 3);
    // Only the bus address is aligned: paddr 0x20000003 with a 16-bit size accesses 0x20000002,
    // while the counter keeps its low bit.
    const uint32_t pa = c.paddr & ~(psize - 1);
    const uint32_t ma = c.maddr & ~(msize - 1);
    // DIR = 0: peripheral -> memory; DIR = 1: memory -> peripheral. With
    // MEM2MEM the "peripheral" address is the source for DIR = 0 just the same.
    // The request is consumed before the access: a new edge the peripheral
    // raises from inside it is the next request.
    c.requested = false;
    const bool from_memory = c.ccr & kDir;
    const uint32_t src = from_memory ? ma : pa;
    const uint32_t dst = from_memory ? pa : ma;
    const unsigned ssize = from_memory ? msize : psize;
    const unsigned dsize = from_memory ? psize : msize;

    uint32_t value = 0;
    bool ok = bus_.bus_read(src, ssize, value);
    if (ok) {
        // The two masks leave the narrower width: a 32-bit 0x12345678 arrives at a byte
        // destination as 0x78.
        if (ssize < 4)
            value &= (1u << (8 * ssize)) - 1;
        if (dsize < 4)
            value &= (1u << (8 * dsize)) - 1;
        ok = bus_.bus_write(dst, dsize, value);
    }
    // A refused read skips the write. Count and addresses stay at the failed item, and clearing EN
    // keeps service() from picking a MEM2MEM channel again without end.
    if (!ok) {
        c.ccr &= ~kEn;
        set_flags(n, kTeif);
        return;
    }
    if (c.ccr & kPinc)
        c.paddr += psize;
    if (c.ccr & kMinc)
        c.maddr += msize;
    --c.cndtr;
    uint32_t flags = 0;
    // The division rounds down: a programmed 5 sets HTIF with 2 left, after the third transfer. A
    // count of 1 sets HTIF and TCIF together.
    if (c.cndtr == c.reload / 2)
        flags |= kHtif;
    if (c.cndtr == 0) {
        flags |= kTcif;
        // MEM2MEM must not reload: it waits for no request, so it would stay ready and the loop in
        // service() would not end.
        if ((c.ccr & kCirc) && !(c.ccr & kMem2Mem)) {
            c.cndtr = c.reload;
            c.paddr = c.cpar;
            c.maddr = c.cmar;
        }
    }
    if (flags)
        set_flags(n, flags);
}

void Dma::set_flags(int n, uint32_t flags) {
    // GIF goes with any flag: TCIF on channel 3 sets (0x2 | 0x1) << 8 = 0x300.
    s_.isr |= (flags | kGif) << (4 * n);
    update();
}

void Dma::update() {
    for (int n = 0; n < channels_; ++n)
        irq_lines_[static_cast<size_t>(n)].set(irq(n + 1));
    irq_4_5_.set(irq(4) || irq(5));
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Dma::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.pod(servicing_);
    // All kMaxChannels levels are written whatever channels_ is, and restore() has to read in this
    // same order.
    for (const auto& l : irq_lines_)
        out.boolean(l.level());
    out.boolean(irq_4_5_.level());
}

void Dma::restore(SnapshotReader& in) {
    in.pod(s_);
    in.pod(servicing_);
    for (auto& l : irq_lines_)
        l.restore_level(in.boolean());
    irq_4_5_.restore_level(in.boolean());
}

} // namespace sim
