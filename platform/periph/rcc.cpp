// Reset and clock control operations, from the RCC register descriptions.
#include "stm32f10x.h"

namespace {

// CFGR fields that RCC_DeInit returns to zero: SW (system clock HSI), HPRE,
// PPRE1, PPRE2, ADCPRE (all prescalers 1, ADC /2), MCO (no clock output).
constexpr uint32_t kCfgrClockSelect =
    RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE | RCC_CFGR_MCO;
// ... and, once the PLL is off, its configuration and the USB prescaler.
constexpr uint32_t kCfgrPll =
    RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE;

constexpr unsigned kPpre1Pos = 8;
constexpr unsigned kPpre2Pos = 11;
constexpr unsigned kHprePos = 4;
constexpr unsigned kPllMulPos = 18;
constexpr unsigned kAdcprePos = 14;

// AHB prescaler HPRE: 0xxx /1, 1000 /2 ... 1011 /16, 1100 /64 ... 1111 /512
// (there is no /32), as a right shift.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// APB prescalers PPREx: 0xx /1, 100 /2, 101 /4, 110 /8, 111 /16.
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

void setOrClear(volatile uint32_t& reg, uint32_t mask, FunctionalState state) {
    if (state != DISABLE) {
        reg = reg | mask;
    } else {
        reg = reg & ~mask;
    }
}

} // namespace

extern "C" {

void RCC_DeInit(void) {
    // Run from the internal oscillator first, then stop what depended on the
    // rest: the PLL can only be switched off once it no longer drives SYSCLK,
    // and its configuration only be changed once it is off.
    RCC->CR = RCC->CR | RCC_CR_HSION;
    RCC->CFGR = RCC->CFGR & ~kCfgrClockSelect;
    RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    // The bypass bit is writable only with the oscillator off.
    RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
    RCC->CFGR = RCC->CFGR & ~kCfgrPll;
    // All clock interrupts off, all their pending flags cleared.
    RCC->CIR = RCC_CIR_CLEAR_ALL;
}

void RCC_HSEConfig(uint32_t RCC_HSE) {
    // HSEON and HSEBYP off first: the bypass bit may only change while the
    // oscillator is stopped.
    RCC->CR = RCC->CR & ~RCC_CR_HSEON;
    RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
    if (RCC_HSE == RCC_HSE_ON) {
        RCC->CR = RCC->CR | RCC_CR_HSEON;
    } else if (RCC_HSE == RCC_HSE_Bypass) {
        RCC->CR = RCC->CR | RCC_CR_HSEBYP | RCC_CR_HSEON;
    }
}

ErrorStatus RCC_WaitForHSEStartUp(void) {
    // The crystal needs a few milliseconds to settle; HSERDY rises once it
    // has counted enough stable cycles.
    for (uint32_t poll = 0; poll < HSE_STARTUP_TIMEOUT; poll++) {
        if (RCC_GetFlagStatus(RCC_FLAG_HSERDY) != RESET) {
            return SUCCESS;
        }
    }
    return ERROR;
}

void RCC_HCLKConfig(uint32_t RCC_SYSCLK) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (RCC_SYSCLK & RCC_CFGR_HPRE);
}

void RCC_PCLK1Config(uint32_t RCC_HCLK) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | (RCC_HCLK & RCC_CFGR_PPRE1);
}

void RCC_PCLK2Config(uint32_t RCC_HCLK) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | ((RCC_HCLK << 3) & RCC_CFGR_PPRE2);
}

void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul) {
    const uint32_t fields = RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL;
    RCC->CFGR = (RCC->CFGR & ~fields) | ((RCC_PLLSource | RCC_PLLMul) & fields);
}

void RCC_PLLCmd(FunctionalState NewState) {
    setOrClear(RCC->CR, RCC_CR_PLLON, NewState);
}

void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | (RCC_SYSCLKSource & RCC_CFGR_SW);
}

uint8_t RCC_GetSYSCLKSource(void) {
    return static_cast<uint8_t>(RCC->CFGR & RCC_CFGR_SWS);
}

FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
    uint32_t reg = 0;
    switch (RCC_FLAG >> 5) {
    case 1:
        reg = RCC->CR;
        break;
    case 2:
        reg = RCC->BDCR;
        break;
    default:
        reg = RCC->CSR;
        break;
    }
    return (reg & (1u << (RCC_FLAG & 0x1F))) != 0 ? SET : RESET;
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
    const uint32_t cfgr = RCC->CFGR;
    uint32_t sysclk = HSI_VALUE;
    switch (cfgr & RCC_CFGR_SWS) {
    case RCC_SYSCLKSOURCE_STATUS_HSE:
        sysclk = HSE_VALUE;
        break;
    case RCC_SYSCLKSOURCE_STATUS_PLLCLK: {
        // PLLMUL 0000..1101 multiply by 2..15; 1110 and 1111 both by 16.
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> kPllMulPos) + 2;
        if (mul > 16) {
            mul = 16;
        }
        uint32_t input = HSI_VALUE / 2;
        if ((cfgr & RCC_CFGR_PLLSRC) != 0) {
            input = (cfgr & RCC_CFGR_PLLXTPRE) != 0 ? HSE_VALUE / 2 : HSE_VALUE;
        }
        sysclk = input * mul;
        break;
    }
    default:
        break;
    }
    const uint32_t hclk = sysclk >> kAhbShift[(cfgr & RCC_CFGR_HPRE) >> kHprePos];
    const uint32_t pclk2 = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE2) >> kPpre2Pos];
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    RCC_Clocks->PCLK1_Frequency = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE1) >> kPpre1Pos];
    RCC_Clocks->PCLK2_Frequency = pclk2;
    // ADCPRE: PCLK2 / 2, 4, 6, 8
    RCC_Clocks->ADCCLK_Frequency = pclk2 / (2 * (((cfgr & RCC_CFGR_ADCPRE) >> kAdcprePos) + 1));
}

void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
    setOrClear(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    setOrClear(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    setOrClear(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    setOrClear(RCC->APB2RSTR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    setOrClear(RCC->APB1RSTR, RCC_APB1Periph, NewState);
}

} // extern "C"
