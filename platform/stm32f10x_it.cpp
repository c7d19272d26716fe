// Exception and interrupt handlers (see stm32f10x_it.h).
//
// Each handler is a function of its own: the build keeps identical bodies
// from being merged (-fno-ipa-icf), so every vector-table slot points to a
// distinct address carrying its handler's name.
#include "stm32f10x_it.h"

extern "C" {

// Non-maskable interrupt: nothing on this board raises one (no clock
// security system); return and let the program go on.
void NMI_Handler(void) {}

// The faults end the program: nothing is recorded, the panel stays as it was,
// and only a reset recovers.
void HardFault_Handler(void) {
    for (;;) {
    }
}

void MemManage_Handler(void) {
    for (;;) {
    }
}

void BusFault_Handler(void) {
    for (;;) {
    }
}

void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}
void SysTick_Handler(void) {}

// Peripheral interrupts: none is ever enabled; a pended one just returns.
void WWDG_IRQHandler(void) {}
void PVD_IRQHandler(void) {}
void TAMPER_IRQHandler(void) {}
void RTC_IRQHandler(void) {}
void FLASH_IRQHandler(void) {}
void RCC_IRQHandler(void) {}
void EXTI0_IRQHandler(void) {}
void EXTI1_IRQHandler(void) {}
void EXTI2_IRQHandler(void) {}
void EXTI3_IRQHandler(void) {}
void EXTI4_IRQHandler(void) {}
void DMA1_Channel1_IRQHandler(void) {}
void DMA1_Channel2_IRQHandler(void) {}
void DMA1_Channel3_IRQHandler(void) {}
void DMA1_Channel4_IRQHandler(void) {}
void DMA1_Channel5_IRQHandler(void) {}
void DMA1_Channel6_IRQHandler(void) {}
void DMA1_Channel7_IRQHandler(void) {}
void ADC1_2_IRQHandler(void) {}
void EXTI9_5_IRQHandler(void) {}
void TIM1_BRK_IRQHandler(void) {}
void TIM1_UP_IRQHandler(void) {}
void TIM1_TRG_COM_IRQHandler(void) {}
void TIM1_CC_IRQHandler(void) {}
void TIM2_IRQHandler(void) {}
void TIM3_IRQHandler(void) {}
void TIM4_IRQHandler(void) {}
void I2C1_EV_IRQHandler(void) {}
void I2C1_ER_IRQHandler(void) {}
void I2C2_EV_IRQHandler(void) {}
void I2C2_ER_IRQHandler(void) {}
void SPI1_IRQHandler(void) {}
void SPI2_IRQHandler(void) {}
void USART1_IRQHandler(void) {}
void USART2_IRQHandler(void) {}
void USART3_IRQHandler(void) {}
void EXTI15_10_IRQHandler(void) {}
void RTCAlarm_IRQHandler(void) {}
void USBWakeUp_IRQHandler(void) {}
void TIM8_BRK_IRQHandler(void) {}
void TIM8_UP_IRQHandler(void) {}
void TIM8_TRG_COM_IRQHandler(void) {}
void TIM8_CC_IRQHandler(void) {}
void ADC3_IRQHandler(void) {}
void FSMC_IRQHandler(void) {}
void SDIO_IRQHandler(void) {}
void TIM5_IRQHandler(void) {}
void SPI3_IRQHandler(void) {}
void UART4_IRQHandler(void) {}
void UART5_IRQHandler(void) {}
void TIM6_IRQHandler(void) {}
void TIM7_IRQHandler(void) {}
void DMA2_Channel1_IRQHandler(void) {}
void DMA2_Channel2_IRQHandler(void) {}
void DMA2_Channel3_IRQHandler(void) {}
void DMA2_Channel4_5_IRQHandler(void) {}

} // extern "C"
