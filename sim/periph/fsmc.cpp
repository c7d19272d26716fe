/*
 * Turns guest accesses to the FSMC register window and to the bank 1 memory window into bus cycles
 * on the attached devices, and adds up what those cycles cost in HCLK. A bank access is checked
 * against the clock and the region's registers, split into cycles by the memory width, then handed
 * to a panel, which sees only A0, or to a memory, which sees the full address. Aligned 16-bit
 * panel writes take a short path once a full write has passed the checks; what that path relies on
 * must be dropped whenever a register or a device changes. The register window and bank 1 hold no
 * state here but work on the shared Fsmc object.
 */
#include "sim/periph/fsmc.h"
#include "sim/core/hex.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

constexpr uint32_t kMbken = 1u << 0;
constexpr uint32_t kMuxen = 1u << 1;
constexpr uint32_t kMtyp = 3u << 2;
constexpr uint32_t kMtypNor = 2u << 2;
constexpr uint32_t kMwid = 3u << 4;
constexpr uint32_t kFaccen = 1u << 6;
constexpr uint32_t kBursten = 1u << 8;
constexpr uint32_t kWren = 1u << 12;
constexpr uint32_t kWaiten = 1u << 13;
constexpr uint32_t kExtmod = 1u << 14;
constexpr uint32_t kAsyncwait = 1u << 15;
constexpr uint32_t kCburstrw = 1u << 19;
// Bits a guest can change in BCR: 6:0, 15:8 and 19. Bit 7 is left out because kBcrReservedOnes
// forces it to 1 on each write.
constexpr uint32_t kBcrWritable = 0x0008FF7F;
constexpr uint32_t kBcrReservedOnes = 1u << 7;
constexpr uint32_t kBtrWritable = 0x3FFFFFFF;

// These four take a BTR or BWTR value alike, since the fields used here sit at the same bits in
// both.
unsigned addset(uint32_t t) {
    return t & 0xF;
}
unsigned datast(uint32_t t) {
    return (t >> 8) & 0xFF;
}
unsigned busturn(uint32_t t) {
    return (t >> 16) & 0xF;
}
unsigned accmod(uint32_t t) {
    return (t >> 28) & 3;
}

std::string region_name(int region) {
    return "bank 1 region " + std::to_string(region + 1) + " (NE" + std::to_string(region + 1) +
           ")";
}

// Bits of the 32-bit register that an access touches: a half-word at offset 2 gives 0xFFFF0000, a
// byte at offset 1 gives 0x0000FF00. A word access ignores the low offset bits.
uint32_t lane_mask(uint32_t offset, unsigned size) {
    if (size >= 4)
        return 0xFFFFFFFF;
    const uint32_t m = size == 2 ? 0xFFFFu : 0xFFu;
    return m << (8 * (offset & 3));
}

} // namespace

Fsmc::Fsmc(Diagnostics* diag) : diag_(diag), registers_(*this), bank1_(*this), bank2_(diag) {
    // Bank 2 asks for the clock state at each call instead of keeping a copy. The lambda captures
    // this object's address, so the object must stay where it was built.
    bank2_.clock_on = [this] { return clock_on(); };
}

// Regions are numbered 1 to 4 here but 0 to 3 in the arrays; other numbers are ignored. A region
// holds either a panel or a memory, so attaching one clears the other, and a null pointer leaves
// the region empty. The pointer is kept as given, so the device must outlive its use here.
void Fsmc::attach(int region, PanelBus* bus) {
    if (region < 1 || region > 4)
        return;
    devices_[region - 1] = bus;
    // Asked once, at attach time: a device that changed its answer later would not be noticed.
    timeless_[region - 1] = bus && bus->timeless();
    memories_[region - 1] = nullptr;
    // The short write path uses devices_ without a null test, so its flag must not survive a
    // change of device.
    forget_fast_writes();
}

void Fsmc::attach(int region, MemoryBus* memory) {
    if (region < 1 || region > 4)
        return;
    memories_[region - 1] = memory;
    devices_[region - 1] = nullptr;
    timeless_[region - 1] = false;
    forget_fast_writes();
}

