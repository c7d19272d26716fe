/*
 * Guest accesses to three debug blocks are decoded here by word offset, each block keeping its own
 * registers. The cycle counter is not ticked: it is a stored value plus the core cycles elapsed
 * since a base cycle, folded together whenever counting may start or stop. The trace unit sends
 * the bytes written to an enabled stimulus port to a callback and guards its set-up registers with
 * a lock. The MCU debug block holds a constant identification and one control register that a
 * reset leaves alone.
 */
#include "sim/periph/debug_units.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

namespace sim {

Dwt::Dwt(Diagnostics* diag, std::function<uint64_t()> cycle_now,
         std::function<bool()> trace_enabled, std::function<uint32_t()> pc_sample)
    : diag_(diag), cycle_now_(std::move(cycle_now)), trace_enabled_(std::move(trace_enabled)),
      pc_sample_(std::move(pc_sample)) {}

// A base cycle of 0 does no harm while was_counting_ is false, since cyccnt() then ignores it; the
// next rebase() or write to CYCCNT sets a real one.
void Dwt::reset() {
    ctrl_ = 0;
    cyccnt_ = 0;
    base_cycle_ = 0;
    was_counting_ = false;
    for (int i = 0; i < 4; ++i)
        comp_[i] = mask_[i] = function_[i] = 0;
}

// It tests was_counting_ and not counting(): when an enable has just changed, the cycles since the
// base still belong to the old state. The difference is cut to 32 bits and the sum wraps:
// 0xFFFFFFF0 stored at cycle 1000 reads 0x10 at cycle 1032.
uint32_t Dwt::cyccnt() const {
    if (!was_counting_)
        return cyccnt_;
    return cyccnt_ + static_cast<uint32_t>(cycle_now_() - base_cycle_);
}

// To be called after the trace enable has changed: rebase() settles the elapsed cycles under the
// remembered state and only then takes up the new one.
void Dwt::enables_changed() {
    rebase();
}

// The order matters. cyccnt() needs the old base and the old flag, so the value is folded first;
// moving the base earlier would lose the cycles counted so far.
void Dwt::rebase() {
    cyccnt_ = cyccnt();
    base_cycle_ = cycle_now_();
    was_counting_ = counting();
}

uint32_t Dwt::read(uint32_t offset, unsigned size) {
    const uint32_t o = offset & ~3u;
    uint32_t v = 0;
    if (o == 0x000) {
        // The top four bits hold 4, the number of comparators; the mask applied on writing keeps
        // software from changing them.
        v = 0x40000000u | ctrl_;
    } else if (o == 0x004) {
        v = cyccnt();
    } else if (o >= 0x008 && o <= 0x018) {
        v = 0;
    } else if (o == 0x01C) {
        v = pc_sample_ ? pc_sample_() : 0;
    } else if (o >= 0x020 && o < 0x060) {
        // Four comparators of 16 bytes each: offset 0x038 gives n = 1 and r = 8, the FUNCTION
        // register of comparator 1. The fourth word of each group reads 0.
        const unsigned n = (o - 0x020) / 16, r = (o - 0x020) % 16;
        v = r == 0 ? comp_[n] : r == 4 ? mask_[n] : r == 8 ? function_[n] : 0;
    } else if (o == 0xFB4) {
        v = 0; // LSR: lock not present
    } else if (o >= 0xFD0) {
        // CoreSight identification of the Cortex-M3 DWT (PID4..7, PID0..3,
        // CID0..3).
        static constexpr uint32_t kIds[12] = {0x04, 0x00, 0x00, 0x00, 0x02, 0xB0,
                                              0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
        // 0xFD0 picks entry 0 and 0xFFC entry 11, the last; the index relies on offsets below
        // 0x1000.
        v = kIds[(o - 0xFD0) / 4];
    } else if (diag_) {
        diag_->guest_error("DWT: read of unknown offset " + hex(o, 3));
    }
    return read_lanes(v, offset, size);
}

void Dwt::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t o = offset & ~3u;
    if (size != 4 && diag_)
        diag_->guest_error("DWT: " + std::to_string(size * 8) + "-bit write to " + hex(o, 3) +
                           " (word registers)");
    if (o == 0x000) {
        // Cycles up to this write are counted under the old CTRL, so this comes before ctrl_
        // changes; was_counting_ is then taken again from the new value. Clearing the enable
        // freezes the count and setting it later resumes from there.
        rebase();
        ctrl_ = value & 0x007F1FFFu;
        if ((value & 0x007F1000u) && diag_)
            diag_->unimplemented("DWT: event counters and PC sampling (CTRL " + hex8(value) + ")");
        was_counting_ = counting();
        return;
    }
    if (o == 0x004) {
        // The written value holds from the current cycle on. Elapsed cycles need no folding, as
        // the write replaces them.
        cyccnt_ = value;
        base_cycle_ = cycle_now_();
        was_counting_ = counting();
        return;
    }
    if (o >= 0x008 && o <= 0x018)
        return; // event counters: written values are dropped with the counters
    if (o >= 0x020 && o < 0x060) {
        const unsigned n = (o - 0x020) / 16, r = (o - 0x020) % 16;
        if (r == 0)
            comp_[n] = value;
        else if (r == 4)
            mask_[n] = value & 0x1F;
        else if (r == 8) {
            // The comparator's settings are stored and read back even though a nonzero function is
            // only reported and matches nothing.
            function_[n] = value & 0x0000FFFFu;
            if ((value & 0xF) && diag_)
                diag_->unimplemented("DWT: comparator " + std::to_string(n) + " (FUNCTION " +
                                     hex8(value) + ")");
        }
        return;
    }
    if (o == 0xFB0)
        return; // LAR
    if (diag_)
        diag_->guest_error("DWT: write to unknown offset " + hex(o, 3));
}

Itm::Itm(Diagnostics* diag, std::function<bool()> trace_enabled)
    : diag_(diag), trace_enabled_(std::move(trace_enabled)) {}

// The probe's set-up is assigned directly, so it gets past the lock, which stays closed for the
// firmware. set_probe() only stores its flag, so a change shows in these registers at the next
// reset.
void Itm::reset() {
    locked_ = true;
    ter_ = tpr_ = tcr_ = 0;
    if (probe_) {
        // What a debugger's SWO set-up writes: ITMENA, port 0.
        tcr_ = 1u << 0;
        ter_ = 1u << 0;
    }
}

uint32_t Itm::read(uint32_t offset, unsigned size) {
    const uint32_t o = offset & ~3u;
    uint32_t v = 0;
    if (o < 0x080) {
        // The same answer for all 32 ports: it depends on the unit being on, not on the port's bit
        // in TER.
        v = enabled() ? 1 : 0; // FIFOREADY: the probe takes every byte
    } else if (o == 0xE00) {
        v = ter_;
    } else if (o == 0xE40) {
        v = tpr_;
    } else if (o == 0xE80) {
        // The mask used when writing TCR leaves out bit 23, so software cannot make it read as set
        // either.
        v = tcr_; // BUSY (bit 23) never: nothing is held back
    } else if (o == 0xFB4) {
        // Bit 0 says that a lock exists and bit 1 that it is closed.
        v = locked_ ? 3 : 1; // SLI, SLK
    } else if (o >= 0xFD0) {
        // CoreSight identification of the Cortex-M3 ITM (PID4..7, PID0..3,
        // CID0..3).
        static constexpr uint32_t kIds[12] = {0x04, 0x00, 0x00, 0x00, 0x01, 0xB0,
                                              0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
        v = kIds[(o - 0xFD0) / 4];
    } else if (o != 0xFB0 && diag_) {
        diag_->guest_error("ITM: read of unknown offset " + hex(o, 3));
    }
    return read_lanes(v, offset, size);
}

void Itm::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t o = offset & ~3u;
    if (o == 0xFB0) {
        // Handled ahead of the lock test, or the lock could never be opened. Any value other than
        // the key closes it again.
        locked_ = value != 0xC5ACCE55u;
        return;
    }
    // Stimulus ports also come before the lock test: firmware may send while the lock is closed,
    // as it must when only the probe has set up the unit.
    if (o < 0x080) {
        const int port = static_cast<int>(o / 4);
        if (!enabled() || !((ter_ >> port) & 1))
            return; // the port is off: the write goes nowhere
        uint8_t bytes[4];
        // Lowest byte first: a 32-bit write of 0x44434241 sends 0x41, 0x42, 0x43, 0x44. The buffer
        // holds four bytes, so size must not exceed 4.
        for (unsigned i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        if (on_output)
            on_output(port, bytes, size);
        return;
    }
    // From here on a closed lock drops the write, whichever offset it names.
    if (locked_) {
        if (diag_)
            diag_->guest_error("ITM: write to " + hex(o, 3) +
                               " while the lock is closed (LAR = 0xC5ACCE55 opens it; ignored)");
        return;
    }
    if (o == 0xE00)
        ter_ = value;
    else if (o == 0xE40)
        tpr_ = value & 0xF;
    else if (o == 0xE80)
        tcr_ = value & 0x007F0F1Fu;
    else if (diag_)
        diag_->guest_error("ITM: write to unknown offset " + hex(o, 3));
}

uint32_t Dbgmcu::read(uint32_t offset, unsigned size) {
    const uint32_t o = offset & ~3u;
    uint32_t v = 0;
    if (o == 0x000)
        v = kIdcode;
    else if (o == 0x004)
        v = cr_;
    else if (diag_)
        diag_->guest_error("DBGMCU: read of unknown offset " + hex(o, 3));
    return read_lanes(v, offset, size);
}

void Dbgmcu::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t o = offset & ~3u;
    if (o == 0x004) {
        // Bits outside the mask are dropped and read back 0.
        cr_ = apb_widen(size, value) & 0x003FFF27u;
        return;
    }
    if (diag_)
        diag_->guest_error("DBGMCU: write to " + std::string(o == 0
                                                                 ? "read-only IDCODE"
                                                                 : "unknown offset " + hex(o, 3)));
}

} // namespace sim

