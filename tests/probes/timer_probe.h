/*
 * What the timer probes share: the registers they use (RM0008) and the clock
 * set-up every board program does first: the 8 MHz crystal through the PLL
 * to 72 MHz SYSCLK, two flash wait states, APB2 at 72 MHz and APB1 at 36 MHz.
 * With APB1 divided by 2 the timers on APB1 (TIM2..TIM7) run at twice PCLK1,
 * 72 MHz, like TIM1 and TIM8 on APB2.
 */
#ifndef TIMER_PROBE_H
#define TIMER_PROBE_H

#include "probe.h"

#define FLASH_ACR REG32(0x40022000)
#define RCC_CR REG32(0x40021000)
#define RCC_CFGR REG32(0x40021004)
#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define AFIO_MAPR REG32(0x40010004)

#define GPIO_CRL(port) REG32(0x40010800 + 0x400 * (port))
#define GPIO_CRH(port) REG32(0x40010804 + 0x400 * (port))
#define GPIO_ODR(port) REG32(0x4001080C + 0x400 * (port))
#define PORT_A 0
#define PORT_B 1
#define PORT_C 2
#define PORT_F 5

/* TIMx registers by base address. */
#define TIM2_BASE 0x40000000
#define TIM3_BASE 0x40000400
#define TIM4_BASE 0x40000800
#define TIM_CR1(t) REG32((t) + 0x00)
#define TIM_CR2(t) REG32((t) + 0x04)
#define TIM_SMCR(t) REG32((t) + 0x08)
#define TIM_DIER(t) REG32((t) + 0x0C)
#define TIM_SR(t) REG32((t) + 0x10)
#define TIM_EGR(t) REG32((t) + 0x14)
#define TIM_CCMR1(t) REG32((t) + 0x18)
#define TIM_CCMR2(t) REG32((t) + 0x1C)
#define TIM_CCER(t) REG32((t) + 0x20)
#define TIM_CNT(t) REG32((t) + 0x24)
#define TIM_PSC(t) REG32((t) + 0x28)
#define TIM_ARR(t) REG32((t) + 0x2C)
#define TIM_CCR(t, n) REG32((t) + 0x30 + 4 * (n))

#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_SR_UIF (1u << 0)
#define TIM_EGR_UG (1u << 0)
#define TIM_DIER_UIE (1u << 0)

/* RCC enable bits. */
#define APB2_AFIO (1u << 0)
#define APB2_GPIO(port) (1u << (2 + (port)))
#define APB1_TIM2 (1u << 0)
#define APB1_TIM3 (1u << 1)
#define APB1_TIM4 (1u << 2)

/* A pin's four configuration bits (CNF:MODE) in CRL/CRH. */
#define PIN_OUT_PP 0x3u /* general-purpose push-pull, 50 MHz */
#define PIN_AF_PP 0xBu  /* alternate-function push-pull, 50 MHz */

static inline void pin_config(int port, int pin, uint32_t bits) {
    volatile uint32_t* reg = pin < 8 ? &GPIO_CRL(port) : &GPIO_CRH(port);
    const int shift = 4 * (pin & 7);
    *reg = (*reg & ~(0xFu << shift)) | (bits << shift);
}

static inline void clock_72mhz(void) {
    RCC_CR |= 1u << 16; /* HSEON */
    while (!(RCC_CR & (1u << 17))) {
    }
    FLASH_ACR = 0x12; /* prefetch on, two wait states for 72 MHz */
    /* PLL = HSE x 9, AHB /1, APB2 /1, APB1 /2. */
    RCC_CFGR = (7u << 18) | (1u << 16) | (4u << 8);
    RCC_CR |= 1u << 24; /* PLLON */
    while (!(RCC_CR & (1u << 25))) {
    }
    RCC_CFGR |= 2u; /* SW = PLL */
    while (((RCC_CFGR >> 2) & 3u) != 2u) {
    }
}

#endif
