/*
 * The backup domain across a software reset, as clock-and-calendar firmware
 * uses it: the data registers need PWR_CR.DBP to be written and keep their
 * values over a system reset; the 32.768 kHz crystal is started once, the
 * RTC is set in configuration mode, ticks once a second (RTC_IRQHandler on
 * SECF) and raises its alarm through EXTI line 17 (RTCAlarm_IRQHandler);
 * after the reset the crystal and the counter run on, and the APB side waits
 * for RSF before it reads CNT. Then the CRC unit on one word, and a
 * backup-domain reset (BDRST) that clears it all.
 *
 * The first boot's observations are kept in RAM above the stack, which
 * neither the start-up nor the stack touches and a system reset keeps.
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB1ENR REG32(0x4002101C)
#define RCC_BDCR REG32(0x40021020)
#define PWR_CR REG32(0x40007000)
#define BKP_DR1 REG32(0x40006C04)
#define BKP_DR42 REG32(0x40006CBC)
#define RTC_CRH REG32(0x40002800)
#define RTC_CRL REG32(0x40002804)
#define RTC_PRLH REG32(0x40002808)
#define RTC_PRLL REG32(0x4000280C)
#define RTC_CNTH REG32(0x40002818)
#define RTC_CNTL REG32(0x4000281C)
#define RTC_ALRH REG32(0x40002820)
#define RTC_ALRL REG32(0x40002824)
#define EXTI_IMR REG32(0x40010400)
#define EXTI_RTSR REG32(0x40010408)
#define EXTI_PR REG32(0x40010414)
#define CRC_DR REG32(0x40023000)
#define CRC_CR REG32(0x40023008)

#define DBP (1u << 8)
#define LSEON (1u << 0)
#define LSERDY (1u << 1)
#define RTCSEL_LSE (1u << 8)
#define RTCEN (1u << 15)
#define BDRST (1u << 16)
#define SECF (1u << 0)
#define ALRF (1u << 1)
#define RSF (1u << 3)
#define CNF (1u << 4)
#define RTOFF (1u << 5)
#define RTC_IRQ 3
#define RTC_ALARM_IRQ 41
#define ALARM_LINE (1u << 17)

#define BOOTED REG32(0x2000FFE0)
#define FIRST_DR1 REG32(0x2000FFE4)     /* DR1 after a write without DBP */
#define FIRST_SECONDS REG32(0x2000FFE8) /* SECF interrupts up to the alarm */
#define FIRST_ALARM REG32(0x2000FFEC)   /* CNT in the alarm's handler */
#define MAGIC 0xBAC0B007u

static volatile uint32_t seconds;
static volatile uint32_t alarm_cnt;

static uint32_t rtc_counter(void) {
    return (RTC_CNTH << 16) | RTC_CNTL;
}

void RTC_IRQHandler(void) {
    if (RTC_CRL & SECF) {
        RTC_CRL = ~SECF & 0xFFFFu; /* rc_w0: only SECF cleared */
        seconds = seconds + 1;
    }
}

void RTCAlarm_IRQHandler(void) {
    EXTI_PR = ALARM_LINE;
    RTC_CRL = ~ALRF & 0xFFFFu;
    alarm_cnt = rtc_counter();
}

/* The crystal has started (the host test reads the time here). */
__attribute__((noinline)) void lse_ready(void) {
    __asm volatile("" ::: "memory");
}

static void wait_synchronised(void) {
    RTC_CRL &= ~RSF;
    while (!(RTC_CRL & RSF)) {
    }
}

static void wait_write_done(void) {
    while (!(RTC_CRL & RTOFF)) {
    }
}

static void first_boot(void) {
    BKP_DR1 = 0x1111; /* the domain is still write-protected: ignored */
    FIRST_DR1 = BKP_DR1;
    PWR_CR |= DBP;
    BKP_DR1 = 0xA5A5;
    BKP_DR42 = 0x5A5A;

    RCC_BDCR |= LSEON;
    while (!(RCC_BDCR & LSERDY)) {
    }
    lse_ready();
    RCC_BDCR |= RTCSEL_LSE | RTCEN;

    wait_synchronised();
    wait_write_done();
    RTC_CRL |= CNF;
    RTC_PRLH = 0;
    RTC_PRLL = 0x7FFF; /* 32768 cycles a second */
    RTC_CNTH = 0;
    RTC_CNTL = 100;
    RTC_ALRH = 0;
    RTC_ALRL = 103;
    RTC_CRL &= ~CNF;
    wait_write_done();

    EXTI_RTSR |= ALARM_LINE;
    EXTI_IMR |= ALARM_LINE;
    NVIC_ISER(RTC_ALARM_IRQ / 32) = 1u << (RTC_ALARM_IRQ % 32);
    RTC_CRL = ~SECF & 0xFFFFu;
    RTC_CRH = 1u << 0; /* SECIE */
    NVIC_ISER(0) = 1u << RTC_IRQ;
    while (alarm_cnt == 0) {
        __asm volatile("wfi");
    }
    FIRST_SECONDS = seconds;
    FIRST_ALARM = alarm_cnt;
    BOOTED = MAGIC;
    SCB_AIRCR = 0x05FA0004u;
    for (;;) {
    }
}

int main(void) {
    RCC_APB1ENR |= (1u << 28) | (1u << 27); /* PWREN, BKPEN */
    if (BOOTED != MAGIC) {
        first_boot();
    }
    BOOTED = 0;
    probe_note(FIRST_DR1);
    probe_note(FIRST_SECONDS);
    probe_note(FIRST_ALARM);
    /* What the reset kept, and what it cleared. */
    probe_note(BKP_DR1);
    probe_note(BKP_DR42);
    probe_note(PWR_CR & DBP);
    probe_note(RCC_BDCR);
    probe_note(RTC_CRH);
    wait_synchronised();
    probe_note(rtc_counter());

    RCC_AHBENR |= 1u << 6; /* CRCEN */
    CRC_CR = 1;            /* RESET */
    CRC_DR = 0x12345678;
    probe_note(CRC_DR);

    PWR_CR |= DBP;
    RCC_BDCR |= BDRST;
    RCC_BDCR &= ~BDRST;
    probe_note(BKP_DR1);
    probe_note(RCC_BDCR);
    probe_finish();
}
