#include "sim/core/cycle_model.h"

namespace sim {

namespace {

// Long multiplies and multiply-accumulates (32-bit encodings 0xFB0x..0xFBEx).
uint32_t multiply_cycles(const thumb::Insn& i) {
    if (i.length != 4 || (i.hw1 & 0xFF80) < 0xFB00 || (i.hw1 & 0xFF80) > 0xFB80)
        return 0;
    const unsigned op1 = (i.hw1 >> 4) & 7, op2 = (i.hw2 >> 4) & 0xF;
    if ((i.hw1 & 0xFF80) == 0xFB00) { // MUL, MLA, MLS and the 16x16 forms
        if (op1 == 0 && op2 == 0)
            return ((i.hw2 >> 12) & 0xF) == 0xF ? 1 : 2; // MUL : MLA
        if (op1 == 0 && op2 == 1)
            return 2; // MLS
        return 0;
    }
    switch (op1) {
    case 0: // SMULL
    case 2: // UMULL
        return 4;
    case 4: // SMLAL
    case 6: // UMLAL
        return 5;
    default:
        return 0; // SDIV/UDIV (op1 1, 3) are divides
    }
}

// A load into the PC (the decoder keeps the PC out of `writes`): POP with
// PC, LDM or POP.W with bit 15 of the list, LDR.W with Rt = PC.
bool writes_pc(const thumb::Insn& i) {
    if (i.kind != thumb::Kind::Load)
        return false;
    if (i.length == 2)
        return (i.hw1 & 0xFF00) == 0xBD00;
    return i.multiple ? (i.hw2 & 0x8000) != 0 : (i.hw2 >> 12) == 15;
}

// Table branches: TBB/TBH (0xE8D0 with hw2 0xF00x / 0xF01x).
bool table_branch(const thumb::Insn& i) {
    return i.length == 4 && (i.hw1 & 0xFFF0) == 0xE8D0 && (i.hw2 & 0xFFE0) == 0xF000;
}

// BX, BLX (register), and the 16-bit ADD/MOV with Rd = PC.
bool register_branch(const thumb::Insn& i) {
    if (i.length != 2)
        return false;
    if ((i.hw1 & 0xFF00) == 0x4700) // BX, BLX
        return true;
    if ((i.hw1 & 0xFC00) == 0x4400 && (i.hw1 & 0x0300) != 0x0100) // ADD/MOV (high)
        return (((i.hw1 >> 4) & 8) | (i.hw1 & 7)) == 15;
    return false;
}

// BL (0xF000 D000 form): always taken.
bool branch_with_link(const thumb::Insn& i) {
    return i.length == 4 && (i.hw1 & 0xF800) == 0xF000 && (i.hw2 & 0xD000) == 0xD000;
}

// CBZ, CBNZ.
bool compare_branch(const thumb::Insn& i) {
    return i.length == 2 && (i.hw1 & 0xF500) == 0xB100;
}

} // namespace

uint32_t instruction_cycles(const thumb::Insn& insn, bool it_member, const CycleParams& params) {
    const bool flash = in_flash(insn.address);
    const uint32_t refill =
        kBranchRefillCycles + (flash && params.prefetch ? params.flash_wait_states : 0);
    uint32_t c = 1;
    if (const uint32_t m = multiply_cycles(insn)) {
        c = m;
    } else if (insn.divide) {
        c = 7;
    } else if (table_branch(insn)) {
        c = 2 + refill;
    } else if (insn.kind == thumb::Kind::Load || insn.kind == thumb::Kind::Store) {
        if (insn.multiple)
            c = 1 + insn.count;
        else if (insn.count == 2)
            c = 3; // LDRD, STRD
        else
            c = insn.kind == thumb::Kind::Load ? 2 : 1;
        // A load from flash waits for it: literal pools are PC-relative.
        if (insn.kind == thumb::Kind::Load && insn.rn == 15 && flash)
            c += params.flash_wait_states;
        if (writes_pc(insn))
            c += refill;
    } else if (insn.branch || branch_with_link(insn) || register_branch(insn)) {
        c = 1 + refill;
    } else if (insn.cond_branch || compare_branch(insn)) {
        const bool backward = insn.cond_branch ? insn.target <= insn.address : false;
        c = backward ? 1 + refill : 1;
    }
    if (!params.prefetch && flash && params.flash_wait_states) {
        // Each 64-bit fetch line costs the wait states once: charged to the
        // instruction whose bytes begin the line.
        for (uint32_t a = insn.address; a < insn.address + insn.length; a += 2)
            if ((a & 7u) == 0)
                c += params.flash_wait_states;
    }
    if (insn.sets_it) {
        const unsigned mask = insn.hw1 & 0xF;
        const unsigned members = mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1;
        c += members;
    }
    if (it_member)
        c = c > 0 ? c - 1 : 0;
    return c;
}

} // namespace sim
