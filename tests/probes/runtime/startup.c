/*
 * Start-up of the probe programs, written the way most third-party firmware
 * for this chip starts: a vector table of weak handler names that all alias
 * one default handler, so that a program defines only the handlers it uses.
 * The default handler spins, as vendors' start-ups do.
 */
#include <stdint.h>
#include <string.h>

/* Symbols the linker script defines: only their addresses mean anything, so the code takes & of
   them and never reads them as variables. */
extern uint32_t __initial_sp, __data_start, __data_end, __bss_start, __bss_end;
/* Where the initial values of .data are stored in the image, as opposed to __data_start, where the
   running program expects them. */
extern const uint32_t __data_load;
int main(void);

void Reset_Handler(void);
void Default_Handler(void);

/* A strong definition of the same name in a probe replaces the weak alias at link time, with no
   registration. A misspelt handler name still links, but its vector keeps going to
   Default_Handler. The alias attribute needs its target defined in this same source file. */
#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
void HardFault_Handler(void) WEAK_DEFAULT;
void MemManage_Handler(void) WEAK_DEFAULT;
void BusFault_Handler(void) WEAK_DEFAULT;
void UsageFault_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void DebugMon_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
void WWDG_IRQHandler(void) WEAK_DEFAULT;
void PVD_IRQHandler(void) WEAK_DEFAULT;
void TAMPER_IRQHandler(void) WEAK_DEFAULT;
void RTC_IRQHandler(void) WEAK_DEFAULT;
void FLASH_IRQHandler(void) WEAK_DEFAULT;
void RCC_IRQHandler(void) WEAK_DEFAULT;
void EXTI0_IRQHandler(void) WEAK_DEFAULT;
void EXTI1_IRQHandler(void) WEAK_DEFAULT;
void EXTI2_IRQHandler(void) WEAK_DEFAULT;
void EXTI3_IRQHandler(void) WEAK_DEFAULT;
void EXTI4_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel1_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel2_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel3_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel4_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel5_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel6_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel7_IRQHandler(void) WEAK_DEFAULT;
void ADC1_2_IRQHandler(void) WEAK_DEFAULT;
void USB_HP_CAN_TX_IRQHandler(void) WEAK_DEFAULT;
void USB_LP_CAN_RX0_IRQHandler(void) WEAK_DEFAULT;
void CAN_RX1_IRQHandler(void) WEAK_DEFAULT;
void CAN_SCE_IRQHandler(void) WEAK_DEFAULT;
void EXTI9_5_IRQHandler(void) WEAK_DEFAULT;
void TIM1_BRK_IRQHandler(void) WEAK_DEFAULT;
void TIM1_UP_IRQHandler(void) WEAK_DEFAULT;
void TIM1_TRG_COM_IRQHandler(void) WEAK_DEFAULT;
void TIM1_CC_IRQHandler(void) WEAK_DEFAULT;
/* Replaced by the handlers in nvic_software_pend.c and timer_blink.c. */
void TIM2_IRQHandler(void) WEAK_DEFAULT;
void TIM3_IRQHandler(void) WEAK_DEFAULT;
void TIM4_IRQHandler(void) WEAK_DEFAULT;
void I2C1_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C1_ER_IRQHandler(void) WEAK_DEFAULT;
void I2C2_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C2_ER_IRQHandler(void) WEAK_DEFAULT;
void SPI1_IRQHandler(void) WEAK_DEFAULT;
void SPI2_IRQHandler(void) WEAK_DEFAULT;
void USART1_IRQHandler(void) WEAK_DEFAULT;
void USART2_IRQHandler(void) WEAK_DEFAULT;
void USART3_IRQHandler(void) WEAK_DEFAULT;
void EXTI15_10_IRQHandler(void) WEAK_DEFAULT;
void RTCAlarm_IRQHandler(void) WEAK_DEFAULT;
void USBWakeUp_IRQHandler(void) WEAK_DEFAULT;
void TIM8_BRK_IRQHandler(void) WEAK_DEFAULT;
void TIM8_UP_IRQHandler(void) WEAK_DEFAULT;
void TIM8_TRG_COM_IRQHandler(void) WEAK_DEFAULT;
void TIM8_CC_IRQHandler(void) WEAK_DEFAULT;
void ADC3_IRQHandler(void) WEAK_DEFAULT;
void FSMC_IRQHandler(void) WEAK_DEFAULT;
void SDIO_IRQHandler(void) WEAK_DEFAULT;
void TIM5_IRQHandler(void) WEAK_DEFAULT;
void SPI3_IRQHandler(void) WEAK_DEFAULT;
void UART4_IRQHandler(void) WEAK_DEFAULT;
void UART5_IRQHandler(void) WEAK_DEFAULT;
void TIM6_IRQHandler(void) WEAK_DEFAULT;
void TIM7_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Channel1_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Channel2_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Channel3_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Channel4_5_IRQHandler(void) WEAK_DEFAULT;

