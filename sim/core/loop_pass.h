// One pass of a loop, worked out without running it: the machine's fast-
// forward of loops that wait (a countdown held in memory, a bounded poll of
// a peripheral's status register) asks what one pass does from the state
// the core is in, as a function of the loop's counter.
//
// The pass is interpreted from the loop's head until control comes back to
// it, following every branch. Values are either known numbers or the
// counter plus a known number (the counter is a RAM word or a register
// that each pass steps by a constant); flags are either known or the result
// of comparing counter + a with a known number. The pass fails (and the loop
// is not fast-forwarded) on anything outside that: an instruction the
// interpreter does not know, a store to a peripheral, a read of a
// peripheral register whose reading is not free of side effects, an
// address that depends on the counter, a pass longer than kMaxSteps.
//
// Known instructions: the 16-bit data-processing, shift, compare, move,
// load/store (immediate, register, SP- and PC-relative), PUSH/POP, ADD/SUB
// SP, extends, IT, NOP, B, B<cond>, CBZ/CBNZ, BX; the 32-bit data processing
// with a modified or plain immediate and with a shifted register, MOVW,
// LDR/STR/LDRH/STRH/LDRB/STRB (immediate and register forms), LDM/STM/PUSH/
// POP, B.W, B<cond>.W and BL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class LoopMemory {
public:
    virtual ~LoopMemory() = default;
    // Code bytes at an address (four readable), or nullptr.
    virtual const uint8_t* code(uint32_t address) = 0;
    // A data load the pass makes (`size` 1, 2 or 4). False where the pass
    // must not read: a peripheral register with side effects, no memory.
    virtual bool load(uint32_t address, unsigned size, uint32_t& value) = 0;
    // Can the pass store here (RAM)?
    virtual bool storable(uint32_t address, unsigned size) = 0;
};

// counter + offset (symbolic) or a plain number.
struct LoopValue {
    uint32_t value = 0;
    bool counter = false;
    bool operator==(const LoopValue&) const = default;
};

struct LoopFlags {
    bool symbolic = false;
    uint32_t nzcv = 0; // known flags, bits 31..28
    // symbolic: the flags of (counter + a.value) - b
    uint32_t a = 0, b = 0;
    // NZCV for a given counter value.
    uint32_t at(uint32_t counter) const;
};

struct LoopCondition {
    LoopFlags flags;
    unsigned cond; // ARM condition code
    bool passed;   // in this pass
};

struct LoopPass {
    // Where the counter lives: a RAM word or a register (or nowhere: the
    // pass only reads).
    enum class Counter { None, Register, Memory };
    Counter counter_kind = Counter::None;
    unsigned counter_reg = 0;
    uint32_t counter_address = 0;

    // The state at the head again, after the pass.
    LoopValue regs[16];
    LoopFlags flags;
    std::map<uint32_t, std::pair<LoopValue, unsigned>> stores; // address -> value, size
    std::vector<LoopCondition> conditions;                     // decided by the counter
    std::vector<uint32_t> blocks; // addresses where control flow arrived (for breakpoints)
    unsigned steps = 0;
    std::vector<uint32_t> peripheral_reads;     // addresses
    uint16_t inputs = 0;                        // registers read before the pass wrote them
    bool flags_input = false;                   // flags read before the pass set them
    std::map<uint32_t, unsigned> memory_inputs; // RAM read before the pass stored there

    bool ok = false;
    std::string why; // when not ok
};

struct LoopStart {
    uint32_t regs[16]; // r15 = the head's address
    uint32_t xpsr;
};

// Interprets one pass from `start` (counter as given) until the PC is back
// at `head`.
LoopPass interpret_loop_pass(LoopMemory& memory, const LoopStart& start, uint32_t head,
                             LoopPass::Counter counter_kind, unsigned counter_reg,
                             uint32_t counter_address);

constexpr unsigned kLoopMaxSteps = 400;

// How many passes from now (counter = `counter` at the start of the first)
// take the same path as the analysed one, each stepping the counter by
// `step` (added per pass, as a 32-bit two's complement number).
uint64_t loop_passes_alike(const LoopPass& pass, uint32_t counter, uint32_t step, uint64_t limit);

} // namespace sim