namespace sim {

// probe_ is left out: it describes what is attached to the simulator, so a restore keeps the
// present setting.
void Itm::save(SnapshotWriter& out) const {
    out.boolean(locked_);
    out.u32(ter_);
    out.u32(tpr_);
    out.u32(tcr_);
}

void Itm::restore(SnapshotReader& in) {
    locked_ = in.boolean();
    ter_ = in.u32();
    tpr_ = in.u32();
    tcr_ = in.u32();
}

// The count is saved unfolded, as value, base and flag. After a restore it is right only if
// cycle_now_ continues from the cycle count of the saved run, since elapsed cycles are measured
// from the saved base.
void Dwt::save(SnapshotWriter& out) const {
    out.u32(ctrl_);
    out.u32(cyccnt_);
    out.u64(base_cycle_);
    out.boolean(was_counting_);
    for (int i = 0; i < 4; ++i) {
        out.u32(comp_[i]);
        out.u32(mask_[i]);
        out.u32(function_[i]);
    }
}

// The flag is read back, not worked out from counting(), so the result does not depend on whether
// the trace enable has been restored yet.
void Dwt::restore(SnapshotReader& in) {
    ctrl_ = in.u32();
    cyccnt_ = in.u32();
    base_cycle_ = in.u64();
    was_counting_ = in.boolean();
    for (int i = 0; i < 4; ++i) {
        comp_[i] = in.u32();
        mask_[i] = in.u32();
        function_[i] = in.u32();
    }
}

} // namespace sim
