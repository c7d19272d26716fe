/*
 * bxCAN in normal mode on the board's transceiver (PB8 CANRX, PB9 CANTX,
 * AFIO_MAPR.CAN_REMAP = 10): one frame out, then every frame the other node
 * sends is answered with its identifier + 1 and its data. With nobody on
 * the bus the first frame is never acknowledged: the probe notes the error
 * counters after 20 ms and gives up.
 *
 * Clocks as after reset: HSI 8 MHz everywhere.
 */
#include "can_common.h"

int main(void) {
    RCC_APB2ENR |= (1u << 0) | (1u << 3); /* AFIO, IOPB */
    /* PB8 input with pull-up (CRH nibble 0x8, ODR high), PB9 AF push-pull. */
    REG32(0x40010C0C) |= 1u << 8;
    GPIOB_CRH = (GPIOB_CRH & ~0xFFu) | 0x08u | (0x0Bu << 4);
    AFIO_MAPR = (AFIO_MAPR & ~(3u << 13)) | (2u << 13);
    DEMCR |= 1u << 24;
    DWT_CTRL |= 1;
    can_init(0);
    can_start();
    can_load(0, 0x321, 0x4C4C4548, 0x4F, 5); /* "HELLO" */
    const uint32_t start = DWT_CYCCNT;
    while (!(CAN_TSR & 1) && DWT_CYCCNT - start < 160000) {
    }
    probe_note(CAN_TSR & 0xFF);
    probe_note(CAN_ESR);
    if (!(CAN_TSR & 1)) {
        CAN_TSR = 1u << 7; /* ABRQ0: give up */
        probe_finish();
    }
    CAN_TSR = 1; /* RQCP0 */
    for (int n = 0; n < 2; ++n) {
        while (!(CAN_RF0R & 3)) {
        }
        const uint32_t id = CAN_RI0R >> 21;
        const uint32_t dlc = CAN_RDT0R & 0xF;
        const uint32_t lo = CAN_RDL0R, hi = CAN_RDH0R;
        CAN_RF0R = RF0R_RFOM;
        while ((CAN_TSR & TSR_TME_ALL) == 0) {
        }
        const int box = (CAN_TSR >> 24) & 3; /* CODE: the next free mailbox */
        /* The answer is requested within the 3 bits of intermission after
         * the frame (48 cycles at 8 MHz and 500 kbit/s), so that it meets
         * a frame the peer has waiting in the arbitration; the note waits. */
        can_load(box, id + 1, lo, hi, dlc);
        probe_note(id);
    }
    while ((CAN_TSR & TSR_TME_ALL) != TSR_TME_ALL) {
    }
    probe_note(CAN_ESR);
    probe_finish();
}
