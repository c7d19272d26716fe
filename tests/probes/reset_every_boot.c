/*
 * A program that resets the chip (AIRCR.SYSRESETREQ) as soon as it boots,
 * for ever: a run of it must keep its memory and its report bounded.
 */
#include "probe.h"

int main(void) {
    SCB_AIRCR = 0x05FA0004u;
    for (;;) {
    }
}
