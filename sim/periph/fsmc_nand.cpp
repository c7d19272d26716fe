/*
 * Turns CPU accesses to the NAND bank into single bus cycles on the attached device, and keeps the
 * bank's registers, ECC, interrupt line and timing. Each read() or write() first passes
 * check_access(), which may throw, then moves one byte per cycle and feeds data bytes to the ECC.
 * Both leave the access size and any stall behind in last_size_ and stall_hclk_, so
 * access_cycles() must be asked before the next access overwrites them. Register writes and INT2
 * edges change the flags in s_.sr, and update() derives the interrupt level from them.
 */
#include "sim/periph/fsmc_nand.h"
#include "sim/core/hex.h"

#include <string>

#include <type_traits>

namespace sim {

// save() and restore() pass State whole through pod(), so a member such as a string or vector has
// to stop the build here.
static_assert(std::is_trivially_copyable_v<FsmcNand::State>);

namespace {
constexpr uint32_t kPwaiten = 1u << 1;
constexpr uint32_t kPbken = 1u << 2;
constexpr uint32_t kPtyp = 1u << 3;
constexpr uint32_t kPwid = 3u << 4;
constexpr uint32_t kEccen = 1u << 6;
// Bits 1 to 6 and 9 to 19; the others are dropped on a write and read 0.
constexpr uint32_t kPcrWritable = 0x000FFE7E;
constexpr uint32_t kIrs = 1u << 0, kIls = 1u << 1, kIfs = 1u << 2;
constexpr uint32_t kIren = 1u << 3, kIlen = 1u << 4, kIfen = 1u << 5;
constexpr uint32_t kFempt = 1u << 6;
constexpr uint32_t kCle = 1u << 16;
constexpr uint32_t kAle = 1u << 17;
constexpr uint32_t kAttribute = 1u << 27;

unsigned parity(uint32_t v) {
    return static_cast<unsigned>(__builtin_parity(v));
}

// The code's contribution of byte `b` at offset `i`.
uint32_t ecc_of(uint32_t i, uint8_t b, unsigned line_bits) {
    static constexpr uint8_t kOdd[3] = {0xAA, 0xCC, 0xF0};
    uint32_t e = 0;
    for (unsigned k = 0; k < 3; ++k) {
        e |= parity(b & static_cast<uint8_t>(~kOdd[k])) << (2 * k);
        e |= parity(b & kOdd[k]) << (2 * k + 1);
    }
    // All bits of a byte share its offset, so a byte with an even number of ones cancels out of
    // the line pairs. Otherwise each offset bit j sets one bit of pair 3 + j: the upper if that
    // bit is 1, else the lower.
    if (parity(b))
        for (unsigned j = 0; j < line_bits; ++j)
            e |= 1u << (2 * (3 + j) + ((i >> j) & 1));
    return e;
}

// Rounds up to the next power of two: 256 gives 8, 8192 gives 13, and 0 or 1 gives 0.
unsigned line_bits_of(uint32_t bytes) {
    unsigned n = 0;
    while ((1u << n) < bytes)
        ++n;
    return n;
}
} // namespace

// Parities add by XOR, so the code is the XOR of the single bytes' contributions, the same sum
// count_ecc() builds up one byte at a time. Keep count at 8192 or below: 13 line bits plus 3
// column pairs fill all 32 bits.
uint32_t FsmcNand::hamming(const uint8_t* bytes, uint32_t count) {
    const unsigned lines = line_bits_of(count);
    uint32_t e = 0;
    for (uint32_t i = 0; i < count; ++i)
        e ^= ecc_of(i, bytes[i], lines);
    return e;
}

// The device, its clock and warned_width_ are left as they are, so the bus-width message is not
// repeated after a reset.
void FsmcNand::reset() {
    s_ = State{};
    last_size_ = 1;
    stall_hclk_ = 0;
    update();
}

void FsmcNand::update() {
    // The level flag follows the pin: clearing it while INT2 is high has no lasting effect. A
    // falling INT2 does not clear it; that takes a register write.
    if (s_.int2)
        s_.sr |= kIls;
    const uint32_t sr = s_.sr;
    irq_.set(((sr & kIrs) && (sr & kIren)) || ((sr & kIls) && (sr & kIlen)) ||
             ((sr & kIfs) && (sr & kIfen)));
}

// Only a change of level counts as an edge; repeating the current level sets no edge flag.
void FsmcNand::set_int2(bool high) {
    if (high != s_.int2)
        s_.sr |= high ? kIrs : kIfs;
    s_.int2 = high;
    update();
}

// ---- registers ---------------------------------------------------------------

uint32_t FsmcNand::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x60:
        return s_.pcr;
    case 0x64:
        // write_reg() stores just the low six bits, so FEMPT is added on each read.
        return s_.sr | kFempt;
    case 0x68:
        return s_.pmem;
    case 0x6C:
        return s_.patt;
    case 0x74:
        return s_.ecc;
    default:
        if (diag_)
            diag_->guest_error("FSMC: read of unknown offset " + hex(offset));
        return 0;
    }
}

