/*
 * Semihosting as test programs and newlib's rdimon use it: text on the
 * debugger's console (SYS_WRITE0, and SYS_WRITE on the handles SYS_OPEN of
 * ":tt" gives for standard output and standard error), a host file refused,
 * the virtual clock, the extension feature file, and the exit status passed
 * with SYS_EXIT_EXTENDED.
 */
#include "probe.h"

#define SYS_OPEN 0x01
#define SYS_WRITE0 0x04
#define SYS_WRITE 0x05
#define SYS_READ 0x06
#define SYS_CLOCK 0x10
#define SYS_ERRNO 0x13
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

static uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm("r0") = op;
    register const void* r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static uint32_t open_file(const char* name, uint32_t length, uint32_t mode) {
    const uint32_t args[3] = {(uint32_t)name, mode, length};
    return semihost(SYS_OPEN, args);
}

static uint32_t write_file(uint32_t handle, const char* text, uint32_t length) {
    const uint32_t args[3] = {handle, (uint32_t)text, length};
    return semihost(SYS_WRITE, args);
}

int main(void) {
    semihost(SYS_WRITE0, "hello from the board\n");
    const uint32_t out = open_file(":tt", 3, 4);    /* "w": standard output */
    const uint32_t err = open_file(":tt", 3, 8);    /* "a": standard error */
    probe_note(write_file(out, "on stdout\n", 10)); /* bytes not written */
    write_file(err, "on stderr\n", 10);
    probe_note(open_file("/etc/passwd", 11, 0));
    probe_note(semihost(SYS_ERRNO, 0));

    /* 250 ms of SysTick at 8 MHz / 8 (1 MHz): SYS_CLOCK counts centiseconds. */
    const uint32_t before = semihost(SYS_CLOCK, 0);
    SYST_RVR = 250000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 1; /* enabled, HCLK / 8, no interrupt */
    while (!(SYST_CSR & (1u << 16))) {
    }
    probe_note(semihost(SYS_CLOCK, 0) - before);

    uint8_t features[8] = {0};
    const uint32_t f = open_file(":semihosting-features", 21, 0);
    const uint32_t read_args[3] = {f, (uint32_t)features, sizeof features};
    probe_note(semihost(SYS_READ, read_args)); /* bytes not read */
    probe_note(features[0] | features[1] << 8 | features[2] << 16 | (uint32_t)features[3] << 24);
    probe_note(features[4]);

    const uint32_t exit_args[2] = {ADP_STOPPED_APPLICATION_EXIT, 7};
    semihost(SYS_EXIT_EXTENDED, exit_args);
    probe_note(0xDEAD); /* never: the program has ended */
    for (;;) {
    }
}
