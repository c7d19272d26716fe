/*
 * The low-power modes, as the power examples for this board use them.
 * Stop: SRAM and registers kept, woken by the WAKEUP button through EXTI
 * line 0, with the HSI as the clock afterwards (the program ran on the HSE).
 * Standby: LD1 lit before it, woken by an RTC alarm on the LSI; the reset
 * that follows loses SRAM and sets SBF, while the backup registers keep
 * what the first boot noted.
 */
#include "probe.h"

#define RCC_CR REG32(0x40021000)
#define RCC_CFGR REG32(0x40021004)
#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define RCC_BDCR REG32(0x40021020)
#define RCC_CSR REG32(0x40021024)
#define GPIOF_CRL REG32(0x40011C00)
#define GPIOF_BSRR REG32(0x40011C10)
#define EXTI_IMR REG32(0x40010400)
#define EXTI_RTSR REG32(0x40010408)
#define EXTI_PR REG32(0x40010414)
#define PWR_CR REG32(0x40007000)
#define PWR_CSR REG32(0x40007004)
#define BKP_DR(n) REG32(0x40006C00 + 4 * (n)) /* DR1..DR10 */
#define RTC_CRL REG32(0x40002804)
#define RTC_PRLL REG32(0x4000280C)
#define RTC_CNTH REG32(0x40002818)
#define RTC_CNTL REG32(0x4000281C)
#define RTC_ALRH REG32(0x40002820)
#define RTC_ALRL REG32(0x40002824)

#define LPDS (1u << 0)
#define PDDS (1u << 1)
#define CWUF (1u << 2)
#define CSBF (1u << 3)
#define DBP (1u << 8)
#define WUF (1u << 0)
#define SBF (1u << 1)
#define SLEEPDEEP (1u << 2)
#define RSF (1u << 3)
#define CNF (1u << 4)
#define RTOFF (1u << 5)
#define EXTI0_IRQ 6

#define RAM_MAGIC REG32(0x2000FF00) /* above the stack: kept over a system reset */

static volatile uint32_t wakeups;

void EXTI0_IRQHandler(void) {
    EXTI_PR = 1u << 0;
    wakeups = wakeups + 1;
}

/* The host test reads the time and the LEDs at these. */
__attribute__((noinline)) void stop_entered(void) {
    __asm volatile("" ::: "memory");
}
__attribute__((noinline)) void stop_left(void) {
    __asm volatile("" ::: "memory");
}
__attribute__((noinline)) void standby_entered(void) {
    __asm volatile("" ::: "memory");
}

static void stop_mode(void) {
    RCC_CR |= 1u << 16; /* HSEON */
    while (!(RCC_CR & (1u << 17))) {
    }
    RCC_CFGR = (RCC_CFGR & ~3u) | 1u; /* SW = HSE */
    while (((RCC_CFGR >> 2) & 3u) != 1u) {
    }
    EXTI_RTSR |= 1u << 0; /* WAKEUP on PA0: high while pressed */
    EXTI_IMR |= 1u << 0;
    NVIC_ISER(0) = 1u << EXTI0_IRQ;
    PWR_CR = (PWR_CR & ~PDDS) | LPDS;
    SCB_SCR |= SLEEPDEEP;
    stop_entered();
    __asm volatile("wfi");
    stop_left();
    SCB_SCR &= ~SLEEPDEEP;
    BKP_DR(2) = wakeups;
    BKP_DR(3) = (RCC_CFGR >> 2) & 3u; /* SWS: HSI again */
    BKP_DR(4) = (RCC_CR >> 16) & 1u;  /* HSEON cleared */
}

static void standby_mode(void) {
    RCC_CSR |= 1u; /* LSION */
    while (!(RCC_CSR & 2u)) {
    }
    RCC_BDCR |= (2u << 8) | (1u << 15); /* RTCSEL = LSI, RTCEN */
    RTC_CRL &= ~RSF;
    while (!(RTC_CRL & RSF)) {
    }
    while (!(RTC_CRL & RTOFF)) {
    }
    RTC_CRL |= CNF;
    RTC_PRLL = 39; /* 40 kHz / 40: a tick a millisecond */
    RTC_CNTH = 0;
    RTC_CNTL = 0;
    RTC_ALRH = 0;
    RTC_ALRL = 20;
    RTC_CRL &= ~CNF;
    while (!(RTC_CRL & RTOFF)) {
    }
    RCC_APB2ENR |= 1u << 7;                                 /* IOPF */
    GPIOF_CRL = (GPIOF_CRL & ~(0xFu << 24)) | (0x3u << 24); /* PF6 push-pull */
    GPIOF_BSRR = 1u << 6;                                   /* LD1 on */
    RAM_MAGIC = 0x5EE5A11u;
    PWR_CR |= CWUF | PDDS;
    SCB_SCR |= SLEEPDEEP;
    standby_entered();
    __asm volatile("wfi");
    probe_note(0xDEAD); /* never: Standby ends in a reset */
    for (;;) {
    }
}

int main(void) {
    RCC_APB1ENR |= (1u << 28) | (1u << 27); /* PWREN, BKPEN */
    const uint32_t csr = PWR_CSR;
    if (!(csr & SBF)) {
        PWR_CR |= DBP;
        BKP_DR(1) = 0xBEEF;
        stop_mode();
        standby_mode();
    }
    probe_note(csr & (SBF | WUF));
    probe_note(RAM_MAGIC);
    probe_note(BKP_DR(1));
    probe_note(BKP_DR(2));
    probe_note(BKP_DR(3));
    probe_note(BKP_DR(4));
    PWR_CR |= CSBF | CWUF;
    probe_note(PWR_CSR & (SBF | WUF));
    probe_finish();
}
