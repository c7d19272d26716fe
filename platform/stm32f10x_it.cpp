// Exception and interrupt handlers (see stm32f10x_it.h).
//
// Each handler is a function of its own: the build keeps identical bodies
// from being merged (-fno-ipa-icf), so every vector-table slot points to a
// distinct address carrying its handler's name. Each is weak, so that a
// program's own definition replaces it at link time.
#include "stm32f10x_it.h"

extern "C" {

// Non-maskable interrupt: nothing on this board raises one (no clock
// security system); return and let the program go on.
[[gnu::weak]] void NMI_Handler(void) {}

// The faults end the program: nothing is recorded, the panel stays as it was,
// and only a reset recovers.
[[gnu::weak]] void HardFault_Handler(void) {
    for (;;) {
    }
}

[[gnu::weak]] void MemManage_Handler(void) {
    for (;;) {
    }
}

[[gnu::weak]] void BusFault_Handler(void) {
    for (;;) {
    }
}

[[gnu::weak]] void UsageFault_Handler(void) {
    for (;;) {
    }
}

[[gnu::weak]] void SVC_Handler(void) {}
[[gnu::weak]] void DebugMon_Handler(void) {}
[[gnu::weak]] void PendSV_Handler(void) {}
[[gnu::weak]] void SysTick_Handler(void) {}

// Peripheral interrupts: none is ever enabled; a pended one just returns.
[[gnu::weak]] void WWDG_IRQHandler(void) {}
[[gnu::weak]] void PVD_IRQHandler(void) {}
[[gnu::weak]] void TAMPER_IRQHandler(void) {}
[[gnu::weak]] void RTC_IRQHandler(void) {}
[[gnu::weak]] void FLASH_IRQHandler(void) {}
[[gnu::weak]] void RCC_IRQHandler(void) {}
[[gnu::weak]] void EXTI0_IRQHandler(void) {}
[[gnu::weak]] void EXTI1_IRQHandler(void) {}
[[gnu::weak]] void EXTI2_IRQHandler(void) {}
[[gnu::weak]] void EXTI3_IRQHandler(void) {}
[[gnu::weak]] void EXTI4_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel1_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel2_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel3_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel4_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel5_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel6_IRQHandler(void) {}
[[gnu::weak]] void DMA1_Channel7_IRQHandler(void) {}
[[gnu::weak]] void ADC1_2_IRQHandler(void) {}
[[gnu::weak]] void EXTI9_5_IRQHandler(void) {}
[[gnu::weak]] void TIM1_BRK_IRQHandler(void) {}
[[gnu::weak]] void TIM1_UP_IRQHandler(void) {}
[[gnu::weak]] void TIM1_TRG_COM_IRQHandler(void) {}
[[gnu::weak]] void TIM1_CC_IRQHandler(void) {}
[[gnu::weak]] void TIM2_IRQHandler(void) {}
[[gnu::weak]] void TIM3_IRQHandler(void) {}
[[gnu::weak]] void TIM4_IRQHandler(void) {}
[[gnu::weak]] void I2C1_EV_IRQHandler(void) {}
[[gnu::weak]] void I2C1_ER_IRQHandler(void) {}
[[gnu::weak]] void I2C2_EV_IRQHandler(void) {}
[[gnu::weak]] void I2C2_ER_IRQHandler(void) {}
[[gnu::weak]] void SPI1_IRQHandler(void) {}
[[gnu::weak]] void SPI2_IRQHandler(void) {}
[[gnu::weak]] void USART1_IRQHandler(void) {}
[[gnu::weak]] void USART2_IRQHandler(void) {}
[[gnu::weak]] void USART3_IRQHandler(void) {}
[[gnu::weak]] void EXTI15_10_IRQHandler(void) {}
[[gnu::weak]] void RTCAlarm_IRQHandler(void) {}
[[gnu::weak]] void USBWakeUp_IRQHandler(void) {}
[[gnu::weak]] void TIM8_BRK_IRQHandler(void) {}
[[gnu::weak]] void TIM8_UP_IRQHandler(void) {}
[[gnu::weak]] void TIM8_TRG_COM_IRQHandler(void) {}
[[gnu::weak]] void TIM8_CC_IRQHandler(void) {}
[[gnu::weak]] void ADC3_IRQHandler(void) {}
[[gnu::weak]] void FSMC_IRQHandler(void) {}
[[gnu::weak]] void SDIO_IRQHandler(void) {}
[[gnu::weak]] void TIM5_IRQHandler(void) {}
[[gnu::weak]] void SPI3_IRQHandler(void) {}
[[gnu::weak]] void UART4_IRQHandler(void) {}
[[gnu::weak]] void UART5_IRQHandler(void) {}
[[gnu::weak]] void TIM6_IRQHandler(void) {}
[[gnu::weak]] void TIM7_IRQHandler(void) {}
[[gnu::weak]] void DMA2_Channel1_IRQHandler(void) {}
[[gnu::weak]] void DMA2_Channel2_IRQHandler(void) {}
[[gnu::weak]] void DMA2_Channel3_IRQHandler(void) {}
[[gnu::weak]] void DMA2_Channel4_5_IRQHandler(void) {}

} // extern "C"
