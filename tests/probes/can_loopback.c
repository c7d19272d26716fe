/*
 * bxCAN in loop back mode: three mailboxes requested while in
 * initialization go out by identifier priority when the node starts, and
 * come back through the accept-all filter into FIFO 0, read by the FIFO 0
 * interrupt (USB_LP_CAN_RX0, which this chip shares with USB).
 *
 * Clocks as after reset: HSI 8 MHz everywhere.
 */
#include "can_common.h"

static volatile uint32_t received;

void USB_LP_CAN_RX0_IRQHandler(void) {
    while (CAN_RF0R & 3) {
        probe_note(CAN_RI0R >> 21);
        probe_note(CAN_RDT0R & 0xFFFF); /* DLC, FMI */
        probe_note(CAN_RDL0R);
        CAN_RF0R = RF0R_RFOM;
        ++received;
    }
}

int main(void) {
    RCC_APB1ENR |= 1u << 25; /* CANEN */
    probe_note(CAN_MSR);     /* reset: sleep (SLAK) */
    can_init(BTR_LBKM);
    probe_note(CAN_MSR & 3); /* INAK */
    can_load(0, 0x300, 0x33333333, 0, 4);
    can_load(1, 0x100, 0x11111111, 0, 4);
    can_load(2, 0x200, 0x22222222, 0, 4);
    probe_note(CAN_TSR >> 24); /* no mailbox empty, CODE and LOW: mailbox 0 */
    CAN_IER = 1u << 1;         /* FMPIE0 */
    NVIC_ISER(0) = 1u << IRQ_USB_LP_CAN_RX0;
    can_start();
    while (received < 3) {
    }
    probe_note(CAN_TSR & 0x00030303u); /* RQCP and TXOK of each */
    probe_note(CAN_ESR);               /* no errors: acknowledgement errors are ignored */
    probe_finish();
}
