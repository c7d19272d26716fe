/*
 * The local exclusive monitor of ARMv7-M: LDREX marks it, STREX stores
 * only while it is marked (status 0, else 1 and no store) and clears it,
 * CLREX clears it, and so do exception entry and exception return. Each
 * case notes STREX's status and the word after it.
 */
#include "probe.h"

#define ICSR_PENDSVSET (1u << 28)

volatile uint32_t word;
volatile uint16_t half;
volatile uint8_t byte;

void SVC_Handler(void) {}
void TIM2_IRQHandler(void) {}
/* Marks the monitor for the word the thread marked too: only the exception
 * return can clear it before the thread's STREX. */
void PendSV_Handler(void) {
    uint32_t v;
    __asm volatile("ldrex %0, [%1]" : "=r"(v) : "r"(&word) : "memory");
}

static void note(uint32_t status) {
    probe_note(status << 16 | word);
}

int main(void) {
    uint32_t st, v;
    NVIC_ISER(0) = 1u << 28;
    word = 1;

    /* Marked, then stored: 0. */
    __asm volatile("ldrex %1, [%2]\n strex %0, %3, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&word), "r"(2)
                   : "memory");
    note(st);
    /* Never marked (the STREX above cleared it): 1, nothing stored. */
    __asm volatile("strex %0, %1, [%2]" : "=&r"(st) : "r"(3), "r"(&word) : "memory");
    note(st);
    /* CLREX. */
    __asm volatile("ldrex %1, [%2]\n clrex\n strex %0, %3, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&word), "r"(4)
                   : "memory");
    note(st);
    /* SVC between them. */
    __asm volatile("ldrex %1, [%2]\n svc 0\n strex %0, %3, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&word), "r"(5)
                   : "memory");
    note(st);
    /* An interrupt pended by STIR, taken before the STREX. */
    __asm volatile("ldrex %1, [%2]\n str %4, [%5]\n strex %0, %3, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&word), "r"(6), "r"(28), "r"(&NVIC_STIR)
                   : "memory");
    note(st);
    /* PendSV, whose handler marks the same word: its return clears it. */
    __asm volatile("ldrex %1, [%2]\n str %4, [%5]\n strex %0, %3, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&word), "r"(7), "r"(ICSR_PENDSVSET), "r"(&SCB_ICSR)
                   : "memory");
    note(st);
    /* Still paired: byte and halfword. */
    byte = 0x10;
    __asm volatile("ldrexb %1, [%2]\n adds %1, #1\n strexb %0, %1, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&byte)
                   : "memory");
    probe_note(st << 16 | byte);
    half = 0x1000;
    __asm volatile("ldrexh %1, [%2]\n adds %1, #1\n strexh %0, %1, [%2]"
                   : "=&r"(st), "=&r"(v)
                   : "r"(&half)
                   : "memory");
    probe_note(st << 16 | half);
    probe_note(0x600D);
    probe_finish();
}
