// Driver of the board's STLM75 temperature sensor (LM75 register interface)
// on I2C1: presence probe and temperature read, with a two-byte DMA
// reception. Every wait is a busy poll bounded by a count; nothing is
// interrupt-driven.
//
// Calling order: the clock tree is set before the first LM75_Init (the bus
// timing follows the APB1 clock); LM75_Init runs before every LM75_GetStatus
// and every LM75_ReadTemp, since a probe leaves its transfer open; the FSMC
// clock is off while any of them runs (PB7 is shared with the FSMC).
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

// The sensor's bus address in 8-bit form (7-bit 0x48): 0x90 to write, 0x91
// to read.
constexpr uint8_t LM75_ADDR = 0x90;
// Pointer value of the temperature register.
constexpr uint8_t LM75_REG_TEMP = 0x00;
// Bus clock, Hz (I2C standard mode).
constexpr uint32_t LM75_I2C_SPEED = 100000;

// Poll budgets: each bus-event wait of the read, the read's bus-free and
// transfer-complete waits, and each wait of the probe.
constexpr uint32_t LM75_FLAG_TIMEOUT = 0x1000;
constexpr uint32_t LM75_LONG_TIMEOUT = 10 * LM75_FLAG_TIMEOUT;
constexpr uint32_t I2C_TIMEOUT = 0x3FFFF;

// What LM75_ReadTemp returns when one of its waits runs out. A reading is a
// 9-bit field (0x000..0x1FF), so this value can never be mistaken for one.
constexpr uint16_t LM75_READ_FAILED = 0xFFFF;
// The read's result on a timeout.
#define LM75_TIMEOUT_UserCallback() LM75_READ_FAILED

// Driver status values. The read reports a timeout as LM75_READ_FAILED,
// which unlike LM75_FAIL (1, the value of a +0.5 degree reading) cannot be
// taken for a temperature.
typedef enum { LM75_OK = 0, LM75_FAIL = 1 } LM75_Status_TypDef;
typedef enum { LM75_DMA_TX = 0, LM75_DMA_RX = 1 } LM75_DMADirection_TypeDef;

// Poll counter of the read's waits: loaded with a budget before each wait and
// counted down once per unsuccessful poll (0xFFFFFFFF after a timeout).
extern volatile uint32_t LM75_Timeout;

// Sensor pins and clocks, then I2C1 reset, configured (SMBus host, 100 kHz,
// acknowledge on, error-interrupt enable set) and enabled. Whatever transfer
// was open before is abandoned.
void LM75_Init(void);
// SUCCESS when the sensor acknowledges its write address. Never sends a
// STOP: after SUCCESS the master keeps the bus until the next LM75_Init.
ErrorStatus LM75_GetStatus(void);
// The temperature register's 9-bit two's-complement field, right-aligned and
// not sign-extended (bit 8 is the sign; steps of 0.5 degrees C), or
// LM75_READ_FAILED as soon as one of the waits runs out.
uint16_t LM75_ReadTemp(void);

#ifdef __cplusplus
}
#endif
