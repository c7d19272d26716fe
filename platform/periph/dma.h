// DMA controller channels (DMA1: 7 channels, DMA2: 5).
//
// The record's values are CCR bits (direction, increments, sizes, mode,
// priority, memory-to-memory) and the three address/count registers.
// Flags are ISR/IFCR bits: channel n owns bits 4(n-1)..4(n-1)+3 (global,
// transfer complete, half transfer, transfer error); bit 28 selects DMA2.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t DMA_PeripheralBaseAddr;
    uint32_t DMA_MemoryBaseAddr;
    uint32_t DMA_DIR;
    uint32_t DMA_BufferSize; // data items, 0..65535
    uint32_t DMA_PeripheralInc;
    uint32_t DMA_MemoryInc;
    uint32_t DMA_PeripheralDataSize;
    uint32_t DMA_MemoryDataSize;
    uint32_t DMA_Mode;
    uint32_t DMA_Priority;
    uint32_t DMA_M2M;
} DMA_InitTypeDef;

constexpr uint32_t DMA_DIR_PeripheralDST = 0x00000010; // memory to peripheral
constexpr uint32_t DMA_DIR_PeripheralSRC = 0x00000000; // peripheral to memory
constexpr uint32_t DMA_PeripheralInc_Enable = 0x00000040;
constexpr uint32_t DMA_PeripheralInc_Disable = 0x00000000;
constexpr uint32_t DMA_MemoryInc_Enable = 0x00000080;
constexpr uint32_t DMA_MemoryInc_Disable = 0x00000000;
constexpr uint32_t DMA_PeripheralDataSize_Byte = 0x00000000;
constexpr uint32_t DMA_PeripheralDataSize_HalfWord = 0x00000100;
constexpr uint32_t DMA_PeripheralDataSize_Word = 0x00000200;
constexpr uint32_t DMA_MemoryDataSize_Byte = 0x00000000;
constexpr uint32_t DMA_MemoryDataSize_HalfWord = 0x00000400;
constexpr uint32_t DMA_MemoryDataSize_Word = 0x00000800;
constexpr uint32_t DMA_Mode_Circular = 0x00000020;
constexpr uint32_t DMA_Mode_Normal = 0x00000000;
constexpr uint32_t DMA_Priority_VeryHigh = 0x00003000;
constexpr uint32_t DMA_Priority_High = 0x00002000;
constexpr uint32_t DMA_Priority_Medium = 0x00001000;
constexpr uint32_t DMA_Priority_Low = 0x00000000;
constexpr uint32_t DMA_M2M_Enable = 0x00004000;
constexpr uint32_t DMA_M2M_Disable = 0x00000000;

// Flags of DMA1 channel n: GLn, TCn, HTn, TEn = 1, 2, 4, 8 << 4(n-1).
constexpr uint32_t DMA1_FLAG_GL1 = 0x00000001;
constexpr uint32_t DMA1_FLAG_TC1 = 0x00000002;
constexpr uint32_t DMA1_FLAG_HT1 = 0x00000004;
constexpr uint32_t DMA1_FLAG_TE1 = 0x00000008;
constexpr uint32_t DMA1_FLAG_GL2 = 0x00000010;
constexpr uint32_t DMA1_FLAG_TC2 = 0x00000020;
constexpr uint32_t DMA1_FLAG_HT2 = 0x00000040;
constexpr uint32_t DMA1_FLAG_TE2 = 0x00000080;
constexpr uint32_t DMA1_FLAG_GL3 = 0x00000100;
constexpr uint32_t DMA1_FLAG_TC3 = 0x00000200;
constexpr uint32_t DMA1_FLAG_HT3 = 0x00000400;
constexpr uint32_t DMA1_FLAG_TE3 = 0x00000800;
constexpr uint32_t DMA1_FLAG_GL4 = 0x00001000;
constexpr uint32_t DMA1_FLAG_TC4 = 0x00002000;
constexpr uint32_t DMA1_FLAG_HT4 = 0x00004000;
constexpr uint32_t DMA1_FLAG_TE4 = 0x00008000;
constexpr uint32_t DMA1_FLAG_GL5 = 0x00010000;
constexpr uint32_t DMA1_FLAG_TC5 = 0x00020000;
constexpr uint32_t DMA1_FLAG_HT5 = 0x00040000;
constexpr uint32_t DMA1_FLAG_TE5 = 0x00080000;
constexpr uint32_t DMA1_FLAG_GL6 = 0x00100000;
constexpr uint32_t DMA1_FLAG_TC6 = 0x00200000;
constexpr uint32_t DMA1_FLAG_HT6 = 0x00400000;
constexpr uint32_t DMA1_FLAG_TE6 = 0x00800000;
constexpr uint32_t DMA1_FLAG_GL7 = 0x01000000;
constexpr uint32_t DMA1_FLAG_TC7 = 0x02000000;
constexpr uint32_t DMA1_FLAG_HT7 = 0x04000000;
constexpr uint32_t DMA1_FLAG_TE7 = 0x08000000;
// Flags of DMA2 channel n: the same bits with bit 28 set.
constexpr uint32_t DMA2_FLAG_GL1 = 0x10000001;
constexpr uint32_t DMA2_FLAG_TC1 = 0x10000002;
constexpr uint32_t DMA2_FLAG_HT1 = 0x10000004;
constexpr uint32_t DMA2_FLAG_TE1 = 0x10000008;
constexpr uint32_t DMA2_FLAG_GL2 = 0x10000010;
constexpr uint32_t DMA2_FLAG_TC2 = 0x10000020;
constexpr uint32_t DMA2_FLAG_HT2 = 0x10000040;
constexpr uint32_t DMA2_FLAG_TE2 = 0x10000080;
constexpr uint32_t DMA2_FLAG_GL3 = 0x10000100;
constexpr uint32_t DMA2_FLAG_TC3 = 0x10000200;
constexpr uint32_t DMA2_FLAG_HT3 = 0x10000400;
constexpr uint32_t DMA2_FLAG_TE3 = 0x10000800;
constexpr uint32_t DMA2_FLAG_GL4 = 0x10001000;
constexpr uint32_t DMA2_FLAG_TC4 = 0x10002000;
constexpr uint32_t DMA2_FLAG_HT4 = 0x10004000;
constexpr uint32_t DMA2_FLAG_TE4 = 0x10008000;
constexpr uint32_t DMA2_FLAG_GL5 = 0x10010000;
constexpr uint32_t DMA2_FLAG_TC5 = 0x10020000;
constexpr uint32_t DMA2_FLAG_HT5 = 0x10040000;
constexpr uint32_t DMA2_FLAG_TE5 = 0x10080000;

// Channel disabled, its four registers zeroed, its four flags cleared.
void DMA_DeInit(DMA_Channel_TypeDef* DMAy_Channelx);
// Sets the channel up as the record says; does not enable it.
void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct);
// Turns the channel on (it then serves its peripheral's requests, or runs at
// once for memory to memory) or off.
void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState);
// Data items the channel has still to move.
uint16_t DMA_GetCurrDataCounter(DMA_Channel_TypeDef* DMAy_Channelx);
// SET when the flag is set in its controller's ISR.
FlagStatus DMA_GetFlagStatus(uint32_t DMAy_FLAG);
// Clears the given flags (all of one controller) through its IFCR.
void DMA_ClearFlag(uint32_t DMAy_FLAG);

#ifdef __cplusplus
}
#endif
