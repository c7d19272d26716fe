/*
 * Holds the AFIO registers as stored values from which the board routes its pins. read() and
 * write() align the offset, turn the access away while the AFIO clock is off, and hand whole words
 * to read_reg() and write_reg(), which keep just the implemented bits in s_. No pin moves here: a
 * write to MAPR or EXTICR, or a reset, calls a hook after s_ is updated, so a hook that asks
 * exti_port(), usart_remap() or state() finds the new values.
 */
#include "sim/periph/afio.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

constexpr uint32_t kEvcrMask = 0xFF;
constexpr uint32_t kEvoe = 1u << 7;
constexpr uint32_t kMaprMask = 0x001FFFFF;
constexpr uint32_t kTimerRemaps = 0x00001FC0; // TIM1_REMAP..TIM4_REMAP
// These bits lie outside kMaprMask, so they stay out of s_.mapr and MAPR reads back without them.
constexpr uint32_t kSwjCfg = 7u << 24;
constexpr uint32_t kExticrMask = 0xFFFF;
constexpr uint32_t kMapr2Mask = 0x07E0;
// USART1_REMAP, USART2_REMAP, USART3_REMAP[1:0]: modelled.
constexpr uint32_t kMaprUsart = 0x3Cu;
// CAN_REMAP[1:0]: the board routes the CAN pins to its transceiver by it.
constexpr uint32_t kCanRemap = 3u << 13;

} // namespace

Afio::Afio(Diagnostics* diag) : diag_(diag) {}

void Afio::reset() {
    s_ = State{};
    // The hooks run even if the registers were 0 already, so they must accept a call without a
    // change.
    if (on_exticr_change)
        on_exticr_change();
    if (on_mapr_change)
        on_mapr_change();
}

int Afio::exti_port(int line) const {
    if (line < 0 || line > 15)
        return -1;
    const uint32_t code = (s_.exticr[line / 4] >> (4 * (line % 4))) & 0xF;
    return code <= 6 ? static_cast<int>(code) : -1;
}

// An unknown USART number gives 0, the same as no remap. USART3's reserved value 2 is returned as
// stored, so the caller has to handle it.
int Afio::usart_remap(int usart) const {
    switch (usart) {
    case 1:
        return (s_.mapr >> 2) & 1;
    case 2:
        return (s_.mapr >> 3) & 1;
    case 3:
        return (s_.mapr >> 4) & 3;
    default:
        return 0;
    }
}

uint32_t Afio::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (!clock_on()) {
        if (diag_)
            diag_->guest_error("AFIO: read at " + hex(word_offset) +
                               " while the AFIO clock is off (reads 0)");
        return 0;
    }
    return read_lanes(read_reg(word_offset), offset, size);
}

void Afio::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    if (!clock_on()) {
        if (diag_)
            diag_->guest_error("AFIO: write to " + hex(word_offset) +
                               " while the AFIO clock is off (ignored)");
        return;
    }
    // A byte write of 0x12 arrives as 0x12121212, so a narrow write replaces the whole register,
    // not one lane.
    write_reg(word_offset, apb_widen(size, value));
}

uint32_t Afio::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return s_.evcr;
    case 0x04:
        return s_.mapr; // SWJ_CFG is write-only
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14:
        return s_.exticr[(offset - 0x08) / 4];
    case 0x1C:
        return s_.mapr2;
    default:
        if (diag_)
            diag_->guest_error("AFIO: read of unknown offset " + hex(offset));
        return 0;
    }
}

void Afio::write_reg(uint32_t offset, uint32_t value) {
    auto unimplemented = [this](const char* what) {
        if (diag_)
            diag_->unimplemented(std::string("AFIO: ") + what);
    };
    switch (offset) {
    case 0x00:
        s_.evcr = value & kEvcrMask;
        if (s_.evcr & kEvoe)
            unimplemented("Cortex event output (EVCR.EVOE) is not modelled");
        break;
    case 0x04: {
        s_.mapr = value & kMaprMask;
        s_.swj_cfg = (value & kSwjCfg) >> 24;
        // Tests the stored value, not the change, so the report comes with each MAPR write that
        // has such a bit set.
        if (s_.mapr & ~(kMaprUsart | kTimerRemaps | kCanRemap))
            unimplemented("pin remapping (MAPR) other than the USARTs', TIM1..TIM4's and CAN's "
                          "is not modelled; those pins keep their default functions");
        if (((s_.mapr >> 4) & 3) == 2 && diag_)
            diag_->guest_error("AFIO: USART3_REMAP value 10 is reserved (USART3 keeps its "
                               "default pins)");
        if (s_.swj_cfg)
            unimplemented("debug port configuration (SWJ_CFG) is stored only");
        if (on_mapr_change)
            on_mapr_change();
        break;
    }
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: {
        const uint32_t fields = value & kExticrMask;
        s_.exticr[(offset - 0x08) / 4] = fields;
        for (int i = 0; i < 4; ++i)
            if (((fields >> (4 * i)) & 0xF) > 6 && diag_)
                diag_->guest_error("AFIO: EXTICR" + std::to_string((offset - 0x08) / 4 + 1) +
                                   " selects a reserved port for EXTI line " +
                                   std::to_string((offset - 0x08) + i) + " (no pin)");
        if (on_exticr_change)
            on_exticr_change();
        break;
    }
    case 0x1C:
        s_.mapr2 = value & kMapr2Mask;
        if (s_.mapr2)
            unimplemented("pin remapping (MAPR2) is not modelled");
        break;
    default:
        if (diag_)
            diag_->guest_error("AFIO: write to unknown offset " + hex(offset));
        break;
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Afio::save(SnapshotWriter& out) const {
    out.pod(s_);
}

void Afio::restore(SnapshotReader& in) {
    // The change hooks are not called here, so whatever was derived from these registers is not
    // refreshed by a restore.
    in.pod(s_);
}

} // namespace sim
