// General-purpose I/O: pin configuration and output drive.
//
// Each pin has a 4-bit field in CRL (pins 0..7) or CRH (pins 8..15): MODE in
// bits 1..0 (00 input, else output at 10, 2 or 50 MHz) and CNF in bits 3..2.
// A GPIO_Mode value carries CNF in its bits 3..2 and, in bit 4, whether the
// pin is an output (then MODE is the speed); for the two pulled inputs bits 5
// and 6 say which way ODR must point (pull-down 0, pull-up 1).
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GPIO_Speed_10MHz = 1,
    GPIO_Speed_2MHz = 2,
    GPIO_Speed_50MHz = 3,
} GPIOSpeed_TypeDef;

typedef enum {
    GPIO_Mode_AIN = 0x00,         // analog input
    GPIO_Mode_IN_FLOATING = 0x04, // input, no pull
    GPIO_Mode_IPD = 0x28,         // input with pull-down
    GPIO_Mode_IPU = 0x48,         // input with pull-up
    GPIO_Mode_Out_OD = 0x14,      // output, open drain
    GPIO_Mode_Out_PP = 0x10,      // output, push-pull
    GPIO_Mode_AF_OD = 0x1C,       // alternate function, open drain
    GPIO_Mode_AF_PP = 0x18,       // alternate function, push-pull
} GPIOMode_TypeDef;

typedef enum { Bit_RESET = 0, Bit_SET = 1 } BitAction;

typedef struct {
    uint16_t GPIO_Pin; // mask of the pins to set up
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOMode_TypeDef GPIO_Mode;
} GPIO_InitTypeDef;

constexpr uint16_t GPIO_Pin_0 = 0x0001;
constexpr uint16_t GPIO_Pin_1 = 0x0002;
constexpr uint16_t GPIO_Pin_2 = 0x0004;
constexpr uint16_t GPIO_Pin_3 = 0x0008;
constexpr uint16_t GPIO_Pin_4 = 0x0010;
constexpr uint16_t GPIO_Pin_5 = 0x0020;
constexpr uint16_t GPIO_Pin_6 = 0x0040;
constexpr uint16_t GPIO_Pin_7 = 0x0080;
constexpr uint16_t GPIO_Pin_8 = 0x0100;
constexpr uint16_t GPIO_Pin_9 = 0x0200;
constexpr uint16_t GPIO_Pin_10 = 0x0400;
constexpr uint16_t GPIO_Pin_11 = 0x0800;
constexpr uint16_t GPIO_Pin_12 = 0x1000;
constexpr uint16_t GPIO_Pin_13 = 0x2000;
constexpr uint16_t GPIO_Pin_14 = 0x4000;
constexpr uint16_t GPIO_Pin_15 = 0x8000;
constexpr uint16_t GPIO_Pin_All = 0xFFFF;

// Configures the pins in GPIO_Pin; every other pin keeps its configuration.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
// Drives the pins in GPIO_Pin high with one write to BSRR; the port's other
// pins are not touched.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// Drives the pins in GPIO_Pin low with one write to BRR.
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// Drives the pins high for Bit_SET, low for Bit_RESET.
void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
// Bit_SET when the pin reads high on IDR (any of them, if several are given).
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// Bit_SET when ODR drives the pin high (any of them, if several are given).
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif
