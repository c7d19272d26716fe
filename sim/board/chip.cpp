/*
 * Ties each peripheral block to its interrupt lines, DMA channels and RCC bits in one constant
 * table, and answers lookups by address, name and IRQ number. The small arrays come first, each
 * row of kTable then refers to its arrays through spans, and the lookups scan the rows from the
 * top and stop at the first match. All of it is constexpr data with static storage, so no setup
 * call is needed and the returned pointers and spans stay valid for the whole run. Several rows
 * may name the same IRQ or DMA channel; the table records the sharing but does not arbitrate it.
 */
#include "sim/board/chip.h"

#include <array>

namespace sim {

namespace {

// Interrupt lines (RM0008, vector table for high-density devices).
constexpr IrqLine kWwdgIrq[] = {{"WWDG", 0, ""}};
// IRQ 1 is also listed in kExtiIrq under role "16". The two entries carry the same name, so
// irq_name(1) gives "PVD" whichever row is met first.
constexpr IrqLine kPvdIrq[] = {{"PVD", 1, ""}};
// The empty role is the RTC's global interrupt. The alarm has a vector of its own, 41, which
// kExtiIrq reaches as well through role "17".
constexpr IrqLine kRtcIrq[] = {{"RTC", 3, ""}, {"RTCAlarm", 41, "ALARM"}};
constexpr IrqLine kBkpIrq[] = {{"TAMPER", 2, ""}};
constexpr IrqLine kFlashIrq[] = {{"FLASH", 4, ""}};
constexpr IrqLine kRccIrq[] = {{"RCC", 5, ""}};
constexpr IrqLine kExtiIrq[] = {{"EXTI0", 6, "0"},
                                {"EXTI1", 7, "1"},
                                {"EXTI2", 8, "2"},
                                {"EXTI3", 9, "3"},
                                {"EXTI4", 10, "4"},
                                {"EXTI9_5", 23, "9_5"},
                                {"EXTI15_10", 40, "15_10"},
                                // Lines 16..18 (PVD output, RTC alarm, USB wake-up) reach the NVIC
                                // as those peripherals' own vectors.
                                {"PVD", 1, "16"},
                                {"RTCAlarm", 41, "17"},
                                {"USBWakeUp", 42, "18"}};
// One vector per channel: the IRQ number is the channel number plus 10, so channel 4 gives 14.
constexpr IrqLine kDma1Irq[] = {{"DMA1_Channel1", 11, "CH1"}, {"DMA1_Channel2", 12, "CH2"},
                                {"DMA1_Channel3", 13, "CH3"}, {"DMA1_Channel4", 14, "CH4"},
                                {"DMA1_Channel5", 15, "CH5"}, {"DMA1_Channel6", 16, "CH6"},
                                {"DMA1_Channel7", 17, "CH7"}};
// Channels 1 to 3 follow the channel plus 55, but channels 4 and 5 share IRQ 59, so role "CH4_5"
// stands for both and that rule fails for channel 5.
constexpr IrqLine kDma2Irq[] = {{"DMA2_Channel1", 56, "CH1"},
                                {"DMA2_Channel2", 57, "CH2"},
                                {"DMA2_Channel3", 58, "CH3"},
                                {"DMA2_Channel4_5", 59, "CH4_5"}};
// Both the ADC1 and the ADC2 row point here, so an interrupt on IRQ 18 does not tell which of the
// two raised it.
constexpr IrqLine kAdc12Irq[] = {{"ADC1_2", 18, ""}};
constexpr IrqLine kAdc3Irq[] = {{"ADC3", 47, ""}};
// USB and CAN share two NVIC inputs (the board ORs their lines). The USB
// wake-up reaches the NVIC through EXTI line 18 (USBWakeUp, above).
constexpr IrqLine kUsbIrq[] = {{"USB_HP_CAN_TX", 19, "USB_HP_CAN_TX"},
                               {"USB_LP_CAN_RX0", 20, "USB_LP_CAN_RX0"}};
// The first two entries repeat kUsbIrq and must keep the same names: the USB row stands before CAN
// in kTable, so irq_name takes 19 and 20 from there.
constexpr IrqLine kCanIrq[] = {{"USB_HP_CAN_TX", 19, "USB_HP_CAN_TX"},
                               {"USB_LP_CAN_RX0", 20, "USB_LP_CAN_RX0"},
                               {"CAN_RX1", 21, "CAN_RX1"},
                               {"CAN_SCE", 22, "CAN_SCE"}};
// The advanced timers split their interrupt over four vectors, so each cause needs its own role.
// The general and basic timers below have one line with an empty role.
constexpr IrqLine kTim1Irq[] = {{"TIM1_BRK", 24, "BRK"},
                                {"TIM1_UP", 25, "UP"},
                                {"TIM1_TRG_COM", 26, "TRG_COM"},
                                {"TIM1_CC", 27, "CC"}};
constexpr IrqLine kTim8Irq[] = {{"TIM8_BRK", 43, "BRK"},
                                {"TIM8_UP", 44, "UP"},
                                {"TIM8_TRG_COM", 45, "TRG_COM"},
                                {"TIM8_CC", 46, "CC"}};
constexpr IrqLine kTim2Irq[] = {{"TIM2", 28, ""}};
constexpr IrqLine kTim3Irq[] = {{"TIM3", 29, ""}};
constexpr IrqLine kTim4Irq[] = {{"TIM4", 30, ""}};
constexpr IrqLine kTim5Irq[] = {{"TIM5", 50, ""}};
constexpr IrqLine kTim6Irq[] = {{"TIM6", 54, ""}};
constexpr IrqLine kTim7Irq[] = {{"TIM7", 55, ""}};
constexpr IrqLine kI2c1Irq[] = {{"I2C1_EV", 31, "EV"}, {"I2C1_ER", 32, "ER"}};
constexpr IrqLine kI2c2Irq[] = {{"I2C2_EV", 33, "EV"}, {"I2C2_ER", 34, "ER"}};
constexpr IrqLine kSpi1Irq[] = {{"SPI1", 35, ""}};
constexpr IrqLine kSpi2Irq[] = {{"SPI2", 36, ""}};
constexpr IrqLine kSpi3Irq[] = {{"SPI3", 51, ""}};
constexpr IrqLine kUsart1Irq[] = {{"USART1", 37, ""}};
constexpr IrqLine kUsart2Irq[] = {{"USART2", 38, ""}};
constexpr IrqLine kUsart3Irq[] = {{"USART3", 39, ""}};
constexpr IrqLine kUart4Irq[] = {{"UART4", 52, ""}};
constexpr IrqLine kUart5Irq[] = {{"UART5", 53, ""}};
// Shared by banks 2 to 4 and the register block. The bank 1 row uses kNoIrq instead.
constexpr IrqLine kFsmcIrq[] = {{"FSMC", 48, ""}};
constexpr IrqLine kSdioIrq[] = {{"SDIO", 49, ""}};

// DMA requests (RM0008, "Summary of DMA1 requests for each channel" and
// "Summary of DMA2 requests for each channel").
constexpr DmaRequest kAdc1Dma[] = {{"ADC", 1, 1}};
// ADC1 and ADC3 have a request each; the ADC2 row has kNoDma.
constexpr DmaRequest kAdc3Dma[] = {{"ADC", 2, 5}};
constexpr DmaRequest kSpi1Dma[] = {{"RX", 1, 2}, {"TX", 1, 3}};
// These are the same DMA1 channels, 4 and 5, that USART1 and I2C2 use, so firmware can serve only
// one of these peripherals on a channel at a time.
constexpr DmaRequest kSpi2Dma[] = {{"RX", 1, 4}, {"TX", 1, 5}};
constexpr DmaRequest kSpi3Dma[] = {{"RX", 2, 1}, {"TX", 2, 2}};
constexpr DmaRequest kUsart1Dma[] = {{"TX", 1, 4}, {"RX", 1, 5}};
constexpr DmaRequest kUsart2Dma[] = {{"RX", 1, 6}, {"TX", 1, 7}};
constexpr DmaRequest kUsart3Dma[] = {{"TX", 1, 2}, {"RX", 1, 3}};
constexpr DmaRequest kUart4Dma[] = {{"RX", 2, 3}, {"TX", 2, 5}};
constexpr DmaRequest kI2c1Dma[] = {{"TX", 1, 6}, {"RX", 1, 7}};
constexpr DmaRequest kI2c2Dma[] = {{"TX", 1, 4}, {"RX", 1, 5}};
// A channel may appear more than once: CH4, TRIG and COM all arrive on DMA1 channel 4. A lookup
// from channel to request is thus ambiguous, while one from request name to channel is not.
constexpr DmaRequest kTim1Dma[] = {{"CH1", 1, 2}, {"CH2", 1, 3}, {"CH4", 1, 4}, {"TRIG", 1, 4},
                                   {"COM", 1, 4}, {"UP", 1, 5},  {"CH3", 1, 6}};
constexpr DmaRequest kTim2Dma[] = {
    {"CH3", 1, 1}, {"UP", 1, 2}, {"CH1", 1, 5}, {"CH2", 1, 7}, {"CH4", 1, 7}};
constexpr DmaRequest kTim3Dma[] = {
    {"CH3", 1, 2}, {"CH4", 1, 3}, {"UP", 1, 3}, {"CH1", 1, 6}, {"TRIG", 1, 6}};
// CH4 has no entry because this timer's fourth channel has no DMA request on the chip.
constexpr DmaRequest kTim4Dma[] = {{"CH1", 1, 1}, {"CH2", 1, 4}, {"CH3", 1, 5}, {"UP", 1, 7}};
constexpr DmaRequest kTim5Dma[] = {{"CH4", 2, 1}, {"TRIG", 2, 1}, {"CH3", 2, 2},
                                   {"UP", 2, 2},  {"CH2", 2, 4},  {"CH1", 2, 5}};
constexpr DmaRequest kTim6Dma[] = {{"UP", 2, 3}};
constexpr DmaRequest kTim7Dma[] = {{"UP", 2, 4}};
constexpr DmaRequest kTim8Dma[] = {{"CH3", 2, 1}, {"UP", 2, 1},  {"CH4", 2, 2}, {"TRIG", 2, 2},
                                   {"COM", 2, 2}, {"CH1", 2, 3}, {"CH2", 2, 5}};
// Each DAC channel shares its DMA2 channel with a basic timer's update request: CH1 with TIM6 on
// 3, CH2 with TIM7 on 4.
constexpr DmaRequest kDacDma[] = {{"CH1", 2, 3}, {"CH2", 2, 4}};
constexpr DmaRequest kSdioDma[] = {{"SDIO", 2, 4}};

// An empty span lets loops over a row's lines, such as the one in irq_name, run zero times without
// a special case.
constexpr std::span<const IrqLine> kNoIrq{};
constexpr std::span<const DmaRequest> kNoDma{};

// Clock and reset bits: RCC_AHBENR (bus Ahb), RCC_APB1ENR/APB1RSTR (Apb1),
// RCC_APB2ENR/APB2RSTR (Apb2). The same bit number is used in the enable and
// reset registers of a bus.
constexpr ChipPeripheral kTable[] = {
    // APB1
    {"TIM2", 0x40000000, 0x400, Bus::Apb1, 0, 0, kTim2Irq, kTim2Dma},
    {"TIM3", 0x40000400, 0x400, Bus::Apb1, 1, 1, kTim3Irq, kTim3Dma},
    {"TIM4", 0x40000800, 0x400, Bus::Apb1, 2, 2, kTim4Irq, kTim4Dma},
    {"TIM5", 0x40000C00, 0x400, Bus::Apb1, 3, 3, kTim5Irq, kTim5Dma},
    {"TIM6", 0x40001000, 0x400, Bus::Apb1, 4, 4, kTim6Irq, kTim6Dma},
    {"TIM7", 0x40001400, 0x400, Bus::Apb1, 5, 5, kTim7Irq, kTim7Dma},
    // The RTC sits in the backup domain: no APB1ENR bit of its own (its
    // registers need PWREN and BKPEN plus RTCEN in RCC_BDCR).
    {"RTC", 0x40002800, 0x400, Bus::Apb1, -1, -1, kRtcIrq, kNoDma},
    {"WWDG", 0x40002C00, 0x400, Bus::Apb1, 11, 11, kWwdgIrq, kNoDma},
    // The independent watchdog runs from the LSI and has no RCC bits.
    {"IWDG", 0x40003000, 0x400, Bus::Apb1, -1, -1, kNoIrq, kNoDma},
    {"SPI2", 0x40003800, 0x400, Bus::Apb1, 14, 14, kSpi2Irq, kSpi2Dma},
    {"SPI3", 0x40003C00, 0x400, Bus::Apb1, 15, 15, kSpi3Irq, kSpi3Dma},
    {"USART2", 0x40004400, 0x400, Bus::Apb1, 17, 17, kUsart2Irq, kUsart2Dma},
    {"USART3", 0x40004800, 0x400, Bus::Apb1, 18, 18, kUsart3Irq, kUsart3Dma},
    {"UART4", 0x40004C00, 0x400, Bus::Apb1, 19, 19, kUart4Irq, kUart4Dma},
    {"UART5", 0x40005000, 0x400, Bus::Apb1, 20, 20, kUart5Irq, kNoDma},
    {"I2C1", 0x40005400, 0x400, Bus::Apb1, 21, 21, kI2c1Irq, kI2c1Dma},
    {"I2C2", 0x40005800, 0x400, Bus::Apb1, 22, 22, kI2c2Irq, kI2c2Dma},
    {"USB", 0x40005C00, 0x400, Bus::Apb1, 23, 23, kUsbIrq, kNoDma},
    {"USB/CAN SRAM", 0x40006000, 0x400, Bus::Apb1, -1, -1, kNoIrq, kNoDma},
    {"CAN", 0x40006400, 0x400, Bus::Apb1, 25, 25, kCanIrq, kNoDma},
    {"BKP", 0x40006C00, 0x400, Bus::Apb1, 27, 27, kBkpIrq, kNoDma},
    {"PWR", 0x40007000, 0x400, Bus::Apb1, 28, 28, kPvdIrq, kNoDma},
    {"DAC", 0x40007400, 0x400, Bus::Apb1, 29, 29, kNoIrq, kDacDma},
    // APB2
    {"AFIO", 0x40010000, 0x400, Bus::Apb2, 0, 0, kNoIrq, kNoDma},
    // EXTI has no clock enable of its own; its line selection is in AFIO.
    {"EXTI", 0x40010400, 0x400, Bus::Apb2, -1, -1, kExtiIrq, kNoDma},
    {"GPIOA", 0x40010800, 0x400, Bus::Apb2, 2, 2, kNoIrq, kNoDma},
    {"GPIOB", 0x40010C00, 0x400, Bus::Apb2, 3, 3, kNoIrq, kNoDma},
    {"GPIOC", 0x40011000, 0x400, Bus::Apb2, 4, 4, kNoIrq, kNoDma},
    {"GPIOD", 0x40011400, 0x400, Bus::Apb2, 5, 5, kNoIrq, kNoDma},
    {"GPIOE", 0x40011800, 0x400, Bus::Apb2, 6, 6, kNoIrq, kNoDma},
    {"GPIOF", 0x40011C00, 0x400, Bus::Apb2, 7, 7, kNoIrq, kNoDma},
    {"GPIOG", 0x40012000, 0x400, Bus::Apb2, 8, 8, kNoIrq, kNoDma},
    {"ADC1", 0x40012400, 0x400, Bus::Apb2, 9, 9, kAdc12Irq, kAdc1Dma},
    {"ADC2", 0x40012800, 0x400, Bus::Apb2, 10, 10, kAdc12Irq, kNoDma},
    {"TIM1", 0x40012C00, 0x400, Bus::Apb2, 11, 11, kTim1Irq, kTim1Dma},
    {"SPI1", 0x40013000, 0x400, Bus::Apb2, 12, 12, kSpi1Irq, kSpi1Dma},
    {"TIM8", 0x40013400, 0x400, Bus::Apb2, 13, 13, kTim8Irq, kTim8Dma},
    {"USART1", 0x40013800, 0x400, Bus::Apb2, 14, 14, kUsart1Irq, kUsart1Dma},
    {"ADC3", 0x40013C00, 0x400, Bus::Apb2, 15, 15, kAdc3Irq, kAdc3Dma},
    // AHB (no reset register on this line)
    {"SDIO", 0x40018000, 0x400, Bus::Ahb, 10, -1, kSdioIrq, kSdioDma},
    {"DMA1", 0x40020000, 0x400, Bus::Ahb, 0, -1, kDma1Irq, kNoDma},
    {"DMA2", 0x40020400, 0x400, Bus::Ahb, 1, -1, kDma2Irq, kNoDma},
    {"RCC", 0x40021000, 0x400, Bus::Ahb, -1, -1, kRccIrq, kNoDma},
    {"FLASH", 0x40022000, 0x400, Bus::Ahb, -1, -1, kFlashIrq, kNoDma},
    {"CRC", 0x40023000, 0x400, Bus::Ahb, 6, -1, kNoIrq, kNoDma},
    {"FSMC bank 1", 0x60000000, 0x10000000, Bus::Ahb, 8, -1, kNoIrq, kNoDma},
    {"FSMC bank 2 (NAND)", 0x70000000, 0x10000000, Bus::Ahb, 8, -1, kFsmcIrq, kNoDma},
    {"FSMC bank 3 (NAND)", 0x80000000, 0x10000000, Bus::Ahb, 8, -1, kFsmcIrq, kNoDma},
    {"FSMC bank 4 (PC Card)", 0x90000000, 0x10000000, Bus::Ahb, 8, -1, kFsmcIrq, kNoDma},
    {"FSMC registers", 0xA0000000, 0x1000, Bus::Ahb, 8, -1, kFsmcIrq, kNoDma},
    // The core's private peripheral bus.
    {"ITM", 0xE0000000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
    {"DWT", 0xE0001000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
    {"FPB", 0xE0002000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
    {"SCS", 0xE000E000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
    {"TPIU", 0xE0040000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
    {"ETM", 0xE0041000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
    {"DBGMCU", 0xE0042000, 0x1000, Bus::Core, -1, -1, kNoIrq, kNoDma},
};

} // namespace

std::span<const ChipPeripheral> chip_peripherals() {
    return kTable;
}

// The subtraction is unsigned, so one comparison checks both ends of the block. 0x40004810 minus
// the USART3 base 0x40004800 is 0x10, below 0x400, and matches. An address below a base wraps to a
// huge value and fails: 0x3FFFFFFF minus 0x40000000 is 0xFFFFFFFF. The end is exclusive, so
// 0xA0000000 belongs to the FSMC registers and not to bank 4.
const ChipPeripheral* chip_peripheral_at(uint32_t address) {
    for (const auto& p : kTable)
        if (address - p.base < p.size)
            return &p;
    // Reached for the gaps between blocks, for example 0x40006800, which lies just past CAN and
    // before BKP.
    return nullptr;
}

// The match is exact, including case and spaces, so row names act as keys. Board::wire_timers
// looks up "TIM1" to "TIM8" and keeps the row pointers in its clock callbacks; it relies on those
// eight rows being present.
const ChipPeripheral* chip_peripheral(std::string_view name) {
    for (const auto& p : kTable)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Walks the lines of each row, since no array is indexed by IRQ number. Where rows share a number
// the first row wins, which is harmless as long as shared entries have equal names. IRQ 42 is
// found only in the EXTI row, as "USBWakeUp".
std::string_view irq_name(int irq) {
    for (const auto& p : kTable)
        for (const auto& l : p.irqs)
            if (l.irq == irq)
                return l.name;
    // The arrays together cover 0 to 59, so the empty name means a negative number or one from 60
    // up. Removing a row can open a hole in that range.
    return {};
}

} // namespace sim
