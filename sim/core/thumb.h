// A small decoder of the Thumb-2 instruction set of the Cortex-M3 (ARMv7-M),
// for what the machine must know about an instruction without running it:
// its length, whether and where it reads or writes memory, which registers
// it writes, and the few instructions the exception model treats specially
// (WFI, WFE, SEV, UDF, divides, exclusive and multiple accesses, branches).
//
// The CPU library runs the code; this decoder only looks at it. The machine
// uses it to find the faulting instruction of a bus fault inside a
// translated block (the library reports the block's start), to recognise
// loops that can only wait (`b .` in a handler), and to see which blocks end
// in a sleep instruction, to name a faulting instruction in messages, and
// to find the ARMv8-M encodings the CPU library would execute.
//
// Decoded: every 16-bit encoding; of the 32-bit encodings the loads and
// stores (single, dual, multiple, exclusive, table branches), data
// processing and multiplies (for the registers they write), divides,
// branches, hints, barriers, MSR/MRS, coprocessor and permanently undefined
// space. Anything else decodes as Kind::Other with its length.
#pragma once

#include <cstdint>
#include <string>

namespace sim::thumb {

enum class Kind : uint8_t {
    Other,     // no memory access, nothing special
    Load,      // one or more reads (LDR*, LDM, POP, LDRD, LDREX, TBB/TBH)
    Store,     // one or more writes (STR*, STM, PUSH, STRD, STREX)
    Undefined, // UDF, or an encoding the Cortex-M3 does not implement
    Coprocessor,
};

struct Insn {
    uint32_t address = 0;
    uint8_t length = 2; // bytes
    uint16_t hw1 = 0, hw2 = 0;
    Kind kind = Kind::Other;

    // Memory access (Load / Store). The address is
    //   base (rn, or the word-aligned PC + 4 for rn == 15)
    //   + (index ? offset : 0), offset = imm, or rm << shift
    // and `count` accesses of `size` bytes follow each other from there.
    uint8_t rn = 0xFF;
    uint8_t rm = 0xFF;
    uint8_t shift = 0;
    int32_t imm = 0;   // signed offset (already negated for U = 0)
    bool index = true; // offset applied before the access (else post-index)
    bool writeback = false;
    uint8_t size = 0;          // bytes per access
    uint8_t count = 0;         // number of accesses
    bool aligned_only = false; // LDM/STM/LDRD/STRD/LDREX/STREX: unaligned faults always
    bool multiple = false;     // LDM/STM/PUSH/POP: writeback adds 4 per register

    uint16_t writes = 0; // registers written (bit n = Rn), flags not counted

    // Special instructions.
    bool wfi = false, wfe = false, sev = false, nop = false;
    bool divide = false;      // SDIV/UDIV; divisor in rm
    bool branch = false;      // unconditional branch to an immediate target
    bool cond_branch = false; // conditional branch (B<c>, B<c>.W) to `target`
    uint32_t target = 0;
    bool sets_it = false; // an IT instruction
};

// Decodes the instruction at `code` (two or four bytes available), whose
// address is `address`.
Insn decode(const uint8_t* code, uint32_t address);

// The bytes a memory instruction accesses when the registers hold `regs`
// (r0..r15, with r15 the instruction's own address). False for an
// instruction without memory access.
bool access(const Insn& insn, const uint32_t regs[16], uint32_t& start, uint32_t& length);

// Registers the address computation reads.
uint16_t address_registers(const Insn& insn);

// The mnemonic of a memory instruction, as a disassembler names it ("STR",
// "LDRSH", "PUSH", "LDREXB", "TBB"), of a few others the fault messages
// name ("UDF", "BKPT", "SVC", "SDIV"), else "instruction".
std::string mnemonic(const Insn& insn);

// An encoding the ARMv8-M architecture added and the Cortex-M3 (ARMv7-M)
// does not have: TT*, SG, the load-acquire/store-release family (LDA*,
// STL*) and MSR/MRS of the stack limit registers MSPLIM and PSPLIM. The
// core takes a UsageFault (UNDEFINSTR) on them.
bool armv8m_only(const Insn& insn);

// An encoding of ARMv7E-M's DSP extension (saturating and parallel
// arithmetic, SEL, the halfword, dual and most-significant-word multiplies,
// UMAAL, USAD8, PKHBT/PKHTB, extend-and-add and the 16-bit extends,
// SSAT16/USAT16), or an unallocated one beside them in the multiply space:
// the Cortex-M3 takes a UsageFault (UNDEFINSTR) on them. `hw2` is the
// second halfword of a 32-bit instruction.
bool armv7em_only(uint16_t hw1, uint16_t hw2);

// An encoding the Cortex-M3 does not have that a CPU library would execute
// (either of the above), and what it is, for messages.
bool not_on_cortex_m3(const Insn& insn);
std::string absent_from_cortex_m3(const Insn& insn);

} // namespace sim::thumb
