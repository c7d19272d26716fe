// DMA channel operations, from the DMA register descriptions.
#include "stm32f10x.h"

namespace {

// Configures, starts, stops and polls DMA channels straight through their registers, keeping no
// state of its own. Flags sit in registers shared by a controller's channels, so flag calls choose
// the controller from a tag bit in the flag word. Set a channel up while it is off, then enable
// it.
constexpr uint32_t kFlagDma2 = 0x10000000;
constexpr uint32_t kFlagBits = 0x0FFFFFFF;

DMA_TypeDef* controllerOf(uint32_t flag) {
    return (flag & kFlagDma2) != 0 ? DMA2 : DMA1;
}

} // namespace

extern "C" {

void DMA_DeInit(DMA_Channel_TypeDef* DMAy_Channelx) {
    // Disable first: the configuration registers are only writable while the
    // channel is off.
    DMAy_Channelx->CCR = DMAy_Channelx->CCR & ~DMA_CCR_EN;
    DMAy_Channelx->CCR = 0;
    DMAy_Channelx->CNDTR = 0;
    DMAy_Channelx->CPAR = 0;
    DMAy_Channelx->CMAR = 0;

    // The channel's four flags in its controller's IFCR.
    const uint32_t address = reinterpret_cast<uint32_t>(DMAy_Channelx);
    const bool onDma2 = address >= DMA2_BASE;
    const uint32_t controller = onDma2 ? DMA2_BASE : DMA1_BASE;
    // Zero-based channel number: the third channel gives 2, so its four flags are shifted to bits
    // 8..11.
    const uint32_t index = (address - controller - DMA_CHANNEL1_OFFSET) / DMA_CHANNEL_STRIDE;
    (onDma2 ? DMA2 : DMA1)->IFCR = DMA_CHANNEL_FLAGS << (4 * index);
}

void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct) {
    const uint32_t config =
        DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_PeripheralInc |
        DMA_InitStruct->DMA_MemoryInc | DMA_InitStruct->DMA_PeripheralDataSize |
        DMA_InitStruct->DMA_MemoryDataSize | DMA_InitStruct->DMA_Priority | DMA_InitStruct->DMA_M2M;
    DMAy_Channelx->CCR = (DMAy_Channelx->CCR & ~DMA_CCR_CONFIG) | (config & DMA_CCR_CONFIG);
    // The counter is 16 bits wide: a size of 65536 becomes 0, which transfers nothing.
    DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize & 0xFFFF;
    DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
    DMAy_Channelx->CMAR = DMA_InitStruct->DMA_MemoryBaseAddr;
}

void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        DMAy_Channelx->CCR = DMAy_Channelx->CCR | DMA_CCR_EN;
    } else {
        DMAy_Channelx->CCR = DMAy_Channelx->CCR & ~DMA_CCR_EN;
    }
}

uint16_t DMA_GetCurrDataCounter(DMA_Channel_TypeDef* DMAy_Channelx) {
    return static_cast<uint16_t>(DMAy_Channelx->CNDTR);
}

FlagStatus DMA_GetFlagStatus(uint32_t DMAy_FLAG) {
    // With several flags in the mask, one being set is enough for SET.
    return (controllerOf(DMAy_FLAG)->ISR & DMAy_FLAG & kFlagBits) != 0 ? SET : RESET;
}

void DMA_ClearFlag(uint32_t DMAy_FLAG) {
    // IFCR clears where ones are written, so a plain store leaves other channels' flags alone.
    controllerOf(DMAy_FLAG)->IFCR = DMAy_FLAG & kFlagBits;
}

} // extern "C"
