// GPIO operations, from the port configuration register descriptions.
#include "stm32f10x.h"

namespace {

constexpr uint32_t kModeOutputBit = 0x10; // GPIO_Mode value is an output mode
constexpr uint32_t kModeCnfMask = 0x0C;   // CNF bits in their field position
constexpr uint32_t kModePullDown = 0x28;  // GPIO_Mode_IPD
constexpr uint32_t kModePullUp = 0x48;    // GPIO_Mode_IPU
constexpr unsigned kPinsPerReg = 8;

} // namespace

extern "C" {

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
    const uint32_t mode = static_cast<uint32_t>(GPIO_InitStruct->GPIO_Mode);
    // The pin's 4-bit field: CNF from the mode value, MODE = speed for outputs,
    // 00 for inputs.
    uint32_t field = mode & kModeCnfMask;
    if ((mode & kModeOutputBit) != 0) {
        field |= static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed) & 0x3;
    }
    const uint32_t pins = GPIO_InitStruct->GPIO_Pin;

    // Pins 0..7 in CRL, 8..15 in CRH; each register written once. A pulled
    // input takes its direction from ODR, so ODR is set before the pin turns
    // into an input.
    for (unsigned half = 0; half < 2; half++) {
        const uint32_t halfPins = (pins >> (half * kPinsPerReg)) & 0xFF;
        if (halfPins == 0) {
            continue;
        }
        volatile uint32_t& cr = half == 0 ? GPIOx->CRL : GPIOx->CRH;
        uint32_t value = cr;
        for (unsigned pin = 0; pin < kPinsPerReg; pin++) {
            if ((halfPins & (1u << pin)) == 0) {
                continue;
            }
            const uint32_t bit = 1u << (pin + half * kPinsPerReg);
            value &= ~(0xFu << (pin * 4));
            value |= field << (pin * 4);
            if (mode == kModePullDown) {
                GPIOx->BRR = bit;
            } else if (mode == kModePullUp) {
                GPIOx->BSRR = bit;
            }
        }
        cr = value;
    }
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BSRR = GPIO_Pin;
}

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BRR = GPIO_Pin;
}

void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
    if (BitVal != Bit_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->ODR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

} // extern "C"