// ---- control registers -----------------------------------------------------

uint32_t FsmcRegisters::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (!fsmc_.clock_on()) {
        if (fsmc_.diag_)
            fsmc_.diag_->guest_error("FSMC: register read at " + hex(word_offset) +
                                     " while the FSMC clock is off (reads 0)");
        return 0;
    }
    const uint32_t word = fsmc_.read_reg(word_offset);
    // Moves the addressed lanes down to bit 0: a byte read at offset 2 of 0x11223344 masks out
    // 0x00220000 and returns 0x22.
    return (word & lane_mask(offset, size)) >> (size < 4 ? 8 * (offset & 3) : 0);
}

void FsmcRegisters::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    if (!fsmc_.clock_on()) {
        if (fsmc_.diag_)
            fsmc_.diag_->guest_error("FSMC: register write to " + hex(word_offset) +
                                     " while the FSMC clock is off (ignored)");
        return;
    }
    uint32_t word = value;
    if (size < 4) {
        const uint32_t lanes = lane_mask(offset, size);
        // A narrow write is merged into the current register value, so the lanes it does not
        // address keep their contents.
        word = (fsmc_.read_reg(word_offset) & ~lanes) | ((value << (8 * (offset & 3))) & lanes);
    }
    fsmc_.write_reg(word_offset, word);
}

uint32_t Fsmc::read_reg(uint32_t offset) {
    if (offset < 0x20) {
        // BCR and BTR alternate every 4 bytes, so a pair takes 8: offset 0x0C gives n = 1 with bit
        // 2 set, which is btr[1].
        const unsigned n = offset / 8;
        return (offset & 4) ? s_.btr[n] : s_.bcr[n];
    }
    // The write timing registers sit at 0x104, 0x10C, 0x114 and 0x11C; the words between them fail
    // the bit 2 test and end up as unknown offsets.
    if (offset >= 0x104 && offset < 0x120 && (offset & 4))
        return s_.bwtr[(offset - 0x104) / 8];
    if (offset >= 0x60 && offset < 0x80)
        return bank2_.read_reg(offset);
    if (offset >= 0x80 && offset < 0xB4) {
        if (diag_)
            diag_->unimplemented("FSMC: NAND/PC Card banks 3..4 are not modelled (reads 0)");
        return 0;
    }
    if (diag_)
        diag_->guest_error("FSMC: read of unknown offset " + hex(offset));
    return 0;
}

void Fsmc::write_reg(uint32_t offset, uint32_t value) {
    // The short write path skips the enable checks and uses a stored cycle cost, both derived from
    // these registers, so any register write makes the next pixel go through the full path again.
    forget_fast_writes();
    if (offset < 0x20) {
        const unsigned n = offset / 8;
        if (offset & 4)
            s_.btr[n] = value & kBtrWritable;
        else
            s_.bcr[n] = (value & kBcrWritable) | kBcrReservedOnes;
        return;
    }
    if (offset >= 0x104 && offset < 0x120 && (offset & 4)) {
        s_.bwtr[(offset - 0x104) / 8] = value & kBtrWritable;
        return;
    }
    if (offset >= 0x60 && offset < 0x80) {
        bank2_.write_reg(offset, value);
        return;
    }
    if (offset >= 0x80 && offset < 0xB4) {
        if (diag_)
            diag_->unimplemented("FSMC: NAND/PC Card banks 3..4 are not modelled (write dropped)");
        return;
    }
    if (diag_)
        diag_->guest_error("FSMC: write to unknown offset " + hex(offset));
}

// ---- timing ----------------------------------------------------------------

namespace {
// Every panel pixel is timed and counted through here: always inlined.
[[gnu::always_inline]] inline unsigned cycle_hclk(const Fsmc::State& s, int r, bool is_write) {
    const uint32_t bcr = s.bcr[r];
    // Mode A writes take the write timing register; mode 1 uses BTR for both.
    const uint32_t t = (is_write && (bcr & kExtmod)) ? s.bwtr[r] : s.btr[r];
    // With ADDSET = 1 and DATAST = 5 a write takes 1 + 5 + 1 = 7 HCLK and a read 8.
    return is_write ? addset(t) + datast(t) + 1 : addset(t) + datast(t) + 2;
}
} // namespace

