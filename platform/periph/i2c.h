// I2C master operations on the STM32F10x I2C peripheral.
//
// Flags and events are given as 32-bit words over the two status registers:
// a flag with bit 28 set is a bit of SR1 (in its low 16 bits); any other flag
// is a bit of SR2 placed in bits 23..16. An event is a set of SR1 bits (low
// half) and SR2 bits (high half) that must all be set at once.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t I2C_ClockSpeed; // SCL frequency in Hz, at most 400 kHz
    uint16_t I2C_Mode;
    uint16_t I2C_DutyCycle; // fast mode only
    uint16_t I2C_OwnAddress1;
    uint16_t I2C_Ack;
    uint16_t I2C_AcknowledgedAddress;
} I2C_InitTypeDef;

// I2C_Mode: the CR1 bits SMBUS and SMBTYPE
constexpr uint16_t I2C_Mode_I2C = 0x0000;
constexpr uint16_t I2C_Mode_SMBusDevice = 0x0002;
constexpr uint16_t I2C_Mode_SMBusHost = 0x000A;
// I2C_DutyCycle: fast-mode SCL low/high ratio (CCR DUTY)
constexpr uint16_t I2C_DutyCycle_16_9 = 0x4000;
constexpr uint16_t I2C_DutyCycle_2 = 0xBFFF;
// I2C_Ack (CR1 ACK)
constexpr uint16_t I2C_Ack_Enable = 0x0400;
constexpr uint16_t I2C_Ack_Disable = 0x0000;
// I2C_AcknowledgedAddress: OAR1 ADDMODE with the bit 14 that must be kept 1
constexpr uint16_t I2C_AcknowledgedAddress_7bit = 0x4000;
constexpr uint16_t I2C_AcknowledgedAddress_10bit = 0xC000;

// I2C_Send7bitAddress direction: bit 0 of the address byte
constexpr uint8_t I2C_Direction_Transmitter = 0x00;
constexpr uint8_t I2C_Direction_Receiver = 0x01;

// I2C_ITConfig: interrupt enables in CR2
constexpr uint16_t I2C_IT_BUF = 0x0400; // buffer (TxE / RxNE)
constexpr uint16_t I2C_IT_EVT = 0x0200; // events
constexpr uint16_t I2C_IT_ERR = 0x0100; // errors

// SR2 flags (bits 23..16)
constexpr uint32_t I2C_FLAG_DUALF = 0x00800000;
constexpr uint32_t I2C_FLAG_SMBHOST = 0x00400000;
constexpr uint32_t I2C_FLAG_SMBDEFAULT = 0x00200000;
constexpr uint32_t I2C_FLAG_GENCALL = 0x00100000;
constexpr uint32_t I2C_FLAG_TRA = 0x00040000;  // transmitter
constexpr uint32_t I2C_FLAG_BUSY = 0x00020000; // bus busy (SDA or SCL low seen)
constexpr uint32_t I2C_FLAG_MSL = 0x00010000;  // master mode
// SR1 flags (bit 28 set)
constexpr uint32_t I2C_FLAG_SMBALERT = 0x10008000;
constexpr uint32_t I2C_FLAG_TIMEOUT = 0x10004000;
constexpr uint32_t I2C_FLAG_PECERR = 0x10001000;
constexpr uint32_t I2C_FLAG_OVR = 0x10000800;
constexpr uint32_t I2C_FLAG_AF = 0x10000400;   // acknowledge failure
constexpr uint32_t I2C_FLAG_ARLO = 0x10000200; // arbitration lost
constexpr uint32_t I2C_FLAG_BERR = 0x10000100; // bus error
constexpr uint32_t I2C_FLAG_TXE = 0x10000080;  // data register empty
constexpr uint32_t I2C_FLAG_RXNE = 0x10000040; // data register not empty
constexpr uint32_t I2C_FLAG_STOPF = 0x10000010;
constexpr uint32_t I2C_FLAG_ADD10 = 0x10000008;
constexpr uint32_t I2C_FLAG_BTF = 0x10000004;  // byte transfer finished
constexpr uint32_t I2C_FLAG_ADDR = 0x10000002; // address sent (master)
constexpr uint32_t I2C_FLAG_SB = 0x10000001;   // start condition generated

