// pot-bargraph: the potentiometer RV1 as a bar graph on the panel.
//
// RV1's wiper is on PC4, input 14 of ADC1, and swings from 0 to 3.3 V, the
// board's VREF+. ADC1 converts it continuously (12 bits, one code per
// 3.3 V / 4096); the program reads the latest result every 50 ms and, when it
// has changed, redraws the bar and the reading below it: the code and the
// voltage in volts.
#include "board.h"
#include "stm3210e_eval_lcd.h"

namespace {

constexpr uint32_t kChannel = 14;     // PC4 = ADC12_IN14
constexpr uint32_t kFullScale = 4095; // the highest code
constexpr uint32_t kVrefMillivolts = 3300;
constexpr int kBarLeft = 10, kBarWidth = 300; // screen x of the bar, 0 at the left
constexpr int kBarTop = 100, kBarHeight = 40; // screen y, 0 at the top
constexpr unsigned kRefreshDelay = 400000;    // Delay passes: about 50 ms at 72 MHz

void ADC1_Config(void) {
    // The ADC clock may not exceed 14 MHz: PCLK2 (72 MHz) / 6 = 12 MHz.
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_ADCPRE) | RCC_CFGR_ADCPRE_DIV6;
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC | RCC_APB2Periph_ADC1, ENABLE);

    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_4;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AIN; // analog: the digital input is cut off
    GPIO_Init(GPIOC, &GPIO_InitStructure);

    // One channel in the regular sequence, sampled for the longest time
    // (239.5 cycles: 21 us per conversion) since RV1 is a high-impedance
    // source.
    ADC1->SMPR1 = ADC_SampleTime_239Cycles5 << (3 * (kChannel - 10));
    ADC1->SQR1 = 0; // sequence length 1
    ADC1->SQR3 = kChannel;

    // Power up, let it settle (1 us), calibrate, then convert for ever,
    // started by software.
    ADC1->CR2 = ADC_CR2_ADON;
    Delay(20);
    ADC1->CR2 |= ADC_CR2_RSTCAL;
    while (ADC1->CR2 & ADC_CR2_RSTCAL) {
    }
    ADC1->CR2 |= ADC_CR2_CAL;
    while (ADC1->CR2 & ADC_CR2_CAL) {
    }
    ADC1->CR2 |= ADC_CR2_CONT | ADC_CR2_EXTSEL | ADC_CR2_EXTTRIG;
    ADC1->CR2 |= ADC_CR2_SWSTART;
}

// Screen columns [from, to) of every line of the bar in the given colour.
void FillBar(int from, int to, uint16_t colour) {
    LCD_SetTextColor(colour);
    for (int y = kBarTop; y < kBarTop + kBarHeight; y++) {
        LCD_DrawLine(static_cast<uint16_t>(y), static_cast<uint16_t>(319 - from),
                     static_cast<uint16_t>(to - from), 0);
    }
}

void ShowReading(uint32_t code) {
    // Rounded to the nearest millivolt.
    const uint32_t mv = (code * kVrefMillivolts + 2048) / 4096;
    uint8_t text[] = "  0000    0.000 V";
    for (int i = 0; i < 4; i++) {
        text[2 + 3 - i] = static_cast<uint8_t>('0' + code % 10);
        code /= 10;
    }
    text[10] = static_cast<uint8_t>('0' + mv / 1000);
    text[12] = static_cast<uint8_t>('0' + mv / 100 % 10);
    text[13] = static_cast<uint8_t>('0' + mv / 10 % 10);
    text[14] = static_cast<uint8_t>('0' + mv % 10);
    LCD_SetTextColor(LCD_COLOR_BLUE);
    LCD_DisplayStringLine(LINE(7), text);
}

} // namespace

extern "C" int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    STM3210E_LCD_Init();
    ADC1_Config();

    LCD_Clear(LCD_COLOR_WHITE);
    LCD_SetBackColor(LCD_COLOR_WHITE);
    LCD_SetTextColor(LCD_COLOR_BLUE);
    uint8_t title[] = "Potentiometer RV1";
    LCD_DisplayStringLine(LINE(0), title);

    // The bar's frame, one pixel outside it.
    LCD_SetTextColor(LCD_COLOR_BLACK);
    const uint16_t left = 319 - (kBarLeft - 1), width = kBarWidth + 2, height = kBarHeight + 2;
    LCD_DrawLine(kBarTop - 1, left, width, 0);
    LCD_DrawLine(kBarTop + kBarHeight, left, width, 0);
    LCD_DrawLine(kBarTop - 1, left, height, 1);
    LCD_DrawLine(kBarTop - 1, left - (width - 1), height, 1);

    uint32_t shown = kFullScale + 1; // nothing shown yet
    int length = 0;                  // columns of the bar drawn
    for (;;) {
        const uint32_t code = ADC1->DR & 0x0FFF;
        if (code != shown) {
            // Only the columns that change are drawn.
            const int target = static_cast<int>(code * kBarWidth / kFullScale);
            if (target > length) {
                FillBar(kBarLeft + length, kBarLeft + target, LCD_COLOR_GREEN);
            } else if (target < length) {
                FillBar(kBarLeft + target, kBarLeft + length, LCD_COLOR_WHITE);
            }
            length = target;
            ShowReading(code);
            shown = code;
        }
        Delay(kRefreshDelay);
    }
}
