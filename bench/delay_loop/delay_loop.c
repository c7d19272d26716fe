// The busy-waits of the firmware images, alone: Reset_Handler runs PASSES
// passes of one of two loops, then ends the run with the ARM semihosting call
// SYS_EXIT. QEMU (with -semihosting) exits on it; boardsim has no debugger
// attached, so the BKPT escalates to HardFault, whose handler's endless loop
// the simulator reports as a lock-up and stops. All engines therefore run
// exactly the same instructions to the same end.
//
//   default      the board's Delay: five instructions a pass (decrement, two
//                no-operations, test, branch back), the count in a register.
//   -DSTORE      the LCD driver's delay: six instructions a pass, the count a
//                volatile variable on the stack (load, decrement, store, load
//                again, test, branch back): one RAM store and two loads a
//                pass.
//
// No clock set-up: the core runs on the 8 MHz internal oscillator with zero
// flash wait states, as out of reset.
#include "../bare_vectors.h"

#include <stdint.h>

#ifndef PASSES
#error "build with -DPASSES=<number of loop passes>"
#endif


__attribute__((noreturn, naked)) void Reset_Handler(void) {
#ifndef STORE
    __asm__ volatile("    ldr  r0, =%c0\n"
                     "    cbz  r0, 2f\n"
                     "1:  subs r0, r0, #1\n"
                     "    nop\n"
                     "    nop\n"
                     "    cmp  r0, #0\n"
                     "    bne  1b\n"
                     "2:  movs r0, #0x18\n"    // SYS_EXIT
                     "    ldr  r1, =0x20026\n" // ADP_Stopped_ApplicationExit
                     "    bkpt 0xab\n"
                     "3:  b    3b\n"
                     "    .ltorg\n"
                     :
                     : "i"(PASSES));
#else
    __asm__ volatile("    sub  sp, #8\n"
                     "    ldr  r0, =%c0\n"
                     "    str  r0, [sp, #4]\n"
                     "    ldr  r3, [sp, #4]\n"
                     "    cbz  r3, 2f\n"
                     "1:  ldr  r3, [sp, #4]\n"
                     "    subs r3, r3, #1\n"
                     "    str  r3, [sp, #4]\n"
                     "    ldr  r3, [sp, #4]\n"
                     "    cmp  r3, #0\n"
                     "    bne  1b\n"
                     "2:  movs r0, #0x18\n"    // SYS_EXIT
                     "    ldr  r1, =0x20026\n" // ADP_Stopped_ApplicationExit
                     "    bkpt 0xab\n"
                     "3:  b    3b\n"
                     "    .ltorg\n"
                     :
                     : "i"(PASSES));
#endif
}
