/*
 * Register accesses, trigger edges and resets end in set_output(), the path by which new samples
 * reach the output registers. A write to a holding register goes through set_holding() straight to
 * the output while the channel has no trigger; with one, the value waits until trigger() or a
 * software trigger calls load(), which adds the generated wave. The control register is shared by
 * both channels, and config() shifts a channel's half down so that one set of bit masks serves
 * both. Two optional hooks tell the outside about changes: one runs before an output moves, the
 * other after the trigger selection may have changed.
 */
#include "sim/periph/dac.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <string>

namespace sim {

namespace {
// Per channel, in CR's half for it.
constexpr uint32_t kEn = 1u << 0;
constexpr uint32_t kTen = 1u << 2;
constexpr uint32_t kTselShift = 3;
constexpr uint32_t kWaveShift = 6;
constexpr uint32_t kMampShift = 8;
constexpr uint32_t kDmaEn = 1u << 12;
// Bits 0 to 12 of a channel's half; the write to CR drops the others, so they read back 0.
constexpr uint32_t kCrValid = 0x1FFF;
constexpr int kSwTrigger = 7;
constexpr int kExti9 = 6;
} // namespace

// The outputs go to 0 through set_output() rather than by clearing dor_, so the hook still runs
// for a channel whose output was not 0. The selection hook runs last, when trigger_source()
// already gives -1 for both channels.
void Dac::reset() {
    cr_ = 0;
    dhr_ = {};
    lfsr_ = {0xAAA, 0xAAA};
    triangle_ = {};
    falling_ = {};
    for (int ch = 0; ch < 2; ++ch)
        set_output(ch, 0);
    if (on_trigger_selection)
        on_trigger_selection();
}

Line* Dac::dma_line(std::string_view role) {
    if (role == "CH1")
        return &dma_[0];
    if (role == "CH2")
        return &dma_[1];
    return nullptr;
}

// The -1 for a channel that is off or untriggered equals no TSEL value, so comparing the result
// with a source number is enough to leave that channel out.
int Dac::trigger_source(int ch) const {
    const uint32_t c = config(ch);
    if (!(c & kEn) || !(c & kTen))
        return -1;
    return static_cast<int>((c >> kTselShift) & 7);
}

double Dac::volts(int ch) const {
    if (!(config(ch) & kEn))
        return -1.0;
    return kVrefPlus * dor_[static_cast<size_t>(ch)] / 4095.0;
}

// The hook has to run while dor_ still holds the old value, because a listener that catches up
// needs the level that was valid until now. An unchanged value returns early and causes no call.
void Dac::set_output(int ch, uint16_t value) {
    uint16_t& dor = dor_[static_cast<size_t>(ch)];
    if (dor == value)
        return;
    if (before_output_change)
        before_output_change();
    dor = value;
}

// DHRx to DORx, with the wave the channel generates added.
void Dac::load(int ch, bool external) {
    const auto i = static_cast<size_t>(ch);
    const uint32_t c = config(ch);
    const uint32_t wave = (c >> kWaveShift) & 3;
    // Values above 11 act as 11, which already gives the full 12 bits: (2 << 11) - 1 = 0xFFF.
    const uint32_t mamp = std::min<uint32_t>((c >> kMampShift) & 0xF, 11);
    uint32_t value = dhr_[i];
    if (wave == 1) {
        const uint16_t mask = static_cast<uint16_t>((2u << mamp) - 1);
        // The register's present value is used first and shifted afterwards for the next trigger.
        // From 0xAAA, with mamp 3 (mask 0xF), this adds 0xA; bits 0, 1, 4 and 6 are 0, 1, 0, 0, so
        // a 1 enters at bit 11 and the register becomes 0xD55, which adds 5 next time.
        value += lfsr_[i] & mask;
        // X^12 + X^6 + X^4 + X + 1, shifted towards bit 0; an all-zero
        // register takes a 1 in.
        const uint16_t l = lfsr_[i];
        const unsigned in = l == 0 ? 1u : ((l ^ (l >> 1) ^ (l >> 4) ^ (l >> 6)) & 1u);
        lfsr_[i] = static_cast<uint16_t>((l >> 1) | (in << 11));
    } else if (wave >= 2) {
        // The counter steps before it is added: with mamp 1 the top is 3 and successive triggers
        // add 1, 2, 3, 2, 1, 0, 1. The direction flips on the step that reaches an end, so neither
        // end is held for two triggers.
        const uint16_t top = static_cast<uint16_t>((2u << mamp) - 1);
        uint16_t& t = triangle_[i];
        if (!falling_[i]) {
            if (t < top)
                ++t;
            // Not a test for equality: if software lowers MAMP while the counter is above the new
            // top, it turns round here and steps down from where it is.
            if (t >= top)
                falling_[i] = true;
        } else {
            if (t > 0)
                --t;
            if (t == 0)
                falling_[i] = false;
        }
        value += t;
    }
    // The sum wraps and does not saturate: 0xFFE + 3 = 0x1001 leaves 0x001.
    set_output(ch, static_cast<uint16_t>(value & 0xFFF));
    if (external && (c & kDmaEn)) {
        // The request comes after the output has taken the present sample, so what the DMA writes
        // in answer waits in the holding register for the next trigger. The line falls again at
        // once, which gives each trigger its own rising edge.
        dma_[i].set(true);
        dma_[i].set(false);
    }
}

void Dac::trigger(int tsel) {
    for (int ch = 0; ch < 2; ++ch)
        if (trigger_source(ch) == tsel)
            load(ch, true);
}

// Only TEN decides here, not EN: an untriggered channel that is off still takes the value into its
// output register, while volts() keeps reporting it as off.
void Dac::set_holding(int ch, uint32_t value) {
    dhr_[static_cast<size_t>(ch)] = static_cast<uint16_t>(value & 0xFFF);
    if (!(config(ch) & kTen))
        set_output(ch, dhr_[static_cast<size_t>(ch)]);
}

uint32_t Dac::read(uint32_t offset, unsigned size) {
    const uint32_t o = offset & ~3u;
    uint32_t v = 0;
    switch (o) {
    case 0x00:
        v = cr_;
        break;
    case 0x04:
        v = 0; // SWTRIGx are cleared as they are taken
        break;
    case 0x08:
        v = dhr_[0];
        break;
    case 0x0C:
        v = static_cast<uint32_t>(dhr_[0]) << 4;
        break;
    case 0x10:
        v = dhr_[0] >> 4;
        break;
    case 0x14:
        v = dhr_[1];
        break;
    case 0x18:
        v = static_cast<uint32_t>(dhr_[1]) << 4;
        break;
    case 0x1C:
        v = dhr_[1] >> 4;
        break;
    case 0x20:
        v = dhr_[0] | (static_cast<uint32_t>(dhr_[1]) << 16);
        break;
    case 0x24:
        // Holding values 0x123 and 0x456 read as 0x45601230, each left-aligned in its half-word.
        v = (static_cast<uint32_t>(dhr_[0]) << 4) | (static_cast<uint32_t>(dhr_[1]) << 20);
        break;
    case 0x28:
        v = (dhr_[0] >> 4) | (static_cast<uint32_t>(dhr_[1] >> 4) << 8);
        break;
    case 0x2C:
        v = dor_[0];
        break;
    case 0x30:
        v = dor_[1];
        break;
    default:
        if (diag_)
            diag_->guest_error("DAC: read of unknown offset " + hex(o));
        return 0;
    }
    return read_lanes(v, offset, size);
}

void Dac::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t o = offset & ~3u;
    const uint32_t v = apb_widen(size, value);
    switch (o) {
    case 0x00: {
        const uint32_t old = cr_;
        // Stored before the loop because config() and trigger_source() read cr_; the old value is
        // kept to find out what changed.
        cr_ = v & (kCrValid | (kCrValid << 16));
        for (int ch = 0; ch < 2; ++ch) {
            const uint32_t c = config(ch);
            if ((c & kTen) && ((c >> kTselShift) & 7) == kExti9 &&
                ((cr_ ^ old) >> (16 * ch)) & 0xFFFF && diag_)
                diag_->unimplemented("DAC: channel " + std::to_string(ch + 1) +
                                     " triggered by EXTI line 9 (TSEL = 110) is not modelled");
            // Switched on without a trigger: the holding register shows.
            if (!(c & kTen))
                set_output(ch, dhr_[static_cast<size_t>(ch)]);
        }
        // Multiplying by 0x10001 copies the mask into both halves: 0x3D becomes 0x003D003D.
        // Changes to the wave, amplitude or DMA bits alone do not call the hook.
        if (((cr_ ^ old) & ((kEn | kTen | (7u << kTselShift)) * 0x10001u)) && on_trigger_selection)
            on_trigger_selection();
        return;
    }
    case 0x04:
        for (int ch = 0; ch < 2; ++ch)
            if ((v >> ch) & 1) {
                // A software trigger loads with external = false, so it advances the wave as other
                // triggers do but makes no DMA request.
                if (trigger_source(ch) == kSwTrigger)
                    load(ch, false);
                else if (diag_)
                    diag_->guest_error("DAC: SWTRIG" + std::to_string(ch + 1) +
                                       " while the software trigger is not selected (TEN = 1, "
                                       "TSEL = 111 needed; ignored)");
            }
        return;
    case 0x08:
        set_holding(0, v & 0xFFF);
        return;
    case 0x0C:
        set_holding(0, (v >> 4) & 0xFFF);
        return;
    case 0x10:
        // The 8 bits become the top of the 12-bit value and the low four are 0: 0xAB is held as
        // 0xAB0.
        set_holding(0, (v & 0xFF) << 4);
        return;
    case 0x14:
        set_holding(1, v & 0xFFF);
        return;
    case 0x18:
        set_holding(1, (v >> 4) & 0xFFF);
        return;
    case 0x1C:
        set_holding(1, (v & 0xFF) << 4);
        return;
    case 0x20:
        set_holding(0, v & 0xFFF);
        set_holding(1, (v >> 16) & 0xFFF);
        return;
    case 0x24:
        set_holding(0, (v >> 4) & 0xFFF);
        set_holding(1, (v >> 20) & 0xFFF);
        return;
    case 0x28:
        // Each channel has a byte here, not a half-word: 0x1234 gives channel 1 0x340 and channel
        // 2 0x120.
        set_holding(0, (v & 0xFF) << 4);
        set_holding(1, ((v >> 8) & 0xFF) << 4);
        return;
    case 0x2C:
    case 0x30:
        if (diag_)
            diag_->guest_error("DAC: write to read-only DOR" + std::to_string(o == 0x2C ? 1 : 2));
        return;
    default:
        if (diag_)
            diag_->guest_error("DAC: write to unknown offset " + hex(o));
        return;
    }
}

} // namespace sim

namespace sim {

// restore() reads the fields back in this same order, so a field added to one must be added at the
// same place in the other.
void Dac::save(SnapshotWriter& out) const {
    out.u32(cr_);
    out.pod(dhr_);
    out.pod(dor_);
    out.pod(lfsr_);
    out.pod(triangle_);
    out.pod(falling_);
    for (const auto& l : dma_)
        out.boolean(l.level());
}

// The output registers are filled directly and not through set_output(), so neither hook runs
// during a restore.
void Dac::restore(SnapshotReader& in) {
    cr_ = in.u32();
    in.pod(dhr_);
    in.pod(dor_);
    in.pod(lfsr_);
    in.pod(triangle_);
    in.pod(falling_);
    for (auto& l : dma_)
        l.restore_level(in.boolean());
}

} // namespace sim
