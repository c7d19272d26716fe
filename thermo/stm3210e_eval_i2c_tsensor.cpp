// STLM75 temperature sensor on I2C1: presence probe and temperature read.
//
// The sensor's temperature register is read as two bytes, most significant
// first; bits 15..7 of that word are the temperature in steps of 0.5 degrees
// C as a 9-bit two's-complement number, bits 6..0 carry nothing.
//
// A read on the bus: START, 0x90 (write), pointer 0x00, repeated START, 0x91
// (read), two data bytes received by DMA1 channel 7 - the first acknowledged,
// the second answered with a NACK because the I2C peripheral is told that the
// DMA's end of transfer is the last byte - then STOP.
#include "stm3210e_eval_i2c_tsensor.h"

#include "stm3210e_eval.h"

extern "C" {

volatile uint32_t LM75_Timeout = LM75_LONG_TIMEOUT;

} // extern "C"

// Target of the read's DMA reception: element 0 gets the register's most
// significant byte, element 1 the least significant.
//
// It lives in this unit, not in the read's stack frame. A read can give up
// while the channel is still armed (its transfer-complete wait runs out); the
// channel then keeps the buffer's address until the next read de-initialises
// it, and any byte the sensor still delivers in between is written there. In
// a frame that memory would by then belong to the caller; here it is only
// ever the buffer. Besides, a read that gives up after arming the channel
// disarms it and the peripheral's DMA requests before it returns.
//
// File-static rather than in an unnamed namespace so that the symbol carries
// its plain name for a debugger.
static uint8_t LM75_BufferRX[2];

namespace {

// The read's bounded wait: the condition is polled; after each poll that
// finds it unmet the global counter is decremented, and the wait fails if the
// counter was already 0. At most budget + 1 polls.
template <typename Condition> bool lm75Wait(uint32_t budget, Condition met) {
    LM75_Timeout = budget;
    while (!met()) {
        const uint32_t left = LM75_Timeout;
        LM75_Timeout = left - 1;
        if (left == 0) {
            return false;
        }
    }
    return true;
}

bool flagSet(uint32_t flag) {
    return I2C_GetFlagStatus(LM75_I2C, flag) != RESET;
}

// A read that gives up after its START: the open transfer is abandoned
// through the I2C1 reset line before returning. The caller hands PB7 to the
// FSMC next; a peripheral left in mid-transfer would carry on as soon as the
// sensor lets go of the clock (a stretched byte, a late acknowledge) and
// clock bytes on the shared pin while the panel bus drives it.
uint16_t lm75Abandon() {
    I2C_DeInit(LM75_I2C);
    return LM75_TIMEOUT_UserCallback();
}

} // namespace

// Prepares, but does not start, a DMA transfer of NumData bytes between
// buffer and the I2C1 data register: channel 7 for reception, channel 6 for
// transmission. The channel is de-initialised first (disabled, registers
// cleared, flags cleared) and left disabled.
static void LM75_DMA_Config(LM75_DMADirection_TypeDef Direction, uint8_t* buffer, uint8_t NumData) {
    DMA_InitTypeDef DMA_InitStructure;

    RCC_AHBPeriphClockCmd(LM75_DMA_CLK, ENABLE);

    DMA_InitStructure.DMA_PeripheralBaseAddr = LM75_I2C_DR;
    DMA_InitStructure.DMA_MemoryBaseAddr = reinterpret_cast<uint32_t>(buffer);
    DMA_InitStructure.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
    DMA_InitStructure.DMA_MemoryInc = DMA_MemoryInc_Enable;
    DMA_InitStructure.DMA_PeripheralDataSize = DMA_PeripheralDataSize_Byte;
    DMA_InitStructure.DMA_MemoryDataSize = DMA_MemoryDataSize_Byte;
    DMA_InitStructure.DMA_Mode = DMA_Mode_Normal;
    DMA_InitStructure.DMA_Priority = DMA_Priority_VeryHigh;
    DMA_InitStructure.DMA_M2M = DMA_M2M_Disable;

    if (Direction == LM75_DMA_RX) {
        DMA_InitStructure.DMA_DIR = DMA_DIR_PeripheralSRC;
        DMA_InitStructure.DMA_BufferSize = NumData;
        DMA_DeInit(LM75_DMA_RX_CHANNEL);
        DMA_Init(LM75_DMA_RX_CHANNEL, &DMA_InitStructure);
    } else if (Direction == LM75_DMA_TX) {
        DMA_InitStructure.DMA_DIR = DMA_DIR_PeripheralDST;
        DMA_InitStructure.DMA_BufferSize = NumData;
        DMA_DeInit(LM75_DMA_TX_CHANNEL);
        DMA_Init(LM75_DMA_TX_CHANNEL, &DMA_InitStructure);
    }
}

