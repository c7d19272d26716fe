// Plain CPU work for comparing engines: linked lists, matrix arithmetic, a
// text scanner's state machine and CRCs over a few KB of RAM. The same
// source runs as firmware (start.c) and on the host (host.c), so the result
// every engine prints can be checked against a native run of the same code.
//
// Everything here is portable C: fixed-width types only, no pointer value
// ever enters a result, no signed overflow, no reliance on char's
// signedness. A result therefore depends on the iteration count alone.
#ifndef CPU_WORK_WORK_H
#define CPU_WORK_WORK_H

#include <stdint.h>

struct cpu_work_result {
    uint32_t iterations;
    uint32_t lists;    // what the list kernel saw, folded over every iteration
    uint32_t matrices; // the same for the matrix kernel
    uint32_t text;     // the state machine's token counts
    uint32_t crc;      // CRC-16 and CRC-32 of the RAM areas
    uint32_t checksum; // all of them chained: each iteration's seed is the last one's checksum
};

// Runs `iterations` passes of every kernel over the module's own RAM areas
// (set up afresh first, so a second call gives the same result).
void cpu_work_run(uint32_t iterations, struct cpu_work_result* out);

// The result as one line of text, newline included, into `buf` (at least
// CPU_WORK_LINE bytes), terminated by a NUL. Returns its length.
enum { CPU_WORK_LINE = 160 };
unsigned cpu_work_format(const struct cpu_work_result* r, char* buf);

#endif
