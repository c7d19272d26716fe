#include "probe.h"

/* Kept by the linker script even where a probe uses only part of them: the
 * host test reads all three by name. */
#define PROBE_RESULT __attribute__((section(".bss.probe")))
PROBE_RESULT volatile uint32_t probe_log[PROBE_LOG_SIZE];
PROBE_RESULT volatile uint32_t probe_count;
PROBE_RESULT volatile uint32_t probe_done;