void FsmcNand::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x60: {
        const bool ecc_was = s_.pcr & kEccen;
        s_.pcr = value & kPcrWritable;
        // Only the step of ECCEN from 1 to 0 clears the code and its byte count. Rewriting PCR2
        // with ECCEN still set lets the running code go on.
        if (ecc_was && !(s_.pcr & kEccen)) {
            s_.ecc = 0;
            s_.ecc_bytes = 0;
        }
        if (((s_.pcr >> 17) & 7) > 5 && diag_)
            diag_->guest_error("FSMC: PCR2.ECCPS " + std::to_string((s_.pcr >> 17) & 7) +
                               " is reserved; taken as 8192 bytes");
        return;
    }
    case 0x64:
        // Flags and enables are replaced together, so clearing one flag means writing the other
        // bits back as they should stay. update() then sets ILS again if INT2 is high.
        s_.sr = value & 0x3F;
        update();
        return;
    case 0x68:
        s_.pmem = value;
        return;
    case 0x6C:
        s_.patt = value;
        return;
    case 0x74:
        if (diag_)
            diag_->guest_error("FSMC: write to the read-only ECCR2 (ignored)");
        return;
    default:
        if (diag_)
            diag_->guest_error("FSMC: write to unknown offset " + hex(offset));
        return;
    }
}

// ---- the bank ----------------------------------------------------------------

void FsmcNand::check_access(uint32_t offset, bool is_write) {
    // Thrown before read() or write() touches any state, so a refused access leaves the ECC,
    // last_size_ and the device alone. The reset value of PCR2 has PBKEN clear, so the bank
    // refuses accesses until it is enabled.
    const bool clock = !clock_on || clock_on();
    if (!clock || !(s_.pcr & kPbken)) {
        const std::string where =
            std::string(is_write ? "write to " : "read from ") + hex8(kBase + offset) + " (bank 2)";
        throw BusFault("FSMC: " + where +
                       (clock ? ": the bank is disabled (PCR2.PBKEN = 0)"
                              : ": the FSMC clock is off (RCC_AHBENR.FSMCEN = 0)"));
    }
    if (!diag_)
        return;
    if (!(s_.pcr & kPtyp))
        diag_->unimplemented("FSMC: bank 2 as a PC Card (PCR2.PTYP = 0) is not modelled; "
                             "accessed as NAND");
    if ((s_.pcr & kPwid) && !warned_width_) {
        warned_width_ = true;
        diag_->guest_error("FSMC: bank 2 set up for a 16-bit bus (PCR2.PWID = 01); the board's "
                           "NAND is x8 and takes the low byte");
    }
    if ((offset & kCle) && (offset & kAle))
        diag_->guest_error("FSMC: bank 2 access at " + hex8(kBase + offset) +
                           " drives CLE and ALE together");
}

void FsmcNand::count_ecc(uint8_t byte) {
    if (!(s_.pcr & kEccen))
        return;
    // ECCPS 0 to 5 selects 256 << ps bytes, for example 1 gives 512 bytes and 9 line bits; 6 and 7
    // count as 5. The bytes counted so far serve as the offset of the next one, and past the page
    // the code holds.
    const unsigned ps = std::min(5u, (s_.pcr >> 17) & 7);
    const uint32_t page = 256u << ps;
    if (s_.ecc_bytes >= page)
        return;
    s_.ecc ^= ecc_of(s_.ecc_bytes, byte, line_bits_of(page));
    ++s_.ecc_bytes;
}

