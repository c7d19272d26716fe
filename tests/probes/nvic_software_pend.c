/*
 * An interrupt pended by software through STIR and through ISPR runs its
 * handler once per pend, and an interrupt that is pended but not enabled
 * waits until it is enabled.
 */
#include "probe.h"

void TIM2_IRQHandler(void) {
    probe_note(0x28);
}

int main(void) {
    NVIC_ISPR(0) = 1u << 28; /* TIM2 pending, not yet enabled */
    probe_note(1);
    NVIC_ISER(0) = 1u << 28; /* taken here */
    probe_note(2);
    NVIC_STIR = 28;
    probe_note(3);
    probe_finish();
}