/* The core finds handlers by position, so order matters and the reserved slots must stay as zeros.
   Entry 0 is the initial stack pointer, cast only to fit the array type. Sixteen system entries
   come first, so interrupt n sits at index 16 + n: TIM2, number 28, is entry 44, at byte offset
   0xB0. Nothing in C refers to the table, hence the used attribute. */
__attribute__((section(".isr_vector"), used)) void (*const vector_table[76])(void) = {
    (void (*)(void))(&__initial_sp),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    0,
    0,
    0,
    0,
    SVC_Handler,
    DebugMon_Handler,
    0,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMPER_IRQHandler,
    RTC_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Channel1_IRQHandler,
    DMA1_Channel2_IRQHandler,
    DMA1_Channel3_IRQHandler,
    DMA1_Channel4_IRQHandler,
    DMA1_Channel5_IRQHandler,
    DMA1_Channel6_IRQHandler,
    DMA1_Channel7_IRQHandler,
    ADC1_2_IRQHandler,
    USB_HP_CAN_TX_IRQHandler,
    USB_LP_CAN_RX0_IRQHandler,
    CAN_RX1_IRQHandler,
    CAN_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_IRQHandler,
    TIM1_UP_IRQHandler,
    TIM1_TRG_COM_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM4_IRQHandler,
    I2C1_EV_IRQHandler,
    I2C1_ER_IRQHandler,
    I2C2_EV_IRQHandler,
    I2C2_ER_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTCAlarm_IRQHandler,
    USBWakeUp_IRQHandler,
    TIM8_BRK_IRQHandler,
    TIM8_UP_IRQHandler,
    TIM8_TRG_COM_IRQHandler,
    TIM8_CC_IRQHandler,
    ADC3_IRQHandler,
    FSMC_IRQHandler,
    SDIO_IRQHandler,
    TIM5_IRQHandler,
    SPI3_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    TIM6_IRQHandler,
    TIM7_IRQHandler,
    DMA2_Channel1_IRQHandler,
    DMA2_Channel2_IRQHandler,
    DMA2_Channel3_IRQHandler,
    DMA2_Channel4_5_IRQHandler,
};

/* Goes straight to main with no clock set-up and no C++ static constructors: a probe starts on the
   reset clock and, like the timer probes, calls clock_72mhz() itself if it needs more. */
void Reset_Handler(void) {
    /* The char* casts make the difference a byte count; subtracting the uint32_t pointers would
       give words, 2 instead of 8 for two variables. */
    memcpy(&__data_start, &__data_load, (size_t)((char*)&__data_end - (char*)&__data_start));
    /* RAM survives a software reset, so counters such as toggles in timer_blink.c start from 0
       only because of this. */
    memset(&__bss_start, 0, (size_t)((char*)&__bss_end - (char*)&__bss_start));
    main();
    /* Catches a main that returns, as there is no caller to go back to. */
    for (;;) {
    }
}

/* An interrupt or fault without its own handler stays here in handler mode, so main does not
   resume. If that happens before probe_finish(), probe_done stays 0 and probe::run returns with
   done false. */
void Default_Handler(void) {
    for (;;) {
    }
}
