// FSMC bank 1 (NOR/SRAM) operations, from the BCRx/BTRx/BWTRx descriptions.
#include "stm32f10x.h"

namespace {

// BTRx and BWTRx share their field layout.
uint32_t timingWord(const FSMC_NORSRAMTimingInitTypeDef* t) {
    return (t->FSMC_AddressSetupTime & 0xF) |
           ((t->FSMC_AddressHoldTime & 0xF) << FSMC_BTR_ADDHLD_Pos) |
           ((t->FSMC_DataSetupTime & 0xFF) << FSMC_BTR_DATAST_Pos) |
           ((t->FSMC_BusTurnAroundDuration & 0xF) << FSMC_BTR_BUSTURN_Pos) |
           ((t->FSMC_CLKDivision & 0xF) << FSMC_BTR_CLKDIV_Pos) |
           ((t->FSMC_DataLatency & 0xF) << FSMC_BTR_DATLAT_Pos) |
           (t->FSMC_AccessMode & FSMC_AccessMode_D);
}

} // namespace

extern "C" {

void FSMC_NORSRAMInit(FSMC_NORSRAMInitTypeDef* init) {
    const uint32_t bank = init->FSMC_Bank;
    uint32_t bcr = init->FSMC_DataAddressMux | init->FSMC_MemoryType | init->FSMC_MemoryDataWidth |
                   init->FSMC_BurstAccessMode | init->FSMC_AsynchronousWait |
                   init->FSMC_WaitSignalPolarity | init->FSMC_WrapMode |
                   init->FSMC_WaitSignalActive | init->FSMC_WriteOperation | init->FSMC_WaitSignal |
                   init->FSMC_ExtendedMode | init->FSMC_WriteBurst;
    // NOR flash needs flash access enabled for its read cycles.
    if (init->FSMC_MemoryType == FSMC_MemoryType_NOR) {
        bcr |= FSMC_BCR_FACCEN;
    }
    // MBKEN stays clear: FSMC_NORSRAMCmd turns the sub-bank on.
    FSMC_Bank1->BTCR[bank] = bcr;
    FSMC_Bank1->BTCR[bank + 1] = timingWord(init->FSMC_ReadWriteTimingStruct);

    // Separate write timings only in extended mode; otherwise BTRx times
    // both directions and BWTRx keeps its reset value.
    if (init->FSMC_ExtendedMode == FSMC_ExtendedMode_Enable) {
        FSMC_Bank1E->BWTR[bank] = timingWord(init->FSMC_WriteTimingStruct);
    } else {
        FSMC_Bank1E->BWTR[bank] = FSMC_BWTR_RESET;
    }
}

void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState) {
    if (NewState != DISABLE) {
        FSMC_Bank1->BTCR[FSMC_Bank] = FSMC_Bank1->BTCR[FSMC_Bank] | FSMC_BCR_MBKEN;
    } else {
        FSMC_Bank1->BTCR[FSMC_Bank] = FSMC_Bank1->BTCR[FSMC_Bank] & ~FSMC_BCR_MBKEN;
    }
}

} // extern "C"
