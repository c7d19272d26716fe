// The plain-CPU benchmark as a bare Cortex-M3 image: the vector table, a
// reset handler that copies .data and clears .bss, then ITERATIONS passes of
// the kernels (work.c) and their result printed through ARM semihosting
// (SYS_WRITE0 for the text, SYS_WRITEC for the newline), then SYS_EXIT with
// ADP_Stopped_ApplicationExit. A debugger or simulator that serves
// semihosting (QEMU's -semihosting, boardsim --semihosting) shows the line
// and ends the run; the same image therefore runs unchanged on each.
//
// No clock or peripheral set-up: the core runs as out of reset, so nothing
// here depends on the part it runs on beyond flash at 0x08000000 and 8 KB of
// SRAM at 0x20000000 (cpu_work.ld).
#include "../bare_vectors.h"
#include "work.h"

#ifndef ITERATIONS
#error "build with -DITERATIONS=<passes of the kernels>"
#endif

extern uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end;

int main(void);

enum { SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_EXIT = 0x18 };
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u

// A semihosting call: the operation in r0, its argument in r1, BKPT 0xAB for
// the debugger; the answer comes back in r0.
static uint32_t semihost(uint32_t op, uint32_t arg) {
    register uint32_t r0 __asm__("r0") = op;
    register uint32_t r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

int main(void) {
    struct cpu_work_result r;
    cpu_work_run(ITERATIONS, &r);
    static char line[CPU_WORK_LINE];
    const unsigned n = cpu_work_format(&r, line);
    line[n - 1] = '\0'; // the newline goes separately, by SYS_WRITEC
    semihost(SYS_WRITE0, (uint32_t)line);
    static const char newline = '\n';
    semihost(SYS_WRITEC, (uint32_t)&newline);
    // On AArch32 SYS_EXIT takes the reason itself in r1, not a block.
    semihost(SYS_EXIT, ADP_STOPPED_APPLICATION_EXIT);
    for (;;) {
    }
}

__attribute__((noreturn)) void Reset_Handler(void) {
    for (uint32_t *src = &__data_load, *dst = &__data_start; dst < &__data_end;)
        *dst++ = *src++;
    for (uint32_t* dst = &__bss_start; dst < &__bss_end;)
        *dst++ = 0;
    main();
    for (;;) {
    }
}