// Master events: SR2 bits in 23..16, SR1 bits in 15..0
constexpr uint32_t I2C_EVENT_MASTER_MODE_SELECT = 0x00030001; // BUSY MSL | SB
constexpr uint32_t I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED =
    0x00070082;                                                          // BUSY MSL TRA | ADDR TXE
constexpr uint32_t I2C_EVENT_MASTER_RECEIVER_MODE_SELECTED = 0x00030002; // BUSY MSL | ADDR
constexpr uint32_t I2C_EVENT_MASTER_MODE_ADDRESS10 = 0x00030008;         // BUSY MSL | ADD10
constexpr uint32_t I2C_EVENT_MASTER_BYTE_RECEIVED = 0x00030040;          // BUSY MSL | RXNE
constexpr uint32_t I2C_EVENT_MASTER_BYTE_TRANSMITTING = 0x00070080;      // BUSY MSL TRA | TXE
constexpr uint32_t I2C_EVENT_MASTER_BYTE_TRANSMITTED = 0x00070084;       // BUSY MSL TRA | TXE BTF

// Puts the peripheral through its reset line in the RCC: every register back
// to its reset value, any transfer abandoned.
void I2C_DeInit(I2C_TypeDef* I2Cx);
// Timing from I2C_ClockSpeed and the APB1 clock at the time of the call, then
// mode, acknowledge and own address. Leaves the peripheral enabled.
void I2C_Init(I2C_TypeDef* I2Cx, I2C_InitTypeDef* I2C_InitStruct);
// Peripheral on or off (PE).
void I2C_Cmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Turns the interrupt sources in I2C_IT (I2C_IT_BUF, _EVT, _ERR) on or off.
void I2C_ITConfig(I2C_TypeDef* I2Cx, uint16_t I2C_IT, FunctionalState NewState);
// Lets the DMA serve the data register (DMAEN): a request on TxE or RxNE.
void I2C_DMACmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
// With ENABLE the byte that ends the DMA reception is answered with a NACK
// (LAST), as a master receiver must answer its last byte.
void I2C_DMALastTransferCmd(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Asks for a START (a repeated START in the middle of a transfer) as master;
// SB rises once it is on the bus. DISABLE withdraws the request.
void I2C_GenerateSTART(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Asks for a STOP after the byte in progress. DISABLE withdraws the request.
void I2C_GenerateSTOP(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Acknowledge received bytes (ENABLE) or answer them with a NACK.
void I2C_AcknowledgeConfig(I2C_TypeDef* I2Cx, FunctionalState NewState);
// Address is the 8-bit form (7-bit address << 1); bit 0 becomes the direction.
void I2C_Send7bitAddress(I2C_TypeDef* I2Cx, uint8_t Address, uint8_t I2C_Direction);
// Puts a byte in the data register to be sent.
void I2C_SendData(I2C_TypeDef* I2Cx, uint8_t Data);
// The byte last received, from the data register (reading it clears RxNE).
uint8_t I2C_ReceiveData(I2C_TypeDef* I2Cx);
// Reads SR1, then SR2 (that pair also clears ADDR): SUCCESS when every bit of
// I2C_EVENT is set.
ErrorStatus I2C_CheckEvent(I2C_TypeDef* I2Cx, uint32_t I2C_EVENT);
// Reads only the one status register the flag lives in.
FlagStatus I2C_GetFlagStatus(I2C_TypeDef* I2Cx, uint32_t I2C_FLAG);
// Clears the software-clearable SR1 flags: SMBALERT, TIMEOUT, PECERR, OVR,
// AF, ARLO, BERR. The others are cleared by their hardware sequences.
void I2C_ClearFlag(I2C_TypeDef* I2Cx, uint32_t I2C_FLAG);

#ifdef __cplusplus
}
#endif
