/*
 * The board's buttons lighting its lamps, for a person (or a browser test)
 * at the live page: WAKEUP (PA0, high while pressed; EXTI line 0, rising
 * edge) toggles LD1 (PF6), KEY (PG8, low while pressed; EXTI line 8 through
 * AFIO_EXTICR3, falling edge) toggles LD2 (PF7). Each press is noted; the
 * probe never ends.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define AFIO_EXTICR3 REG32(0x40010010)
#define EXTI_IMR REG32(0x40010400)
#define EXTI_RTSR REG32(0x40010408)
#define EXTI_FTSR REG32(0x4001040C)
#define EXTI_PR REG32(0x40010414)
#define GPIOF_CRL REG32(0x40011C00)
#define GPIOF_ODR REG32(0x40011C0C)

#define EXTI0_IRQ 6
#define EXTI9_5_IRQ 23
#define LD1 (1u << 6)
#define LD2 (1u << 7)

void EXTI0_IRQHandler(void) {
    if (EXTI_PR & (1u << 0)) {
        EXTI_PR = 1u << 0; /* rc_w1 */
        GPIOF_ODR ^= LD1;
        probe_note(0xE0);
    }
}

void EXTI9_5_IRQHandler(void) {
    if (EXTI_PR & (1u << 8)) {
        EXTI_PR = 1u << 8;
        GPIOF_ODR ^= LD2;
        probe_note(0xE8);
    }
}

int main(void) {
    /* AFIO, GPIOA, GPIOF, GPIOG; the button pins stay floating inputs (the
     * board pulls them). */
    RCC_APB2ENR |= (1u << 0) | (1u << 2) | (1u << 7) | (1u << 8);
    /* PF6, PF7: general-purpose push-pull outputs, 2 MHz, the lamps dark. */
    GPIOF_ODR &= ~(LD1 | LD2);
    GPIOF_CRL = (GPIOF_CRL & ~0xFF000000u) | 0x22000000u;
    AFIO_EXTICR3 = (AFIO_EXTICR3 & ~0xFu) | 6u; /* EXTI8 from port G */
    EXTI_RTSR |= 1u << 0;
    EXTI_FTSR |= 1u << 8;
    EXTI_PR = (1u << 0) | (1u << 8);
    EXTI_IMR |= (1u << 0) | (1u << 8);
    NVIC_ISER(0) = (1u << EXTI0_IRQ) | (1u << EXTI9_5_IRQ);
    probe_note(1); /* ready */
    for (;;) {
        __asm__ volatile("wfi");
    }
}
