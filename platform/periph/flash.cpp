// Flash interface operations (FLASH_ACR).
#include "stm32f10x.h"

extern "C" {

// Read-modify-write: only the latency field changes, and the prefetch setting is kept.
void FLASH_SetLatency(uint32_t FLASH_Latency) {
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | (FLASH_Latency & FLASH_ACR_LATENCY);
}

void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer) {
    // An argument without bit 4 turns the buffer off.
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_PRFTBE) | (FLASH_PrefetchBuffer & FLASH_ACR_PRFTBE);
}

} // extern "C"
