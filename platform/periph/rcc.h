// Reset and clock control: oscillators, PLL, bus prescalers, peripheral
// clocks and resets. Values are the register fields of RCC_CR/RCC_CFGR and
// the bit positions of the enable and reset registers.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bus clocks as the RCC registers set them now, in Hz.
typedef struct {
    uint32_t SYSCLK_Frequency;
    uint32_t HCLK_Frequency;  // AHB: core, memories, FSMC, DMA
    uint32_t PCLK1_Frequency; // APB1: I2C, ... (at most 36 MHz)
    uint32_t PCLK2_Frequency; // APB2: GPIO, AFIO, ...
    uint32_t ADCCLK_Frequency;
} RCC_ClocksTypeDef;

// RCC_HSEConfig
constexpr uint32_t RCC_HSE_OFF = 0x00000000;
constexpr uint32_t RCC_HSE_ON = 0x00010000;
constexpr uint32_t RCC_HSE_Bypass = 0x00040000;

// RCC_PLLConfig: source (PLLSRC, PLLXTPRE) and multiplier (PLLMUL)
constexpr uint32_t RCC_PLLSource_HSI_Div2 = 0x00000000;
constexpr uint32_t RCC_PLLSource_HSE_Div1 = 0x00010000;
constexpr uint32_t RCC_PLLSource_HSE_Div2 = 0x00030000;
constexpr uint32_t RCC_PLLMul_2 = 0x00000000;
constexpr uint32_t RCC_PLLMul_3 = 0x00040000;
constexpr uint32_t RCC_PLLMul_4 = 0x00080000;
constexpr uint32_t RCC_PLLMul_5 = 0x000C0000;
constexpr uint32_t RCC_PLLMul_6 = 0x00100000;
constexpr uint32_t RCC_PLLMul_7 = 0x00140000;
constexpr uint32_t RCC_PLLMul_8 = 0x00180000;
constexpr uint32_t RCC_PLLMul_9 = 0x001C0000;
constexpr uint32_t RCC_PLLMul_10 = 0x00200000;
constexpr uint32_t RCC_PLLMul_11 = 0x00240000;
constexpr uint32_t RCC_PLLMul_12 = 0x00280000;
constexpr uint32_t RCC_PLLMul_13 = 0x002C0000;
constexpr uint32_t RCC_PLLMul_14 = 0x00300000;
constexpr uint32_t RCC_PLLMul_15 = 0x00340000;
constexpr uint32_t RCC_PLLMul_16 = 0x00380000;

// RCC_SYSCLKConfig (SW field) and RCC_GetSYSCLKSource results (SWS field)
constexpr uint32_t RCC_SYSCLKSource_HSI = 0x00000000;
constexpr uint32_t RCC_SYSCLKSource_HSE = 0x00000001;
constexpr uint32_t RCC_SYSCLKSource_PLLCLK = 0x00000002;
constexpr uint8_t RCC_SYSCLKSOURCE_STATUS_HSI = 0x00;
constexpr uint8_t RCC_SYSCLKSOURCE_STATUS_HSE = 0x04;
constexpr uint8_t RCC_SYSCLKSOURCE_STATUS_PLLCLK = 0x08;

// RCC_HCLKConfig: AHB prescaler (HPRE)
constexpr uint32_t RCC_SYSCLK_Div1 = 0x00000000;
constexpr uint32_t RCC_SYSCLK_Div2 = 0x00000080;
constexpr uint32_t RCC_SYSCLK_Div4 = 0x00000090;
constexpr uint32_t RCC_SYSCLK_Div8 = 0x000000A0;
constexpr uint32_t RCC_SYSCLK_Div16 = 0x000000B0;
constexpr uint32_t RCC_SYSCLK_Div64 = 0x000000C0;
constexpr uint32_t RCC_SYSCLK_Div128 = 0x000000D0;
constexpr uint32_t RCC_SYSCLK_Div256 = 0x000000E0;
constexpr uint32_t RCC_SYSCLK_Div512 = 0x000000F0;

// RCC_PCLK1Config / RCC_PCLK2Config: APB prescalers, given in the APB1
// (PPRE1) position; RCC_PCLK2Config moves the value to PPRE2.
constexpr uint32_t RCC_HCLK_Div1 = 0x00000000;
constexpr uint32_t RCC_HCLK_Div2 = 0x00000400;
constexpr uint32_t RCC_HCLK_Div4 = 0x00000500;
constexpr uint32_t RCC_HCLK_Div8 = 0x00000600;
constexpr uint32_t RCC_HCLK_Div16 = 0x00000700;

// RCC_GetFlagStatus: bits 7..5 name the register (1 CR, 2 BDCR, 3 CSR),
// bits 4..0 the bit in it.
constexpr uint8_t RCC_FLAG_HSIRDY = 0x21;
constexpr uint8_t RCC_FLAG_HSERDY = 0x31;
constexpr uint8_t RCC_FLAG_PLLRDY = 0x39;
constexpr uint8_t RCC_FLAG_LSERDY = 0x41;
constexpr uint8_t RCC_FLAG_LSIRDY = 0x61;
constexpr uint8_t RCC_FLAG_PINRST = 0x7A;
constexpr uint8_t RCC_FLAG_PORRST = 0x7B;
constexpr uint8_t RCC_FLAG_SFTRST = 0x7C;
constexpr uint8_t RCC_FLAG_IWDGRST = 0x7D;
constexpr uint8_t RCC_FLAG_WWDGRST = 0x7E;
constexpr uint8_t RCC_FLAG_LPWRRST = 0x7F;

