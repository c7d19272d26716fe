/*
 * Names in the simulator's messages. Handlers: this program's own default
 * handler, blocking_handler (global), carries weak aliases as a library's
 * start-up gives them (exti1_isr, usart1_isr); EXTI0 has no handler of its
 * own, so its vector is the start-up's Default_Handler, which every unused
 * vector's weak name aliases. Fault sites: a store nobody answers followed
 * by a call, a store to the FSMC with its clock off (the FSMC refuses it
 * after the core went on), and a load nobody answers. The host test calls
 * each case_* function on a fresh board and reads the lockup.
 */
#include "probe.h"

__attribute__((noinline)) void blocking_handler(void) {
    for (;;) {
    }
}
void exti1_isr(void) __attribute__((weak, alias("blocking_handler")));
void usart1_isr(void) __attribute__((weak, alias("blocking_handler")));

/* TIM3's handler ends in the default one. */
void TIM3_IRQHandler(void) {
    blocking_handler();
}

volatile uint32_t word;

__attribute__((noinline)) uint32_t next_function(volatile uint32_t* p) {
    return *p;
}

void case_tim3(void) {
    NVIC_ISER(0) = 1u << 29;
    NVIC_STIR = 29;
}

void case_exti0(void) {
    NVIC_ISER(0) = 1u << 6;
    NVIC_STIR = 6;
}

void case_store_then_call(void) {
    __asm volatile("str %1, [%0]\n"
                   ".global at_store\n"
                   "at_store = . - 2\n"
                   "mov r0, %2\n"
                   "bl next_function\n" ::"l"(0x50000000u),
                   "l"(1u), "r"(&word)
                   : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
}

void case_fsmc_store_then_call(void) {
    __asm volatile("str %1, [%0]\n"
                   ".global at_fsmc_store\n"
                   "at_fsmc_store = . - 2\n"
                   "mov r0, %2\n"
                   "bl next_function\n" ::"l"(0x60000000u),
                   "l"(1u), "r"(&word)
                   : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
}

void case_load(void) {
    __asm volatile(".global at_load\n"
                   "at_load: ldr %0, [%1]\n"
                   : "=l"(word)
                   : "l"(0x50000000u)
                   : "memory");
}

void (*volatile const cases[])(void) = {case_tim3, case_exti0, case_store_then_call,
                                        case_fsmc_store_then_call, case_load};
volatile uint32_t never;

int main(void) {
    if (never) /* keeps every case in the image */
        for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
            cases[i]();
    probe_finish();
}
