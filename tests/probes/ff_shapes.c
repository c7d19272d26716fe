/*
 * Loops that only wait, of each shape the machine fast-forwards, with their
 * results noted so that a run with fast-forward and one without can be
 * compared: a countdown in a register, a countdown in a volatile on the
 * stack and in a global, a bounded poll of a peripheral's ready flag, a
 * poll of RAM that an interrupt changes, a poll of a serial port's
 * transmit flag, WFI between interrupts, SysTick's COUNTFLAG polled with
 * its interrupt off, and `b .` at the end.
 */
#include "probe.h"

#define RCC_CR REG32(0x40021000)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOA_CRH REG32(0x40010804)
#define USART1_SR REG32(0x40013800)
#define USART1_DR REG32(0x40013804)
#define USART1_BRR REG32(0x40013808)
#define USART1_CR1 REG32(0x4001380C)

volatile uint32_t global_count;
volatile uint32_t ticks;

void SysTick_Handler(void) {
    ticks = ticks + 1;
}

static void register_countdown(uint32_t n) {
    __asm volatile("1: subs %0, #1\n nop\n nop\n cmp %0, #0\n bne 1b\n" : "+r"(n));
}

int main(void) {
    /* 1. the applications' Delay shape */
    register_countdown(200000);
    probe_note(DWT_CYCCNT);
    /* 2. a volatile local, as a driver's delay keeps it */
    volatile uint32_t local = 150000;
    while (local != 0)
        local = local - 1;
    /* 3. a volatile global */
    global_count = 120000;
    while (global_count)
        global_count = global_count - 1;
    probe_note(global_count);
    /* 4. a bounded poll: the crystal's ready flag (ready after its start-up) */
    RCC_CR |= 1u << 16; /* HSEON */
    uint32_t budget = 0x10000;
    while (!(RCC_CR & (1u << 17)) && budget)
        budget = budget - 1;
    probe_note(budget);
    /* 5. a poll of RAM an interrupt changes */
    SYST_RVR = 8000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 7;
    while (ticks < 5) {
    }
    probe_note(ticks);
    /* 6. a serial port's transmit flag, byte by byte */
    RCC_APB2ENR |= (1u << 14) | (1u << 2);    /* USART1, GPIOA */
    GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | 0xB0u; /* PA9 alternate push-pull */
    USART1_BRR = 0x45;                        /* 115200 baud at 8 MHz */
    USART1_CR1 = (1u << 13) | (1u << 3);      /* UE, TE */
    for (const char* s = "waited\n"; *s; ++s) {
        while (!(USART1_SR & (1u << 7))) {
        }
        USART1_DR = (uint8_t)*s;
    }
    while (!(USART1_SR & (1u << 6))) {
    }
    /* 7. WFI between ticks */
    while (ticks < 10)
        __asm volatile("wfi");
    SYST_CSR = 0;
    probe_note(ticks);
    /* 8. COUNTFLAG without the interrupt, three wraps of 10 ms at HCLK / 8 */
    SYST_RVR = 10000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 1;
    for (int i = 0; i < 3; ++i)
        while (!(SYST_CSR & (1u << 16))) {
        }
    SYST_CSR = 0;
    probe_note(DWT_CYCCNT);
    probe_finish();
}