// AHB peripheral clocks (AHBENR)
constexpr uint32_t RCC_AHBPeriph_DMA1 = 0x00000001;
constexpr uint32_t RCC_AHBPeriph_DMA2 = 0x00000002;
constexpr uint32_t RCC_AHBPeriph_SRAM = 0x00000004;
constexpr uint32_t RCC_AHBPeriph_FLITF = 0x00000010;
constexpr uint32_t RCC_AHBPeriph_CRC = 0x00000040;
constexpr uint32_t RCC_AHBPeriph_FSMC = 0x00000100;
constexpr uint32_t RCC_AHBPeriph_SDIO = 0x00000400;

// APB2 peripheral clocks and resets (APB2ENR, APB2RSTR)
constexpr uint32_t RCC_APB2Periph_AFIO = 0x00000001;
constexpr uint32_t RCC_APB2Periph_GPIOA = 0x00000004;
constexpr uint32_t RCC_APB2Periph_GPIOB = 0x00000008;
constexpr uint32_t RCC_APB2Periph_GPIOC = 0x00000010;
constexpr uint32_t RCC_APB2Periph_GPIOD = 0x00000020;
constexpr uint32_t RCC_APB2Periph_GPIOE = 0x00000040;
constexpr uint32_t RCC_APB2Periph_GPIOF = 0x00000080;
constexpr uint32_t RCC_APB2Periph_GPIOG = 0x00000100;
constexpr uint32_t RCC_APB2Periph_ADC1 = 0x00000200;
constexpr uint32_t RCC_APB2Periph_ADC2 = 0x00000400;
constexpr uint32_t RCC_APB2Periph_TIM1 = 0x00000800;
constexpr uint32_t RCC_APB2Periph_SPI1 = 0x00001000;
constexpr uint32_t RCC_APB2Periph_TIM8 = 0x00002000;
constexpr uint32_t RCC_APB2Periph_USART1 = 0x00004000;
constexpr uint32_t RCC_APB2Periph_ADC3 = 0x00008000;

// APB1 peripheral clocks and resets (APB1ENR, APB1RSTR)
constexpr uint32_t RCC_APB1Periph_TIM2 = 0x00000001;
constexpr uint32_t RCC_APB1Periph_TIM3 = 0x00000002;
constexpr uint32_t RCC_APB1Periph_TIM4 = 0x00000004;
constexpr uint32_t RCC_APB1Periph_TIM5 = 0x00000008;
constexpr uint32_t RCC_APB1Periph_TIM6 = 0x00000010;
constexpr uint32_t RCC_APB1Periph_TIM7 = 0x00000020;
constexpr uint32_t RCC_APB1Periph_WWDG = 0x00000800;
constexpr uint32_t RCC_APB1Periph_SPI2 = 0x00004000;
constexpr uint32_t RCC_APB1Periph_SPI3 = 0x00008000;
constexpr uint32_t RCC_APB1Periph_USART2 = 0x00020000;
constexpr uint32_t RCC_APB1Periph_USART3 = 0x00040000;
constexpr uint32_t RCC_APB1Periph_UART4 = 0x00080000;
constexpr uint32_t RCC_APB1Periph_UART5 = 0x00100000;
constexpr uint32_t RCC_APB1Periph_I2C1 = 0x00200000;
constexpr uint32_t RCC_APB1Periph_I2C2 = 0x00400000;
constexpr uint32_t RCC_APB1Periph_USB = 0x00800000;
constexpr uint32_t RCC_APB1Periph_CAN1 = 0x02000000;
constexpr uint32_t RCC_APB1Periph_BKP = 0x08000000;
constexpr uint32_t RCC_APB1Periph_PWR = 0x10000000;
constexpr uint32_t RCC_APB1Periph_DAC = 0x20000000;

// Clock tree back to its reset state: HSI as system clock, all prescalers 1,
// HSE, PLL and clock security off, clock interrupts off and cleared.
void RCC_DeInit(void);
// Crystal oscillator off, on, or bypassed by an external clock on OSC_IN
// (RCC_HSE_OFF, _ON, _Bypass). It is stopped first: the bypass bit may only
// change while the oscillator is off.
void RCC_HSEConfig(uint32_t RCC_HSE);
// SUCCESS as soon as HSERDY is seen, ERROR after HSE_STARTUP_TIMEOUT polls.
ErrorStatus RCC_WaitForHSEStartUp(void);
// AHB prescaler: HCLK = SYSCLK / n for RCC_SYSCLK_Divn.
void RCC_HCLKConfig(uint32_t RCC_SYSCLK);
// APB1 prescaler: PCLK1 = HCLK / n for RCC_HCLK_Divn; at most 36 MHz.
void RCC_PCLK1Config(uint32_t RCC_HCLK);
// APB2 prescaler: PCLK2 = HCLK / n for RCC_HCLK_Divn.
void RCC_PCLK2Config(uint32_t RCC_HCLK);
// Only while the PLL is off: the hardware ignores PLL settings while it runs.
void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul);
// Starts or stops the PLL; RCC_FLAG_PLLRDY says when it has locked. The
// hardware keeps it running while it is the system clock.
void RCC_PLLCmd(FunctionalState NewState);
// Selects the system clock (RCC_SYSCLKSource_HSI, _HSE, _PLLCLK); the switch
// is done once RCC_GetSYSCLKSource shows the new source.
void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource);
// The clock in use (SWS): 0x00 HSI, 0x04 HSE, 0x08 PLL.
uint8_t RCC_GetSYSCLKSource(void);
// SET when the oscillator-ready or reset-cause flag RCC_FLAG_... is set.
FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG);
// Fills the record with the clocks the registers give now, from HSE_VALUE
// and HSI_VALUE (the oscillators themselves are not measured).
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);

// Clocks of the peripherals in the mask on or off; a peripheral's registers
// work only while its clock runs.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// ENABLE holds the peripherals in reset, DISABLE releases them.
void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);

#ifdef __cplusplus
}
#endif