// Takes the region as 1 to 4, unlike count_cycle and cycle_hclk, which take the array index 0 to
// 3.
unsigned Fsmc::memory_cycle(int region, bool is_write) const {
    return cycle_hclk(s_, region - 1, is_write);
}

// Called once per bus cycle, not per guest access: a 32-bit access to a 16-bit memory counts two.
inline void Fsmc::count_cycle(int region, bool is_write) {
    ++stats_.memory_cycles[region];
    stats_.hclk_cycles += cycle_hclk(s_, region, is_write);
}

unsigned Fsmc::access_cycles(uint32_t offset, unsigned size, bool is_write) const {
    // Address bits 27:26 select the region: offset 0x0C000000 gives 3, so region 4.
    const int region = static_cast<int>((offset >> 26) & 3) + 1;
    // Sizes are 1, 2 or 4 bytes: one cycle per byte on an 8-bit memory, one
    // per half-word (at least one) on a 16-bit memory. No division: this runs
    // for every pixel the panel gets.
    const unsigned cycles = sixteen_bit(region - 1) ? (size == 4 ? 2 : 1) : size;
    // A 32-bit write at 7 HCLK per cycle costs 14 on a 16-bit memory and 28 on an 8-bit one.
    return cycles * memory_cycle(region, is_write);
}

unsigned FsmcBank1::access_cycles(uint32_t offset, bool is_write) const {
    // No size is passed in, so the one left by the latest bank access is used; the call must
    // follow the access it prices, before another one changes last_size_.
    return fsmc_.access_cycles(offset, fsmc_.last_size_, is_write);
}

// Returns 0 when the region has no panel or the size is not 1, 2 or 4. Otherwise the cost is valid
// even if `anytime` stays false, which only means that write_anytime would refuse the write at
// present.
unsigned FsmcBank1::fixed_write_cycles(uint32_t offset, unsigned size, bool& anytime) const {
    const int r = static_cast<int>((offset >> 26) & 3);
    anytime = false;
    if (!fsmc_.devices_[r] || (size != 1 && size != 2 && size != 4))
        return 0;
    anytime = size == 2 && !(offset & 1) && fsmc_.fast_write_[r] && fsmc_.timeless_[r] &&
              fsmc_.clock_on();
    return fsmc_.access_cycles(offset, size, true);
}

// The checks of bank_write's fast path, and that the device is timeless and
// the cost unchanged.
bool FsmcBank1::write_anytime(uint32_t offset, unsigned size, uint32_t value, unsigned cycles) {
    Fsmc& f = fsmc_;
    const int r = static_cast<int>((offset >> 26) & 3);
    // Every refusal comes before anything is counted or sent, so after false the caller can still
    // make the write the ordinary way. Comparing `cycles` with the stored cost catches a price
    // obtained before the timing was reprogrammed.
    if (size != 2 || (offset & 1) || !f.fast_write_[r] || !f.timeless_[r] ||
        f.fast_write_cycle_[r] != cycles || !f.clock_on())
        return false;
    // The same bookkeeping as the short path in bank_write; the two must stay in step or the
    // statistics would depend on the route taken.
    ++f.stats_.writes[r];
    ++f.stats_.memory_cycles[r];
    f.stats_.hclk_cycles += cycles;
    f.last_size_ = 2;
    f.devices_[r]->bus_write((offset >> 1) & 1, static_cast<uint16_t>(value));
    return true;
}

// ---- bank accesses -----------------------------------------------------------

bool Fsmc::sixteen_bit(int region) const {
    // Any non-zero MWID counts as 16-bit, the reserved values 2 and 3 included; check_access
    // reports those.
    return (s_.bcr[region] & kMwid) != 0;
}

