// Board bring-up: clock tree, LED port, busy-wait.
//
// Built twice: with BOARD_SENSOR_PORT_CLOCK (stm3210e::board_tsensor, the
// bring-up of termaro) RCC_Config also turns on the clock of GPIOB, the port
// of the temperature sensor's I2C pins.
#include "board.h"

extern "C" {

ErrorStatus HSEStartUpStatus = ERROR;

} // extern "C"

namespace {

bool waitForPllLock() {
    for (uint32_t poll = 0; poll < RCC_PLL_TIMEOUT; poll++) {
        if (RCC_GetFlagStatus(RCC_FLAG_PLLRDY) != RESET) {
            return true;
        }
    }
    return false;
}

bool waitForPllAsSystemClock() {
    for (uint32_t poll = 0; poll < RCC_PLL_TIMEOUT; poll++) {
        if (RCC_GetSYSCLKSource() == RCC_SYSCLKSOURCE_STATUS_PLLCLK) {
            return true;
        }
    }
    return false;
}

void enablePortClocks() {
#if defined(BOARD_SENSOR_PORT_CLOCK)
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
#endif
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOF, ENABLE);
}

} // namespace

extern "C" {

int RCC_Config(void) {
    RCC_DeInit();
    RCC_HSEConfig(RCC_HSE_ON);
    HSEStartUpStatus = RCC_WaitForHSEStartUp();

    int result = 1;
    if (HSEStartUpStatus == SUCCESS) {
        // 72 MHz needs two flash wait states; set them (and the prefetch
        // buffer that hides them on straight-line code) before the clock rises.
        FLASH_PrefetchBufferCmd(FLASH_PrefetchBuffer_Enable);
        FLASH_SetLatency(FLASH_Latency_2);
        RCC_HCLKConfig(RCC_SYSCLK_Div1); // AHB 72 MHz
        RCC_PCLK2Config(RCC_HCLK_Div1);  // APB2 72 MHz
        RCC_PCLK1Config(RCC_HCLK_Div2);  // APB1 36 MHz, its maximum
        RCC_PLLConfig(RCC_PLLSource_HSE_Div1, RCC_PLLMul_9);
        RCC_PLLCmd(ENABLE);

        // The PLL must be locked before it is selected, and the switch is
        // done when the status field shows the PLL. A PLL that never locks
        // or a switch that never completes is a hardware fault: rather than
        // hang, run on the internal oscillator and report it.
        if (waitForPllLock()) {
            RCC_SYSCLKConfig(RCC_SYSCLKSource_PLLCLK);
            if (waitForPllAsSystemClock()) {
                result = 0;
            }
        }
        if (result != 0) {
            RCC_SYSCLKConfig(RCC_SYSCLKSource_HSI);
            RCC_PLLCmd(DISABLE);
        }
    }

    // The application needs its LED port (and a sensor program its sensor
    // port) whatever clock it runs on.
    enablePortClocks();
    return result;
}

void GPIO_Config(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = LED_PINS;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOF, &GPIO_InitStructure);
}

void Delay(unsigned int counter) {
    // The loop is written out in assembly so that its shape, and with it the
    // length of every wait, does not depend on the compiler. The counter is
    // tested before every decrement: once on entry, then after each pass.
    // A pass is five instructions with one taken branch, the decrement, two
    // no-operations, the test and the branch back, so it lasts as long as a
    // test-at-the-top loop of the same five instructions. cbz needs a low
    // register.
    __asm__ volatile("    cbz  %0, 2f\n"
                     "1:  subs %0, %0, #1\n"
                     "    nop\n"
                     "    nop\n"
                     "    cmp  %0, #0\n"
                     "    bne  1b\n"
                     "2:\n"
                     : "+l"(counter)
                     :
                     : "cc");
}

} // extern "C"
