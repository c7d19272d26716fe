/*
 * Writes that working firmware makes and the chip ignores: all ones to the
 * RCC's peripheral reset registers (an RTOS resets every peripheral that
 * way, reserved bits included) and a sample-time register of the ADC with
 * its reserved top bits set (a library's "all channels slowest"). The host
 * test runs it under each --strict level, then calls touch_sdio, an access
 * to SDIO with its clock off (a guest error, which every level stops on).
 */
#include "probe.h"

#define RCC_APB2RSTR REG32(0x4002100C)
#define RCC_APB1RSTR REG32(0x40021010)
#define RCC_APB2ENR REG32(0x40021018)
#define ADC1_SMPR1 REG32(0x4001240C)
#define SDIO_POWER REG32(0x40018000)

/* Called by the host test after the run. */
__attribute__((noinline)) void touch_sdio(void) {
    SDIO_POWER = 3;
}
volatile uint32_t never;

int main(void) {
    RCC_APB1RSTR = 0xFFFFFFFF;
    RCC_APB1RSTR = 0;
    RCC_APB2RSTR = 0xFFFFFFFF;
    RCC_APB2RSTR = 0;
    RCC_APB2ENR |= 1u << 9; /* ADC1EN */
    ADC1_SMPR1 = 0xFFFFFFFF;
    probe_note(ADC1_SMPR1);
    if (never) /* keeps touch_sdio in the image */
        touch_sdio();
    probe_finish();
}
