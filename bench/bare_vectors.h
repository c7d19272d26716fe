// The core part of a bare benchmark image's vector table, shared by the
// bench images (delay_loop, cpu_work): the initial stack pointer
// (__stack_top, from the image's linker script), the image's own
// Reset_Handler, and endless loops for every other core exception. Each loop
// is its own function so that a debugger (and boardsim's lock-up report) can
// name the one the core is in. No peripheral interrupts: the images enable
// none. Include it once, in the file that defines Reset_Handler.
#pragma once

#include <stdint.h>

extern uint32_t __stack_top;

void Reset_Handler(void);
void HardFault_Handler(void);
void Default_Handler(void);

__attribute__((noreturn, noinline)) void HardFault_Handler(void) {
    for (;;) {
        __asm__ volatile("");
    }
}

__attribute__((noreturn, noinline)) void Default_Handler(void) {
    for (;;) {
        __asm__ volatile("");
    }
}

// Initial stack pointer, reset, then NMI .. SysTick (the core exceptions).
__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))(&__stack_top),
    Reset_Handler,
    Default_Handler,   // NMI
    HardFault_Handler, // HardFault
    Default_Handler,   // MemManage
    Default_Handler,   // BusFault
    Default_Handler,   // UsageFault
    0,
    0,
    0,
    0,
    Default_Handler, // SVCall
    Default_Handler, // DebugMonitor
    0,
    Default_Handler, // PendSV
    Default_Handler, // SysTick
};
