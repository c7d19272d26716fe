// A program of its own on the STM3210E-EVAL: the board's bring-up, a line on
// the panel, one reading of the temperature sensor shown as its raw register
// field, an LED, and an interrupt handler of its own in place of the
// library's default.
#include "board.h"
#include "stm3210e_eval_i2c_tsensor.h"
#include "stm3210e_eval_lcd.h"
#include "stm32f10x_it.h"

#include <stdint.h>

extern "C" {

volatile uint32_t SysTickCount = 0;

// Defining a handler takes its vector over from the start-up's default.
void SysTick_Handler(void) {
    SysTickCount = SysTickCount + 1;
}

} // extern "C"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace

int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    STM3210E_LCD_Init();
    LCD_Clear(LCD_COLOR_WHITE);

    uint8_t title[] = "Own program";
    LCD_DisplayStringLine(LINE(0), title);

    // PB7 is both the sensor bus's SDA and the FSMC's NADV: the FSMC clock
    // stays off while the sensor driver works.
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, DISABLE);
    LM75_Init();
    const ErrorStatus present = LM75_GetStatus();
    LM75_Init();
    const uint16_t raw = present == SUCCESS ? LM75_ReadTemp() : LM75_READ_FAILED;
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);

    uint8_t reading[] = "Raw 0x0000";
    for (unsigned digit = 0; digit < 4; digit++) {
        reading[6 + digit] = static_cast<uint8_t>(kHexDigits[(raw >> (12 - 4 * digit)) & 0xF]);
    }
    LCD_DisplayStringLine(LINE(1), reading);

    GPIO_SetBits(GPIOF, GPIO_Pin_6);
    for (;;) {
    }
}
