// The Cortex-M3's data watchpoint and trace unit (DWT, 0xE0001000) and
// instrumentation trace macrocell (ITM, 0xE0000000) as far as software uses
// them, and the STM32F10x's MCU debug component (DBGMCU, 0xE0042000), after
// the ARMv7-M Architecture Reference Manual and RM0008.
//
// DWT
//   - CYCCNT counts core clock cycles while DEMCR.TRCENA and CTRL.CYCCNTENA
//     are both set, exactly as the machine counts cycles (the cycle of the
//     access inside a block), and wraps at 32 bits; it keeps counting while
//     the core sleeps (the DWT runs on the free-running clock). Writes set it.
//   - CTRL reads NUMCOMP = 4 (four comparators) with the enables software
//     wrote. The event counters (CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT)
//     read 0; enabling them, the comparators (FUNCTION != 0) and PC sampling
//     are reported as unimplemented. PCSR reads the address of the block
//     the core is executing.
//   - The CoreSight lock (LAR, LSR) and identification registers: LSR reads
//     "not locked", the PID/CID registers the Cortex-M3's DWT values.
// ITM
//   - The stimulus ports STIM0..31: a write of 8, 16 or 32 bits to an
//     enabled port (TER) goes out on the trace port (SWO) while TCR.ITMENA
//     and DEMCR.TRCENA are set; a read returns FIFOREADY (1) then, 0 while
//     the ITM is off. The trace port's output is what a probe capturing SWO
//     receives (on_output), byte for byte; its timing (the SWO baud rate,
//     the TPIU) is not modelled, nor are timestamps, synchronisation and
//     the DWT's hardware-source packets.
//   - TER, TPR, TCR are stored; they are written only after the CoreSight
//     lock is opened (LAR = 0xC5ACCE55; LSR reads 3 while locked, 1 after),
//     as firmware that sets up the ITM itself does. TPR's unprivileged
//     access control is not enforced.
//   - With no probe, the ITM is as at reset: off, so the usual "send a
//     character if the ITM and port 0 are enabled" writes nothing. With a
//     probe capturing SWO (set_probe), the probe's set-up is done at every
//     reset: DEMCR.TRCENA (by the machine), ITMENA and port 0 enabled.
// DBGMCU
//   - IDCODE 0x10036414: DEV_ID 0x414 (high density), REV_ID 0x1003.
//   - CR stored (DBG_SLEEP, DBG_STOP, DBG_STANDBY, the trace pins, and the
//     freeze bits of the watchdogs and timers, which matter only while a
//     debugger halts the core: the simulator's GDB stop halts everything).
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Itm : public Peripheral {
public:
    // `trace_enabled`: DEMCR.TRCENA.
    Itm(Diagnostics* diag, std::function<bool()> trace_enabled);

    const char* name() const override { return "ITM"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // A probe capturing SWO is attached (see above).
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    void set_probe(bool on) { probe_ = on; }
    bool probe() const { return probe_; }
    // What the stimulus ports send: the port and the payload's bytes.
    std::function<void(int port, const uint8_t* bytes, unsigned count)> on_output;

private:
    bool enabled() const { return (tcr_ & 1) && trace_enabled_(); }

    Diagnostics* diag_;
    std::function<bool()> trace_enabled_;
    bool probe_ = false;
    bool locked_ = true;
    uint32_t ter_ = 0, tpr_ = 0, tcr_ = 0;
};

class Dwt : public Peripheral {
public:
    // `cycle_now`: the core cycle of the access being served; `trace_enabled`:
    // DEMCR.TRCENA; `pc_sample`: the address the core is executing.
    Dwt(Diagnostics* diag, std::function<uint64_t()> cycle_now, std::function<bool()> trace_enabled,
        std::function<uint32_t()> pc_sample);

    const char* name() const override { return "DWT"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    uint32_t cyccnt() const;
    // DEMCR.TRCENA changed (the DWT is enabled from the SCS).
    void enables_changed();

private:
    bool counting() const { return (ctrl_ & 1) && trace_enabled_(); }
    void rebase();

    Diagnostics* diag_;
    std::function<uint64_t()> cycle_now_;
    std::function<bool()> trace_enabled_;
    std::function<uint32_t()> pc_sample_;
    uint32_t ctrl_ = 0;
    uint32_t cyccnt_ = 0;     // value at base_cycle_ (or frozen)
    uint64_t base_cycle_ = 0; // core cycle at which cyccnt_ held
    bool was_counting_ = false;
    uint32_t comp_[4] = {}, mask_[4] = {}, function_[4] = {};
};

class Dbgmcu : public Peripheral {
public:
    static constexpr uint32_t kIdcode = 0x10036414;
    explicit Dbgmcu(Diagnostics* diag) : diag_(diag) {}
    const char* name() const override { return "DBGMCU"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // DBGMCU_CR is reset by a power-on reset only.
    void reset() override {}
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override { out.u32(cr_); }
    void restore(SnapshotReader& in) override { cr_ = in.u32(); }

private:
    Diagnostics* diag_;
    uint32_t cr_ = 0;
};

} // namespace sim