extern "C" {

void LM75_Init(void) {
    I2C_InitTypeDef I2C_InitStructure;

    LM75_LowLevel_Init();

    // Through the reset line: every I2C1 register back to its reset value,
    // any open transfer (a probe leaves one) abandoned, DMA requests off.
    I2C_DeInit(LM75_I2C);

    // SMBus host with packet error checking, alert and address resolution
    // off, acknowledging received bytes. At 100 kHz the library programs
    // standard mode, where the duty cycle has no effect.
    I2C_InitStructure.I2C_Mode = I2C_Mode_SMBusHost;
    I2C_InitStructure.I2C_DutyCycle = I2C_DutyCycle_2;
    I2C_InitStructure.I2C_OwnAddress1 = 0x00;
    I2C_InitStructure.I2C_Ack = I2C_Ack_Enable;
    I2C_InitStructure.I2C_AcknowledgedAddress = I2C_AcknowledgedAddress_7bit;
    I2C_InitStructure.I2C_ClockSpeed = LM75_I2C_SPEED;
    I2C_Init(LM75_I2C, &I2C_InitStructure);

    // The peripheral's error-interrupt enable. The interrupt line itself is
    // never enabled in the NVIC: bus errors show up as waits that run out.
    I2C_ITConfig(LM75_I2C, I2C_IT_ERR, ENABLE);

    I2C_Cmd(LM75_I2C, ENABLE);
}

ErrorStatus LM75_GetStatus(void) {
    // Each wait polls once, then once after each of I2C_TIMEOUT decrements;
    // a counter that reached 0 is a failure even if the last poll succeeded.
    uint32_t I2C_TimeOut = I2C_TIMEOUT;

    // A stale acknowledge failure would make a present sensor look absent.
    I2C_ClearFlag(LM75_I2C, I2C_FLAG_AF);
    I2C_AcknowledgeConfig(LM75_I2C, ENABLE);

    I2C_GenerateSTART(LM75_I2C, ENABLE);
    while (!flagSet(I2C_FLAG_SB) && I2C_TimeOut != 0) {
        I2C_TimeOut--;
    }
    if (I2C_TimeOut == 0) {
        return ERROR;
    }

    I2C_TimeOut = I2C_TIMEOUT;
    I2C_Send7bitAddress(LM75_I2C, LM75_ADDR, I2C_Direction_Transmitter);
    while (I2C_CheckEvent(LM75_I2C, I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED) != SUCCESS &&
           I2C_TimeOut != 0) {
        I2C_TimeOut--;
    }
    // No STOP: the next LM75_Init resets the peripheral.
    if (flagSet(I2C_FLAG_AF) || I2C_TimeOut == 0) {
        return ERROR;
    }
    return SUCCESS;
}

uint16_t LM75_ReadTemp(void) {
    LM75_BufferRX[0] = 0;
    LM75_BufferRX[1] = 0;

    // Bus free.
    if (!lm75Wait(LM75_LONG_TIMEOUT, [] { return !flagSet(I2C_FLAG_BUSY); })) {
        return LM75_TIMEOUT_UserCallback();
    }

    LM75_DMA_Config(LM75_DMA_RX, LM75_BufferRX, 2);
    // The DMA's end of transfer marks the last byte: the peripheral answers
    // it with a NACK, which tells the sensor the read is over.
    I2C_DMALastTransferCmd(LM75_I2C, ENABLE);

    // START, then the write address.
    I2C_GenerateSTART(LM75_I2C, ENABLE);
    if (!lm75Wait(LM75_FLAG_TIMEOUT, [] { return flagSet(I2C_FLAG_SB); })) {
        return lm75Abandon();
    }
    I2C_Send7bitAddress(LM75_I2C, LM75_ADDR, I2C_Direction_Transmitter);
    // The event test reads SR1 then SR2, which ends the address phase.
    if (!lm75Wait(LM75_FLAG_TIMEOUT, [] {
            return I2C_CheckEvent(LM75_I2C, I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED) == SUCCESS;
        })) {
        return lm75Abandon();
    }

    // Pointer byte: the temperature register.
    I2C_SendData(LM75_I2C, LM75_REG_TEMP);
    if (!lm75Wait(LM75_FLAG_TIMEOUT,
                  [] { return flagSet(I2C_FLAG_TXE) || flagSet(I2C_FLAG_BTF); })) {
        return lm75Abandon();
    }

    // Repeated START, then the read address.
    I2C_GenerateSTART(LM75_I2C, ENABLE);
    if (!lm75Wait(LM75_FLAG_TIMEOUT, [] { return flagSet(I2C_FLAG_SB); })) {
        return lm75Abandon();
    }
    I2C_Send7bitAddress(LM75_I2C, LM75_ADDR, I2C_Direction_Receiver);
    if (!lm75Wait(LM75_FLAG_TIMEOUT, [] {
            return I2C_CheckEvent(LM75_I2C, I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED) == SUCCESS;
        })) {
        return lm75Abandon();
    }

    // The two data bytes flow into the buffer by DMA.
    I2C_DMACmd(LM75_I2C, ENABLE);
    DMA_Cmd(LM75_DMA_RX_CHANNEL, ENABLE);
    if (!lm75Wait(LM75_LONG_TIMEOUT,
                  [] { return DMA_GetFlagStatus(LM75_DMA_RX_TCFLAG) != RESET; })) {
        // Disarm before giving up: no byte may arrive after the read is over.
        DMA_Cmd(LM75_DMA_RX_CHANNEL, DISABLE);
        I2C_DMACmd(LM75_I2C, DISABLE);
        return lm75Abandon();
    }

    I2C_GenerateSTOP(LM75_I2C, ENABLE);
    DMA_Cmd(LM75_DMA_RX_CHANNEL, DISABLE);
    I2C_DMACmd(LM75_I2C, DISABLE);
    DMA_ClearFlag(LM75_DMA_RX_TCFLAG);

    // Let the STOP condition reach the wire before returning: the caller hands
    // PB7 back to the FSMC (NADV) straight away, and a STOP cut short there
    // would leave the sensor in the middle of a transfer and the bus busy.
    // The peripheral clears its STOP bit once the condition is on the bus.
    // The wait is bounded like every other; running out of it does not spoil
    // the bytes already received.
    LM75_Timeout = LM75_FLAG_TIMEOUT;
    while ((LM75_I2C->CR1 & I2C_CR1_STOP) != 0 && LM75_Timeout != 0)
        LM75_Timeout = LM75_Timeout - 1;

    // The DMA wrote the buffer behind the compiler's back; read it afresh.
    __asm__ volatile("" ::: "memory");
    const uint16_t word = static_cast<uint16_t>((LM75_BufferRX[0] << 8) | LM75_BufferRX[1]);
    return static_cast<uint16_t>(word >> 7);
}

} // extern "C"
