// Board support of the STM3210E-EVAL for the temperature sensor: which
// peripherals, pins and DMA channels the STLM75 hangs on, and the low-level
// set-up of its clocks and pins.
//
// The sensor sits on I2C1 with SCL on PB6, SDA on PB7 and its alert output on
// PB5 (SMBA). PB7 is also the FSMC's NADV output on this chip, so the FSMC
// clock must be off while the sensor bus is in use. DMA1 channel 7 serves
// I2C1 reception, channel 6 transmission.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LM75_I2C I2C1
#define LM75_I2C_PORT GPIOB
#define LM75_DMA_TX_CHANNEL DMA1_Channel6
#define LM75_DMA_RX_CHANNEL DMA1_Channel7

constexpr uint32_t LM75_I2C_CLK = RCC_APB1Periph_I2C1;
constexpr uint32_t LM75_I2C_PORT_CLK = RCC_APB2Periph_GPIOB;
constexpr uint16_t LM75_I2C_SCL_PIN = GPIO_Pin_6;
constexpr uint16_t LM75_I2C_SDA_PIN = GPIO_Pin_7;
constexpr uint16_t LM75_I2C_SMBUSALERT_PIN = GPIO_Pin_5;
constexpr uint32_t LM75_DMA_CLK = RCC_AHBPeriph_DMA1;
constexpr uint32_t LM75_DMA_TX_TCFLAG = DMA1_FLAG_TC6;
constexpr uint32_t LM75_DMA_RX_TCFLAG = DMA1_FLAG_TC7;
// I2C1's data register, the peripheral end of both DMA directions.
constexpr uint32_t LM75_I2C_DR = I2C1_BASE + 0x10;

// Clocks of I2C1 and GPIOB on; SCL and SDA as alternate-function open-drain
// outputs (the bus is wired-AND with pull-ups), SMBA as input with pull-up.
void LM75_LowLevel_Init(void);

#ifdef __cplusplus
}
#endif