void Fsmc::check_access(uint32_t offset, bool is_write) {
    // Every panel pixel comes through here: the common case builds no text.
    const int r = static_cast<int>((offset >> 26) & 3);
    const uint32_t bcr = s_.bcr[r];
    const bool clock = clock_on();
    // These faults are thrown before the callers count or touch a device, so a refused access
    // leaves no trace. The clock is tested first, then the region enable, then the write enable,
    // and only the first failure is named.
    if (!clock || !(bcr & kMbken) || (is_write && !(bcr & kWren))) {
        const uint32_t address = FsmcBank1::kBase + offset;
        const std::string where =
            (is_write ? "write to " : "read from ") + hex(address) + " (" + region_name(r) + ")";
        if (!clock)
            throw BusFault("FSMC: " + where + ": the FSMC clock is off (RCC_AHBENR.FSMCEN = 0)");
        if (!(bcr & kMbken))
            throw BusFault("FSMC: " + where + ": the region is disabled (BCR" +
                           std::to_string(r + 1) + ".MBKEN = 0)");
        throw BusFault("FSMC: " + where + ": writes are disabled (BCR" + std::to_string(r + 1) +
                       ".WREN = 0)");
    }
    if (!diag_)
        return;
    // The configuration checks below depend only on the registers; look at
    // them again only when the region's setting changed.
    const uint32_t t = (is_write && (bcr & kExtmod)) ? s_.bwtr[r] : s_.btr[r];
    // Kept apart for reads and writes because their timing registers can differ. Only the latest
    // setting is remembered, so switching back to an earlier one reports its problems again.
    auto& seen = checked_[r][is_write ? 1 : 0];
    if (seen.valid && seen.bcr == bcr && seen.timing == t)
        return;
    seen = {true, bcr, t};
    const std::string rn = "FSMC: " + region_name(r) + ": ";
    // MTYP is compared in place, without shifting: 8 is NOR, 4 PSRAM, 12 reserved, and 0 passes
    // without a report.
    if ((bcr & kMtyp) == kMtypNor && !(bcr & kFaccen))
        diag_->guest_error(rn + "memory type NOR with FACCEN = 0 (NOR flash access disabled)");
    else if ((bcr & kMtyp) != 0 && (bcr & kMtyp) != kMtypNor)
        diag_->unimplemented(rn + "memory type " +
                             ((bcr & kMtyp) == 4 ? "PSRAM" : "11 (reserved)") +
                             " is not modelled; accessed as asynchronous SRAM");
    if (bcr & kMuxen)
        diag_->unimplemented(rn + "address/data multiplexing is not modelled");
    if (bcr & (kBursten | kCburstrw))
        diag_->unimplemented(rn + "synchronous burst access is not modelled");
    if ((bcr & kAsyncwait) || ((bcr & kWaiten) && (bcr & kBursten)))
        diag_->unimplemented(rn + "the NWAIT signal is not modelled");
    if ((bcr & kMwid) > (1u << 4))
        diag_->guest_error(rn + "MWID " + std::to_string((bcr & kMwid) >> 4) +
                           " is reserved; treated as 16-bit");
    if ((bcr & kExtmod) && accmod(t) > 1)
        diag_->unimplemented(rn + "extended access mode " + std::string(1, "ABCD"[accmod(t)]) +
                             " is not modelled; timed as mode A");
    if (datast(t) == 0)
        diag_->guest_error(rn + "DATAST = 0 is reserved");
    if (busturn(t) != 0)
        diag_->unimplemented(rn + "the bus turn-around phase (BUSTURN) is not modelled");
}

uint16_t Fsmc::cycle_read(int region, bool a0) {
    // The cycle is counted even if nothing is attached.
    count_cycle(region, false);
    if (PanelBus* dev = devices_[region])
        return dev->bus_read(a0);
    if (diag_)
        diag_->unimplemented("FSMC: nothing is modelled on " + region_name(region) + " (reads 0)");
    return 0;
}

void Fsmc::cycle_write(int region, bool a0, uint16_t value) {
    count_cycle(region, true);
    if (PanelBus* dev = devices_[region]) {
        dev->bus_write(a0, value);
        return;
    }
    if (diag_)
        diag_->unimplemented("FSMC: nothing is modelled on " + region_name(region) +
                             " (write dropped)");
}

