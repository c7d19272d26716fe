/*
 * bxCAN registers (RM0008, "bxCAN registers") and the set-up the CAN probes
 * share: 500 kbit/s from PCLK1 = 8 MHz (HSI after reset), one accept-all
 * filter on FIFO 0.
 */
#ifndef CAN_COMMON_H
#define CAN_COMMON_H

#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define GPIOB_CRH REG32(0x40010C04)
#define AFIO_MAPR REG32(0x40010004)

#define CAN_BASE 0x40006400u
#define CAN_MCR REG32(CAN_BASE + 0x000)
#define CAN_MSR REG32(CAN_BASE + 0x004)
#define CAN_TSR REG32(CAN_BASE + 0x008)
#define CAN_RF0R REG32(CAN_BASE + 0x00C)
#define CAN_IER REG32(CAN_BASE + 0x014)
#define CAN_ESR REG32(CAN_BASE + 0x018)
#define CAN_BTR REG32(CAN_BASE + 0x01C)
#define CAN_TIR(n) REG32(CAN_BASE + 0x180 + 0x10 * (n))
#define CAN_TDTR(n) REG32(CAN_BASE + 0x184 + 0x10 * (n))
#define CAN_TDLR(n) REG32(CAN_BASE + 0x188 + 0x10 * (n))
#define CAN_TDHR(n) REG32(CAN_BASE + 0x18C + 0x10 * (n))
#define CAN_RI0R REG32(CAN_BASE + 0x1B0)
#define CAN_RDT0R REG32(CAN_BASE + 0x1B4)
#define CAN_RDL0R REG32(CAN_BASE + 0x1B8)
#define CAN_RDH0R REG32(CAN_BASE + 0x1BC)
#define CAN_FMR REG32(CAN_BASE + 0x200)
#define CAN_FS1R REG32(CAN_BASE + 0x20C)
#define CAN_FA1R REG32(CAN_BASE + 0x21C)
#define CAN_F0R1 REG32(CAN_BASE + 0x240)
#define CAN_F0R2 REG32(CAN_BASE + 0x244)

#define MCR_INRQ (1u << 0)
#define MSR_INAK (1u << 0)
#define BTR_LBKM (1u << 30)
#define TSR_TME_ALL (7u << 26)
#define RF0R_RFOM (1u << 5)
#define IRQ_USB_LP_CAN_RX0 20

/* tq = 1 / 8 MHz; 1 + 13 + 2 tq = 2 us a bit. */
#define BTR_500K ((0u << 0) | (12u << 16) | (1u << 20) | (0u << 24))

static inline void can_init(uint32_t btr_mode) {
    RCC_APB1ENR |= 1u << 25; /* CANEN */
    CAN_MCR = MCR_INRQ;      /* leave sleep, enter initialization */
    while (!(CAN_MSR & MSR_INAK)) {
    }
    CAN_BTR = BTR_500K | btr_mode;
    CAN_FMR = 1;  /* FINIT */
    CAN_FS1R = 1; /* bank 0: one 32-bit filter */
    CAN_F0R1 = 0; /* identifier */
    CAN_F0R2 = 0; /* mask: every bit "don't care" */
    CAN_FA1R = 1;
    CAN_FMR = 0;
}

static inline void can_start(void) {
    CAN_MCR = 0;
    /* INAK falls once 11 recessive bits have passed on the bus. */
    while (CAN_MSR & MSR_INAK) {
    }
}

static inline void can_load(int box, uint32_t std_id, uint32_t lo, uint32_t hi, uint32_t dlc) {
    CAN_TDTR(box) = dlc;
    CAN_TDLR(box) = lo;
    CAN_TDHR(box) = hi;
    CAN_TIR(box) = (std_id << 21) | 1u; /* TXRQ */
}

#endif
