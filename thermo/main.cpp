// termaro: the temperature monitor. Until its display loop arrives, the image
// brings the board up and clears the panel to black.
#include "board.h"
#include "stm3210e_eval_lcd.h"

int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    STM3210E_LCD_Init();
    LCD_Clear(0x0000);
    for (;;) {
    }
}