uint32_t Fsmc::bank_read(uint32_t offset, unsigned size) {
    check_access(offset, false);
    const int r = static_cast<int>((offset >> 26) & 3);
    // Keeps the offset within the region; the mask works only while kRegionSize is a power of two.
    const uint32_t local = offset & (FsmcBank1::kRegionSize - 1);
    ++stats_.reads[r];
    last_size_ = size;
    if (memories_[r])
        return memory_read(r, local, size);
    if (!sixteen_bit(r)) {
        // 8-bit memory: A0 is address bit 0, one byte per cycle on D7:0.
        uint32_t v = 0;
        // Little-endian assembly: a word read at an even offset makes four cycles with A0 = 0, 1,
        // 0, 1, the first supplying bits 7:0.
        for (unsigned i = 0; i < size; ++i)
            v |= static_cast<uint32_t>(cycle_read(r, ((local + i) & 1) != 0) & 0xFF) << (8 * i);
        return v;
    }
    if (size == 1) {
        if (diag_)
            diag_->guest_error("FSMC: 8-bit read from a 16-bit memory on " + region_name(r) +
                               " (a 16-bit cycle; the byte is taken from its lane)");
        const uint16_t half = cycle_read(r, (local >> 1) & 1);
        return (local & 1) ? half >> 8 : half & 0xFF;
    }
    if (local & 1 && diag_)
        diag_->guest_error("FSMC: unaligned access on " + region_name(r));
    // On a 16-bit memory A0 carries address bit 1, so bit 0 is dropped: after the report, an
    // access at offset 3 is made as if at 2.
    const uint32_t lo = cycle_read(r, (local >> 1) & 1);
    if (size == 2)
        return lo;
    // The second half-word flips A0, so one aligned 32-bit access reaches both A0 = 0 and A0 = 1
    // of a panel.
    const uint32_t hi = cycle_read(r, ((local + 2) >> 1) & 1);
    return lo | (hi << 16);
}

void Fsmc::bank_write(uint32_t offset, unsigned size, uint32_t value) {
    const int r = static_cast<int>((offset >> 26) & 3);
    // Every pixel the panel gets: an aligned 16-bit write to a region whose
    // configuration was checked already.
    if (size == 2 && fast_write_[r] && !(offset & 1) && clock_on()) {
        ++stats_.writes[r];
        ++stats_.memory_cycles[r];
        stats_.hclk_cycles += fast_write_cycle_[r];
        last_size_ = 2;
        devices_[r]->bus_write((offset >> 1) & 1, static_cast<uint16_t>(value));
        return;
    }
    check_access(offset, true);
    // Reached only if check_access did not throw, so the write is known to be allowed. An odd
    // offset may set the flag too, since the short path tests alignment itself.
    if (size == 2 && devices_[r] && sixteen_bit(r)) {
        fast_write_[r] = true;
        fast_write_cycle_[r] = cycle_hclk(s_, r, true);
    }
    const uint32_t local = offset & (FsmcBank1::kRegionSize - 1);
    ++stats_.writes[r];
    last_size_ = size;
    if (memories_[r]) {
        memory_write(r, local, size, value);
        return;
    }
    if (!sixteen_bit(r)) {
        for (unsigned i = 0; i < size; ++i)
            cycle_write(r, ((local + i) & 1) != 0, (value >> (8 * i)) & 0xFF);
        return;
    }
    if (size == 1) {
        if (diag_)
            diag_->guest_error("FSMC: 8-bit write to a 16-bit memory on " + region_name(r) +
                               " (a 16-bit cycle with byte lanes, which the device cannot use)");
        const uint16_t byte = value & 0xFF;
        // The byte is placed on the lane its address selects: 0xAB at an odd offset goes out as
        // 0xAB00.
        cycle_write(r, (local >> 1) & 1, (local & 1) ? static_cast<uint16_t>(byte << 8) : byte);
        return;
    }
    if (local & 1 && diag_)
        diag_->guest_error("FSMC: unaligned access on " + region_name(r));
    cycle_write(r, (local >> 1) & 1, value & 0xFFFF);
    if (size == 4)
        cycle_write(r, ((local + 2) >> 1) & 1, (value >> 16) & 0xFFFF);
}

