// I2C operations, from the I2C register descriptions.
#include "stm32f10x.h"

namespace {

constexpr uint32_t kStandardModeMaxHz = 100000;
// Flags and events: bit 28 marks an SR1 flag; SR2 bits sit in 23..16.
constexpr uint32_t kFlagInSr1 = 0x10000000;
constexpr uint32_t kFlagBits = 0x00FFFFFF;
// SR1 bits that software clears by writing 0 (rc_w0): SMBALERT, TIMEOUT,
// PECERR, OVR, AF, ARLO, BERR.
constexpr uint16_t kSr1ClearableBits = 0xDF00;
// CR1 bits set from the record: SMBus mode and type, acknowledge.
constexpr uint16_t kCr1ModeBits = I2C_CR1_SMBUS | I2C_CR1_SMBTYPE | I2C_CR1_ACK;

void setOrClear(volatile uint16_t& reg, uint16_t mask, FunctionalState state) {
    if (state != DISABLE) {
        reg = static_cast<uint16_t>(reg | mask);
    } else {
        reg = static_cast<uint16_t>(reg & ~mask);
    }
}

} // namespace

extern "C" {

void I2C_DeInit(I2C_TypeDef* I2Cx) {
    const uint32_t periph = I2Cx == I2C1 ? RCC_APB1Periph_I2C1 : RCC_APB1Periph_I2C2;
    RCC_APB1PeriphResetCmd(periph, ENABLE);
    RCC_APB1PeriphResetCmd(periph, DISABLE);
}

void I2C_Init(I2C_TypeDef* I2Cx, I2C_InitTypeDef* I2C_InitStruct) {
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const uint32_t pclk1 = clocks.PCLK1_Frequency;
    const uint32_t speed = I2C_InitStruct->I2C_ClockSpeed;

    // FREQ tells the peripheral its input clock in whole MHz; it times the
    // bus from it (set-up and hold times, rise-time compensation).
    const uint16_t freqMhz = static_cast<uint16_t>(pclk1 / 1000000);
    I2Cx->CR2 = static_cast<uint16_t>((I2Cx->CR2 & ~I2C_CR2_FREQ) | (freqMhz & I2C_CR2_FREQ));

    // CCR and TRISE can only be written with the peripheral disabled.
    I2Cx->CR1 = static_cast<uint16_t>(I2Cx->CR1 & ~I2C_CR1_PE);

    uint16_t ccr = 0;
    uint16_t trise = 0;
    if (speed <= kStandardModeMaxHz) {
        // Standard mode: SCL high and low each last CCR periods of PCLK1.
        // The hardware needs CCR >= 4 here.
        ccr = static_cast<uint16_t>(pclk1 / (speed * 2));
        if (ccr < 4) {
            ccr = 4;
        }
        // Rise time at most 1000 ns: TRISE = 1000 ns / Tpclk1 + 1.
        trise = static_cast<uint16_t>(freqMhz + 1);
    } else {
        // Fast mode: low/high = 2 (3 periods per CCR) or 16/9 (25 periods).
        if (I2C_InitStruct->I2C_DutyCycle == I2C_DutyCycle_2) {
            ccr = static_cast<uint16_t>(pclk1 / (speed * 3));
        } else {
            ccr = static_cast<uint16_t>((pclk1 / (speed * 25)) | I2C_CCR_DUTY);
        }
        // CCR must be at least 1 in fast mode.
        if ((ccr & I2C_CCR_CCR) == 0) {
            ccr = static_cast<uint16_t>(ccr | 1);
        }
        ccr = static_cast<uint16_t>(ccr | I2C_CCR_FS);
        // Rise time at most 300 ns.
        trise = static_cast<uint16_t>(freqMhz * 300 / 1000 + 1);
    }
    I2Cx->CCR = ccr;
    I2Cx->TRISE = trise;

    // The hardware clears ACK while PE is 0, so the peripheral is enabled
    // before mode and acknowledge are written.
    I2Cx->CR1 = static_cast<uint16_t>(I2Cx->CR1 | I2C_CR1_PE);
    I2Cx->CR1 = static_cast<uint16_t>((I2Cx->CR1 & ~kCr1ModeBits) | I2C_InitStruct->I2C_Mode |
                                      I2C_InitStruct->I2C_Ack);

    I2Cx->OAR1 = static_cast<uint16_t>(I2C_InitStruct->I2C_AcknowledgedAddress |
                                       I2C_InitStruct->I2C_OwnAddress1);
}

void I2C_Cmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
    setOrClear(I2Cx->CR1, I2C_CR1_PE, NewState);
}

void I2C_ITConfig(I2C_TypeDef* I2Cx, uint16_t I2C_IT, FunctionalState NewState) {
    setOrClear(I2Cx->CR2, I2C_IT, NewState);
}

void I2C_DMACmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
    setOrClear(I2Cx->CR2, I2C_CR2_DMAEN, NewState);
}

void I2C_DMALastTransferCmd(I2C_TypeDef* I2Cx, FunctionalState NewState) {
    setOrClear(I2Cx->CR2, I2C_CR2_LAST, NewState);
}

void I2C_GenerateSTART(I2C_TypeDef* I2Cx, FunctionalState NewState) {
    setOrClear(I2Cx->CR1, I2C_CR1_START, NewState);
}

void I2C_GenerateSTOP(I2C_TypeDef* I2Cx, FunctionalState NewState) {
    setOrClear(I2Cx->CR1, I2C_CR1_STOP, NewState);
}

void I2C_AcknowledgeConfig(I2C_TypeDef* I2Cx, FunctionalState NewState) {
    setOrClear(I2Cx->CR1, I2C_CR1_ACK, NewState);
}

void I2C_Send7bitAddress(I2C_TypeDef* I2Cx, uint8_t Address, uint8_t I2C_Direction) {
    if (I2C_Direction != I2C_Direction_Transmitter) {
        Address = static_cast<uint8_t>(Address | I2C_OAR1_ADD0);
    } else {
        Address = static_cast<uint8_t>(Address & ~I2C_OAR1_ADD0);
    }
    I2Cx->DR = Address;
}

void I2C_SendData(I2C_TypeDef* I2Cx, uint8_t Data) {
    I2Cx->DR = Data;
}

uint8_t I2C_ReceiveData(I2C_TypeDef* I2Cx) {
    return static_cast<uint8_t>(I2Cx->DR);
}

ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, uint32_t I2C_EVENT) {
    // SR1 first, then SR2: this read pair is also what ends an address phase
    // (it clears ADDR and releases SCL).
    const uint32_t sr1 = I2Cx->SR1;
    const uint32_t sr2 = I2Cx->SR2;
    const uint32_t status = ((sr2 << 16) | sr1) & kFlagBits;
    return (status & I2C_EVENT) == I2C_EVENT ? SUCCESS : ERROR;
}

FlagStatus I2C_GetFlagStatus(I2C_TypeDef* I2Cx, uint32_t I2C_FLAG) {
    uint32_t status = 0;
    uint32_t bits = I2C_FLAG & kFlagBits;
    if ((I2C_FLAG & kFlagInSr1) != 0) {
        status = I2Cx->SR1;
    } else {
        status = I2Cx->SR2;
        bits >>= 16;
    }
    return (status & bits) != 0 ? SET : RESET;
}

void I2C_ClearFlag(I2C_TypeDef* I2Cx, uint32_t I2C_FLAG) {
    // Writing 1 leaves an rc_w0 bit as it is, 0 clears it.
    I2Cx->SR1 = static_cast<uint16_t>(~(I2C_FLAG & kSr1ClearableBits));
}

} // extern "C"
