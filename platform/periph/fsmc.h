// Flexible static memory controller, bank 1 (NOR flash / SRAM / PSRAM, four
// sub-banks on chip selects NE1..NE4 at 0x60000000 + 0x04000000 * (n - 1)).
//
// The bank record's values are the bits of the control register BCRx; the
// timing record's are clock counts placed into BTRx (read, or read and write)
// and, in extended mode, BWTRx (write).
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t FSMC_AddressSetupTime;      // ADDSET, HCLK cycles 0..15
    uint32_t FSMC_AddressHoldTime;       // ADDHLD, 1..15 (multiplexed and mode D)
    uint32_t FSMC_DataSetupTime;         // DATAST, 1..255
    uint32_t FSMC_BusTurnAroundDuration; // BUSTURN, 0..15
    uint32_t FSMC_CLKDivision;           // CLKDIV (synchronous), 1..15
    uint32_t FSMC_DataLatency;           // DATLAT (synchronous), 0..15
    uint32_t FSMC_AccessMode;            // ACCMOD, with extended mode
} FSMC_NORSRAMTimingInitTypeDef;

typedef struct {
    uint32_t FSMC_Bank;
    uint32_t FSMC_DataAddressMux;
    uint32_t FSMC_MemoryType;
    uint32_t FSMC_MemoryDataWidth;
    uint32_t FSMC_BurstAccessMode;
    uint32_t FSMC_AsynchronousWait;
    uint32_t FSMC_WaitSignalPolarity;
    uint32_t FSMC_WrapMode;
    uint32_t FSMC_WaitSignalActive;
    uint32_t FSMC_WriteOperation;
    uint32_t FSMC_WaitSignal;
    uint32_t FSMC_ExtendedMode;
    uint32_t FSMC_WriteBurst;
    FSMC_NORSRAMTimingInitTypeDef* FSMC_ReadWriteTimingStruct;
    FSMC_NORSRAMTimingInitTypeDef* FSMC_WriteTimingStruct; // used in extended mode only
} FSMC_NORSRAMInitTypeDef;

// Sub-bank: index of its BCR in FSMC_Bank1->BTCR (and of its BWTR).
constexpr uint32_t FSMC_Bank1_NORSRAM1 = 0x00000000;
constexpr uint32_t FSMC_Bank1_NORSRAM2 = 0x00000002;
constexpr uint32_t FSMC_Bank1_NORSRAM3 = 0x00000004;
constexpr uint32_t FSMC_Bank1_NORSRAM4 = 0x00000006;

constexpr uint32_t FSMC_DataAddressMux_Disable = 0x00000000;
constexpr uint32_t FSMC_DataAddressMux_Enable = 0x00000002;
constexpr uint32_t FSMC_MemoryType_SRAM = 0x00000000;
constexpr uint32_t FSMC_MemoryType_PSRAM = 0x00000004;
constexpr uint32_t FSMC_MemoryType_NOR = 0x00000008;
constexpr uint32_t FSMC_MemoryDataWidth_8b = 0x00000000;
constexpr uint32_t FSMC_MemoryDataWidth_16b = 0x00000010;
constexpr uint32_t FSMC_BurstAccessMode_Disable = 0x00000000;
constexpr uint32_t FSMC_BurstAccessMode_Enable = 0x00000100;
constexpr uint32_t FSMC_WaitSignalPolarity_Low = 0x00000000;
constexpr uint32_t FSMC_WaitSignalPolarity_High = 0x00000200;
constexpr uint32_t FSMC_WrapMode_Disable = 0x00000000;
constexpr uint32_t FSMC_WrapMode_Enable = 0x00000400;
constexpr uint32_t FSMC_WaitSignalActive_BeforeWaitState = 0x00000000;
constexpr uint32_t FSMC_WaitSignalActive_DuringWaitState = 0x00000800;
constexpr uint32_t FSMC_WriteOperation_Disable = 0x00000000;
constexpr uint32_t FSMC_WriteOperation_Enable = 0x00001000;
constexpr uint32_t FSMC_WaitSignal_Disable = 0x00000000;
constexpr uint32_t FSMC_WaitSignal_Enable = 0x00002000;
constexpr uint32_t FSMC_ExtendedMode_Disable = 0x00000000;
constexpr uint32_t FSMC_ExtendedMode_Enable = 0x00004000;
constexpr uint32_t FSMC_AsynchronousWait_Disable = 0x00000000;
constexpr uint32_t FSMC_AsynchronousWait_Enable = 0x00008000;
constexpr uint32_t FSMC_WriteBurst_Disable = 0x00000000;
constexpr uint32_t FSMC_WriteBurst_Enable = 0x00080000;

constexpr uint32_t FSMC_AccessMode_A = 0x00000000;
constexpr uint32_t FSMC_AccessMode_B = 0x10000000;
constexpr uint32_t FSMC_AccessMode_C = 0x20000000;
constexpr uint32_t FSMC_AccessMode_D = 0x30000000;

// Writes the sub-bank's control and timing registers; leaves it disabled.
void FSMC_NORSRAMInit(FSMC_NORSRAMInitTypeDef* FSMC_NORSRAMInitStruct);
// Turns the sub-bank on (MBKEN), so that accesses to its region reach the
// device, or off (an access to a disabled sub-bank ends in a bus error).
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState);

#ifdef __cplusplus
}
#endif