uint32_t FsmcNand::read(uint32_t offset, unsigned size) {
    check_access(offset, false);
    const bool sixteen = s_.pcr & kPwid;
    // On a 16-bit bus a byte access still takes one cycle and a word two; on an 8-bit bus a word
    // takes four.
    const unsigned cycles = sixteen ? (size + 1) / 2 : size;
    last_size_ = size;
    stall_hclk_ = 0;
    if ((offset & (kCle | kAle)) && diag_)
        diag_->guest_error("FSMC: read from the NAND's command or address register at " +
                           hex8(kBase + offset) + " (a data cycle)");
    uint32_t v = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        bool waited = false;
        if ((s_.pcr & kPwaiten) && device_ && clock_) {
            const Picoseconds now = clock_->event_now();
            const Picoseconds ready = device_->ready_at();
            if (ready > now) {
                waited = true;
                const uint64_t hz = clock_->cpu_hz();
                // Rounded up, so a wait of part of a cycle costs a whole one.
                stall_hclk_ += ((ready - now) * hz + kSecond - 1) / kSecond;
            }
        }
        // With no device attached the read gives 0xFF, and that byte goes into the ECC too.
        const uint8_t b = device_ ? device_->nand_read(waited) : 0xFF;
        count_ecc(b);
        // On a 16-bit bus the byte lands at bit 0 or 16, leaving the upper byte of each half-word
        // 0.
        v |= uint32_t{b} << (8 * i * (sixteen ? 2 : 1));
    }
    return v;
}

void FsmcNand::write(uint32_t offset, unsigned size, uint32_t value) {
    check_access(offset, true);
    const bool sixteen = s_.pcr & kPwid;
    const unsigned cycles = sixteen ? (size + 1) / 2 : size;
    last_size_ = size;
    stall_hclk_ = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i * (sixteen ? 2 : 1)));
        // Without a device the bytes are dropped and stay out of the ECC, but access_cycles()
        // still charges the cycles.
        if (!device_)
            continue;
        // CLE is tested first, so with both lines high the byte is taken as a command.
        if (offset & kCle)
            device_->nand_command(b);
        else if (offset & kAle)
            device_->nand_address(b);
        else {
            count_ecc(b);
            device_->nand_write(b);
        }
    }
}

uint32_t FsmcNand::cycle_hclk(bool attribute, bool is_write) const {
    const uint32_t t = attribute ? s_.patt : s_.pmem;
    const uint32_t set = t & 0xFF, wait = (t >> 8) & 0xFF, hold = (t >> 16) & 0xFF;
    // With the reset timing 0xFCFCFCFC each field is 252, so a write cycle takes 253 + 253 + 252 =
    // 758 HCLK and a read cycle 760.
    return (set + 1) + (wait + 1) + hold + (is_write ? 0 : 2);
}

// Uses the size left by the last access, not one passed in. The stall is added once for the whole
// read, not per cycle.
unsigned FsmcNand::access_cycles(uint32_t offset, bool is_write) const {
    const unsigned cycles = (s_.pcr & kPwid) ? (last_size_ + 1) / 2 : last_size_;
    return static_cast<unsigned>(cycles * cycle_hclk(offset & kAttribute, is_write) +
                                 (is_write ? 0 : stall_hclk_));
}

} // namespace sim

namespace sim {

void FsmcNand::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.boolean(irq_.level());
    out.u32(last_size_);
    out.u64(stall_hclk_);
    out.boolean(warned_width_);
}

// Reads the fields in the order save() wrote them; the two must change together. The line level is
// put back directly, not worked out again through update().
void FsmcNand::restore(SnapshotReader& in) {
    in.pod(s_);
    irq_.restore_level(in.boolean());
    last_size_ = in.u32();
    stall_hclk_ = in.u64();
    warned_width_ = in.boolean();
}

} // namespace sim
