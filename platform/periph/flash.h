// Flash interface: read wait states and the prefetch buffer (FLASH_ACR).
//
// The flash needs 0 wait states up to 24 MHz of system clock, 1 up to
// 48 MHz and 2 up to 72 MHz; the latency must be raised before the clock is.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

constexpr uint32_t FLASH_Latency_0 = 0x00000000;
constexpr uint32_t FLASH_Latency_1 = 0x00000001;
constexpr uint32_t FLASH_Latency_2 = 0x00000002;

constexpr uint32_t FLASH_PrefetchBuffer_Enable = 0x00000010;
constexpr uint32_t FLASH_PrefetchBuffer_Disable = 0x00000000;

// Read wait states: FLASH_Latency_0, _1 or _2.
void FLASH_SetLatency(uint32_t FLASH_Latency);
// Prefetch buffer on (FLASH_PrefetchBuffer_Enable) or off. The hardware lets
// it be switched only while the system clock is below 24 MHz and the AHB
// undivided, i.e. before the clock tree is raised.
void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer);

#ifdef __cplusplus
}
#endif
