/*
 * Turns edges on the input lines and software triggers into pending bits, interrupt levels and
 * event pulses. set_input() and SWIER writes both lead to trigger(), which sets PR for lines
 * enabled in IMR and calls on_event for lines enabled in EMR. The outputs depend on PR alone, so
 * update() has to follow a change of PR.
 */
#include "sim/periph/exti.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <string>

namespace sim {

namespace {

// The lines each NVIC output ORs, in the order of Exti::lines_.
struct Output {
    std::string_view role;
    uint32_t mask;
};
constexpr Output kOutputs[] = {
    {"0", 1u << 0},   {"1", 1u << 1},      {"2", 1u << 2},         {"3", 1u << 3},
    {"4", 1u << 4},   {"9_5", 0x1Fu << 5}, {"15_10", 0x3Fu << 10}, {"16", 1u << 16},
    {"17", 1u << 17}, {"18", 1u << 18},
};
static_assert(std::size(kOutputs) == 10);

} // namespace

Exti::Exti(Diagnostics* diag) : diag_(diag) {}

void Exti::reset() {
    s_ = State{};
    update();
}

Line* Exti::irq_line(std::string_view role) {
    for (size_t i = 0; i < std::size(kOutputs); ++i)
        if (kOutputs[i].role == role)
            return &lines_[i];
    return nullptr;
}

void Exti::set_input(int line, bool high) {
    if (line < 0 || line >= kLines)
        return;
    const uint32_t bit = 1u << line;
    const bool was = levels_ & bit;
    // A repeated level is no edge. A real change is recorded below even when neither trigger is
    // selected, so that the next edge is judged correctly.
    if (high == was)
        return;
    levels_ = high ? levels_ | bit : levels_ & ~bit;
    trigger(bit & (high ? s_.rtsr : s_.ftsr));
}

void Exti::trigger(uint32_t lines) {
    if (!lines)
        return;
    s_.pr |= lines & s_.imr;
    update();
    // PR and the outputs are up to date before the callback runs. The test is needed because
    // calling an empty std::function throws.
    if (on_event)
        for (int n = 0; n < kLines; ++n)
            if ((lines & s_.emr) & (1u << n))
                on_event(n);
}

uint32_t Exti::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3u;
    uint32_t v = 0;
    switch (word) {
    case 0x00:
        v = s_.imr;
        break;
    case 0x04:
        v = s_.emr;
        break;
    case 0x08:
        v = s_.rtsr;
        break;
    case 0x0C:
        v = s_.ftsr;
        break;
    case 0x10:
        v = s_.swier;
        break;
    case 0x14:
        v = s_.pr;
        break;
    default:
        if (diag_)
            diag_->guest_error("EXTI: read of unknown offset " + hex(word));
        return 0;
    }
    return read_lanes(v, offset, size);
}

void Exti::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word = offset & ~3u;
    value = apb_widen(size, value);
    if (word <= 0x14 && (value & ~kLineMask) && diag_)
        diag_->reserved("EXTI: write of reserved bits " + hex8(value & ~kLineMask) + " at offset " +
                        hex(word) + " (ignored)");
    value &= kLineMask;
    switch (word) {
    // No update() is needed for IMR: it acts only when a trigger arrives.
    case 0x00:
        s_.imr = value;
        break;
    case 0x04:
        s_.emr = value;
        break;
    case 0x08:
        s_.rtsr = value;
        break;
    case 0x0C:
        s_.ftsr = value;
        break;
    case 0x10: {
        // Only a 0 -> 1 change triggers; the bit stays 1 until PR is
        // cleared (writing 0 has no effect).
        const uint32_t rising = value & ~s_.swier;
        s_.swier |= value;
        trigger(rising);
        break;
    }
    case 0x14:
        s_.pr &= ~value;
        // This follows the written value, not PR, so a software trigger that IMR kept out of PR
        // can be rearmed too.
        s_.swier &= ~value;
        update();
        break;
    default:
        if (diag_)
            diag_->guest_error("EXTI: write to unknown offset " + hex(word));
        break;
    }
}

void Exti::update() {
    for (size_t i = 0; i < std::size(kOutputs); ++i)
        lines_[i].set(s_.pr & kOutputs[i].mask);
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Exti::save(SnapshotWriter& out) const {
    // restore() reads in this order; the on_event callback is not saved.
    out.pod(s_);
    out.pod(levels_);
    for (const auto& l : lines_)
        out.boolean(l.level());
}

void Exti::restore(SnapshotReader& in) {
    in.pod(s_);
    in.pod(levels_);
    for (auto& l : lines_)
        l.restore_level(in.boolean());
}

} // namespace sim
