/*
 * What every probe program shares: register access by address (the probes
 * spell out the registers they use, from the reference manual, as
 * self-contained third-party code does), and the result record the host
 * test reads back by symbol.
 *
 * A probe writes what it observed into probe_log[] with probe_note() (in the
 * order things happened) and sets probe_done when it has finished; the host
 * test runs the image until probe_done is set and compares the log with what
 * the architecture or the reference manual says must happen.
 */
#ifndef PROBE_H
#define PROBE_H

#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t*)(addr))
#define REG16(addr) (*(volatile uint16_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))

/* System control space (ARMv7-M). */
#define SCB_ICSR REG32(0xE000ED04)
#define SCB_VTOR REG32(0xE000ED08)
#define SCB_AIRCR REG32(0xE000ED0C)
#define SCB_SCR REG32(0xE000ED10)
#define SCB_CCR REG32(0xE000ED14)
#define SCB_SHPR1 REG32(0xE000ED18)
#define SCB_SHPR2 REG32(0xE000ED1C)
#define SCB_SHPR3 REG32(0xE000ED20)
#define SCB_SHCSR REG32(0xE000ED24)
#define SCB_CFSR REG32(0xE000ED28)
#define SCB_HFSR REG32(0xE000ED2C)
#define SCB_MMFAR REG32(0xE000ED34)
#define SCB_BFAR REG32(0xE000ED38)
#define NVIC_ISER(n) REG32(0xE000E100 + 4 * (n))
#define NVIC_ICER(n) REG32(0xE000E180 + 4 * (n))
#define NVIC_ISPR(n) REG32(0xE000E200 + 4 * (n))
#define NVIC_ICPR(n) REG32(0xE000E280 + 4 * (n))
#define NVIC_IABR(n) REG32(0xE000E300 + 4 * (n))
#define NVIC_IPR8(irq) REG8(0xE000E400 + (irq))
#define NVIC_STIR REG32(0xE000EF00)
#define SYST_CSR REG32(0xE000E010)
#define SYST_RVR REG32(0xE000E014)
#define SYST_CVR REG32(0xE000E018)
#define SYST_CALIB REG32(0xE000E01C)
#define DWT_CTRL REG32(0xE0001000)
#define DWT_CYCCNT REG32(0xE0001004)
#define DEMCR REG32(0xE000EDFC)

#define PROBE_LOG_SIZE 64

#ifdef __cplusplus
extern "C" {
#endif

extern volatile uint32_t probe_log[PROBE_LOG_SIZE];
extern volatile uint32_t probe_count;
extern volatile uint32_t probe_done;

static inline void probe_note(uint32_t value) {
    if (probe_count < PROBE_LOG_SIZE)
        probe_log[probe_count] = value;
    probe_count = probe_count + 1;
}

static inline void probe_finish(void) {
    probe_done = 1;
    for (;;) {
    }
}

#ifdef __cplusplus
}
#endif

#endif
