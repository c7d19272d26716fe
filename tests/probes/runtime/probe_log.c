#include "probe.h"

volatile uint32_t probe_log[PROBE_LOG_SIZE];
volatile uint32_t probe_count;
volatile uint32_t probe_done;
