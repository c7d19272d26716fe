// Cycles per instruction of the Cortex-M3, from the processor's published
// instruction timings (Cortex-M3 Technical Reference Manual, "Processor
// instruction timings"), fixed per instruction when it is translated.
//
// What is charged (P is the pipeline refill of a taken branch, 2 here; a
// branch into flash adds the programmed wait states once when the prefetch
// buffer is on, as the refill fetches from the flash):
//   data processing, moves, compares, IT, hints, barriers    1
//   MUL, MULS                                                 1
//   MLA, MLS                                                  2
//   UMULL, SMULL (3..5)                                       4
//   UMLAL, SMLAL (4..7)                                       5
//   SDIV, UDIV (2..12, early termination on the operands)     7
//   LDR of one register (any width)                          2
//   STR of one register (the write buffer takes the data)    1
//   a load from flash (literal pools, constant tables)       + wait states
//   LDRD, STRD                                                3
//   LDM, STM, PUSH, POP of N registers                       1 + N
//   unconditional branches (B, BL, BX, BLX, a write to PC
//   by POP, LDR, LDM, MOV, ADD)                              + P (+ ws)
//   TBB, TBH                                                 2 + P (+ ws)
//   conditional branches (B<c>, CBZ, CBNZ): backward ones are
//   charged as taken (loops), forward ones as not taken      1 or 1 + P
// The instructions an IT block covers cost one cycle each whether or not
// they execute; that cycle is charged with the IT instruction and the
// member pays the rest of its cost only when it executes.
// Without the prefetch buffer every instruction fetch line (64 bits) of flash
// code costs the wait states, charged to the instruction that begins it.
// An instruction's cost depends on nothing but itself (and whether it is in
// an IT block): where the engine splits straight-line code (a breakpoint, a
// fast-forward check) changes no count. Not modelled for that reason: the
// pipelining of neighbouring loads and stores (the second takes 1 cycle on
// the chip), and the lines a branch into the middle of a line fetches.
#pragma once

#include "sim/core/thumb.h"

#include <cstdint>

namespace sim {

struct CycleParams {
    unsigned flash_wait_states = 0;
    bool prefetch = true;
};

constexpr uint32_t kBranchRefillCycles = 2;

// Cycles of the instruction `insn` (decoded at its address), and whether it
// is an instruction of an IT block (`it_member`).
uint32_t instruction_cycles(const thumb::Insn& insn, bool it_member, const CycleParams& params);

// Whether an address holds flash (or its alias at 0), for wait states.
constexpr bool in_flash(uint32_t address) {
    return address < 0x00080000u || address - 0x08000000u < 0x00080000u;
}

} // namespace sim