// A memory with the whole address bus and byte lanes (SRAM, NOR flash).
uint32_t Fsmc::memory_read(int r, uint32_t local, unsigned size) {
    MemoryBus& m = *memories_[r];
    if (!sixteen_bit(r)) {
        // 8-bit memory: the address lines carry the byte address, the data
        // come on D7:0.
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            count_cycle(r, false);
            v |= static_cast<uint32_t>(m.bus_read(local + i) & 0xFF) << (8 * i);
        }
        return v;
    }
    // The memory is addressed in half-words: local 0x1001 reads half-word 0x800, and a byte access
    // then takes its upper half. Byte accesses are not reported here, unlike on a panel.
    const uint32_t address = local >> 1;
    count_cycle(r, false);
    const uint16_t lo = m.bus_read(address);
    if (size == 1)
        return (local & 1) ? lo >> 8 : lo & 0xFF;
    if (local & 1 && diag_)
        diag_->guest_error("FSMC: unaligned access on " + region_name(r));
    if (size == 2)
        return lo;
    count_cycle(r, false);
    const uint32_t hi = m.bus_read((local + 2) >> 1);
    return lo | (hi << 16);
}

void Fsmc::memory_write(int r, uint32_t local, unsigned size, uint32_t value) {
    MemoryBus& m = *memories_[r];
    if (!sixteen_bit(r)) {
        for (unsigned i = 0; i < size; ++i) {
            count_cycle(r, true);
            m.bus_write(local + i, (value >> (8 * i)) & 0xFF, MemoryBus::kLowLane);
        }
        return;
    }
    const uint32_t address = local >> 1;
    count_cycle(r, true);
    // The lane argument tells the memory which half of the value counts: 0xAB written to local 5
    // goes to half-word 2 as 0xAB00 on the high lane.
    if (size == 1) {
        const uint16_t byte = value & 0xFF;
        if (local & 1)
            m.bus_write(address, static_cast<uint16_t>(byte << 8), MemoryBus::kHighLane);
        else
            m.bus_write(address, byte, MemoryBus::kLowLane);
        return;
    }
    if (local & 1 && diag_)
        diag_->guest_error("FSMC: unaligned access on " + region_name(r));
    m.bus_write(address, value & 0xFFFF, MemoryBus::kBothLanes);
    if (size == 4) {
        count_cycle(r, true);
        m.bus_write((local + 2) >> 1, (value >> 16) & 0xFFFF, MemoryBus::kBothLanes);
    }
}

uint32_t FsmcBank1::read(uint32_t offset, unsigned size) {
    return fsmc_.bank_read(offset, size);
}

void FsmcBank1::write(uint32_t offset, unsigned size, uint32_t value) {
    fsmc_.bank_write(offset, size, value);
}

} // namespace sim

namespace sim {

// Snapshots: the whole controller's state goes with its registers' window
// (bank 1 has none of its own); the devices on the banks save themselves.
void FsmcRegisters::save(SnapshotWriter& out) const {
    // restore() must read these in exactly this order. Saving checked_ keeps a restored run from
    // repeating reports already made.
    out.pod(fsmc_.s_);
    out.pod(fsmc_.stats_);
    out.pod(fsmc_.checked_);
    out.u32(fsmc_.last_size_);
    out.pod(fsmc_.fast_write_);
    out.pod(fsmc_.fast_write_cycle_);
}

// Device pointers and timeless_ are not in the snapshot, so the same devices must be attached
// beforehand: a restored fast_write_ flag leads straight to devices_[r]. The flags and costs come
// back together with the registers they were derived from, so they need not be dropped.
void FsmcRegisters::restore(SnapshotReader& in) {
    in.pod(fsmc_.s_);
    in.pod(fsmc_.stats_);
    in.pod(fsmc_.checked_);
    fsmc_.last_size_ = in.u32();
    in.pod(fsmc_.fast_write_);
    in.pod(fsmc_.fast_write_cycle_);
}

} // namespace sim
