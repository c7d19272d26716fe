// Start-up of the STM32F10x high-density line: the vector table at the start
// of flash and the reset path into main.
//
// After reset the processor loads its stack pointer from word 0 of the table
// (__initial_sp, the top of Stack_Mem in the linker script) and jumps to the
// address in word 1, Reset_Handler. No system-initialisation routine runs:
// main starts on the 8 MHz internal RC oscillator with every prescaler at 1
// and sets the clock tree itself.
#include "stm32f10x.h"
#include "stm32f10x_it.h"

#include <string.h>

extern "C" {

void Reset_Handler(void);
void Default_Handler(void);

// Provided by the linker script.
extern uint32_t __initial_sp;
extern uint32_t __data_start;
extern uint32_t __data_end;
extern const uint32_t __data_load;
extern uint32_t __bss_start;
extern uint32_t __bss_end;

// A table word is a handler address, the initial stack pointer, or 0 for a
// reserved slot. The table is constant-initialised: nothing runs to build it.
union Vector {
    void (*handler)(void);
    const void* stack_top;
    uintptr_t reserved;
};

} // extern "C"

namespace {

constexpr unsigned kCoreVectors = 16;
constexpr unsigned kPeripheralVectors = 60; // WWDG_IRQn = 0 .. DMA2_Channel4_5_IRQn = 59
constexpr unsigned kVectors = kCoreVectors + kPeripheralVectors;
static_assert(DMA2_Channel4_5_IRQn == kPeripheralVectors - 1);

constexpr Vector reserved() {
    return Vector{.reserved = 0};
}

} // namespace

// The program's main, reached through its symbol: C++ does not let a program
// call main by that name.
int application_main(void) __asm__("main");

extern "C" {

// extern: a const object at namespace scope would otherwise be local to this
// unit, and the table's name belongs in the image's symbols.
extern constinit const Vector __Vectors[kVectors];
__attribute__((section(".isr_vector"), used)) constinit const Vector __Vectors[kVectors] = {
    // Core exceptions
    {.stack_top = &__initial_sp}, // 0  initial stack pointer
    {Reset_Handler},              // 1  reset
    {NMI_Handler},                // 2  non-maskable interrupt
    {HardFault_Handler},          // 3
    {MemManage_Handler},          // 4  memory management fault
    {BusFault_Handler},           // 5
    {UsageFault_Handler},         // 6
    reserved(),                   // 7
    reserved(),                   // 8
    reserved(),                   // 9
    reserved(),                   // 10
    {SVC_Handler},                // 11 supervisor call
    {DebugMon_Handler},           // 12 debug monitor
    reserved(),                   // 13
    {PendSV_Handler},             // 14
    {SysTick_Handler},            // 15
    // Peripheral interrupts, vector 16 + IRQn
    {WWDG_IRQHandler},            // 0
    {PVD_IRQHandler},             // 1
    {TAMPER_IRQHandler},          // 2
    {RTC_IRQHandler},             // 3
    {FLASH_IRQHandler},           // 4
    {RCC_IRQHandler},             // 5
    {EXTI0_IRQHandler},           // 6
    {EXTI1_IRQHandler},           // 7
    {EXTI2_IRQHandler},           // 8
    {EXTI3_IRQHandler},           // 9
    {EXTI4_IRQHandler},           // 10
    {DMA1_Channel1_IRQHandler},   // 11
    {DMA1_Channel2_IRQHandler},   // 12
    {DMA1_Channel3_IRQHandler},   // 13
    {DMA1_Channel4_IRQHandler},   // 14
    {DMA1_Channel5_IRQHandler},   // 15
    {DMA1_Channel6_IRQHandler},   // 16
    {DMA1_Channel7_IRQHandler},   // 17
    {ADC1_2_IRQHandler},          // 18
    {Default_Handler},            // 19 USB_HP_CAN1_TX (no handler of its own)
    {Default_Handler},            // 20 USB_LP_CAN1_RX0 (no handler of its own)
    {Default_Handler},            // 21 CAN1_RX1 (no handler of its own)
    {Default_Handler},            // 22 CAN1_SCE (no handler of its own)
    {EXTI9_5_IRQHandler},         // 23
    {TIM1_BRK_IRQHandler},        // 24
    {TIM1_UP_IRQHandler},         // 25
    {TIM1_TRG_COM_IRQHandler},    // 26
    {TIM1_CC_IRQHandler},         // 27
    {TIM2_IRQHandler},            // 28
    {TIM3_IRQHandler},            // 29
    {TIM4_IRQHandler},            // 30
    {I2C1_EV_IRQHandler},         // 31
    {I2C1_ER_IRQHandler},         // 32
    {I2C2_EV_IRQHandler},         // 33
    {I2C2_ER_IRQHandler},         // 34
    {SPI1_IRQHandler},            // 35
    {SPI2_IRQHandler},            // 36
    {USART1_IRQHandler},          // 37
    {USART2_IRQHandler},          // 38
    {USART3_IRQHandler},          // 39
    {EXTI15_10_IRQHandler},       // 40
    {RTCAlarm_IRQHandler},        // 41
    {USBWakeUp_IRQHandler},       // 42
    {TIM8_BRK_IRQHandler},        // 43
    {TIM8_UP_IRQHandler},         // 44
    {TIM8_TRG_COM_IRQHandler},    // 45
    {TIM8_CC_IRQHandler},         // 46
    {ADC3_IRQHandler},            // 47
    {FSMC_IRQHandler},            // 48
    {SDIO_IRQHandler},            // 49
    {TIM5_IRQHandler},            // 50
    {SPI3_IRQHandler},            // 51
    {UART4_IRQHandler},           // 52
    {UART5_IRQHandler},           // 53
    {TIM6_IRQHandler},            // 54
    {TIM7_IRQHandler},            // 55
    {DMA2_Channel1_IRQHandler},   // 56
    {DMA2_Channel2_IRQHandler},   // 57
    {DMA2_Channel3_IRQHandler},   // 58
    {DMA2_Channel4_5_IRQHandler}, // 59
};

static_assert(sizeof(__Vectors) == 0x130, "76 words: 16 core exceptions, 60 interrupts");

// Reset: the C and C++ run-time start-up. The initialised data get their
// values from the image the linker stored in flash, the zero-initialised data
// are cleared, and main is entered. There are no constructors to run (the
// linker script refuses any). main never returns; if it did, the processor
// would stay here.
void Reset_Handler(void) {
    memcpy(&__data_start, &__data_load,
           static_cast<size_t>(reinterpret_cast<char*>(&__data_end) -
                               reinterpret_cast<char*>(&__data_start)));
    memset(&__bss_start, 0,
           static_cast<size_t>(reinterpret_cast<char*>(&__bss_end) -
                               reinterpret_cast<char*>(&__bss_start)));
    application_main();
    for (;;) {
    }
}

// Slots without a handler of their own. An interrupt arriving here was never
// meant to happen: stop, like a fault.
void Default_Handler(void) {
    for (;;) {
    }
}

} // extern "C"
