/*
 * Code run from SRAM, as firmware does for a flash-programming routine or a
 * fast interrupt handler: a routine copied into RAM runs there, and after it
 * is rewritten in place (followed by the ISB the architecture asks for after
 * a change to code) the new instructions run, not the old ones.
 */
#include "probe.h"

/* A Thumb routine: adds r0, r0, #imm; bx lr. Aligned for halfword fetches. */
static volatile uint16_t routine[2] __attribute__((aligned(4)));

static uint32_t call_routine(uint32_t argument) {
    uint32_t (*fn)(uint32_t) = (uint32_t(*)(uint32_t))((uintptr_t)routine | 1u);
    return fn(argument);
}

static void write_routine(uint8_t imm) {
    routine[0] = (uint16_t)(0x3000u | imm); /* adds r0, #imm */
    routine[1] = 0x4770u;                   /* bx lr */
    __asm__ volatile("dsb\n isb" ::: "memory");
}

int main(void) {
    write_routine(1);
    probe_note(call_routine(41));
    probe_note(call_routine(99));
    write_routine(2);
    probe_note(call_routine(41));
    probe_finish();
}
