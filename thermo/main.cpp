// termaro: the temperature monitor.
//
// Reads the board's STLM75 over I2C1 (with DMA) and shows the temperature in
// degrees Celsius and Fahrenheit on two 20-character lines, refreshed for
// ever. On this chip PB7 is both the I2C1 data line and the FSMC's NADV
// output, so the FSMC clock is switched off for every sensor transfer and on
// for every stretch of panel access; the FSMC settings made at start-up
// survive the gating.
#include "stm32f10x.h"

#include "board.h"
#include "stm3210e_eval_i2c_tsensor.h"
#include "stm3210e_eval_lcd.h"

extern "C" {
uint8_t TempCelsius_Display[21] = "     +abc.def C     ";
uint8_t TempFahrenheit_Display[21] = "     +abc.def F     ";
uint32_t TempCelsius_Value = 0;
uint32_t Temp_Decimal = 0;
uint32_t Temp_Value_Fahrenheit = 0;
}

namespace {

constexpr uint16_t kHeadingColour = 0x07E0; // green
constexpr uint16_t kTitleColour = 0xFFFF;   // white
constexpr uint16_t kReadoutColour = 0x001F; // blue
constexpr uint16_t kBackground = 0x0000;    // black
constexpr unsigned kRefreshDelay = 1000000;

// Sign and digit positions of both readout lines.
constexpr int kSign = 5;
constexpr int kDigits[] = {6, 7, 8, 10, 11, 12};

uint8_t kHeading0[] = "   I2C: STLM75M2E   ";
uint8_t kHeading1[] = "czujnik temperatury ";
uint8_t kTitle[] = "    Temperatura";

void fsmc_clock(FunctionalState state) {
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, state);
}

void draw_heading() {
    LCD_SetTextColor(kHeadingColour);
    LCD_DisplayStringLine(LINE(0), kHeading0);
    LCD_DisplayStringLine(LINE(1), kHeading1);
    // Puts the window back to the whole panel; it reads a controller
    // register, so the FSMC clock must be on here as well.
    LCD_WindowModeDisable();
    LCD_SetTextColor(kTitleColour);
    LCD_DisplayStringLine(LINE(4), kTitle);
    LCD_SetTextColor(kReadoutColour);
}

// Turns the sensor's 9-bit reading (0.5 degree steps, two's complement in
// bit 8) into the two readout lines.
void format_readout(uint16_t reading) {
    // Eighths of a degree, an 11-bit two's-complement number.
    TempCelsius_Value = static_cast<uint32_t>(reading) << 2;
    bool negative = false;
    if (TempCelsius_Value < 0x400) {
        TempCelsius_Display[kSign] = '+';
    } else {
        TempCelsius_Display[kSign] = '-';
        negative = true;
        TempCelsius_Value = 0x800 - TempCelsius_Value;
    }
    Temp_Decimal = ((TempCelsius_Value & 7) * 1000) >> 3;
    TempCelsius_Display[10] = static_cast<uint8_t>('0' + Temp_Decimal / 100);
    TempCelsius_Display[11] = static_cast<uint8_t>('0' + (Temp_Decimal % 100) / 10);
    TempCelsius_Display[12] = static_cast<uint8_t>('0' + Temp_Decimal % 10);
    TempCelsius_Value >>= 3;
    TempCelsius_Display[6] = static_cast<uint8_t>('0' + TempCelsius_Value / 100);
    TempCelsius_Display[7] = static_cast<uint8_t>('0' + (TempCelsius_Value % 100) / 10);
    TempCelsius_Display[8] = static_cast<uint8_t>('0' + TempCelsius_Value % 10);

    // Thousandths of a degree; Tc is a multiple of 125, so 9 * Tc / 5 is exact.
    int32_t tc = static_cast<int32_t>(1000 * TempCelsius_Value + Temp_Decimal);
    if (negative)
        tc = -tc;
    const int32_t tf = 32000 + 9 * tc / 5;
    TempFahrenheit_Display[kSign] = tf < 0 ? '-' : '+';
    Temp_Value_Fahrenheit = static_cast<uint32_t>(tf < 0 ? -tf : tf);
    const uint32_t m = Temp_Value_Fahrenheit;
    TempFahrenheit_Display[6] = static_cast<uint8_t>('0' + m / 100000);
    TempFahrenheit_Display[7] = static_cast<uint8_t>('0' + (m % 100000) / 10000);
    TempFahrenheit_Display[8] = static_cast<uint8_t>('0' + (m % 10000) / 1000);
    TempFahrenheit_Display[10] = static_cast<uint8_t>('0' + (m % 1000) / 100);
    TempFahrenheit_Display[11] = static_cast<uint8_t>('0' + (m % 100) / 10);
    TempFahrenheit_Display[12] = static_cast<uint8_t>('0' + m % 10);
}

// A number that was not just measured is never shown: without a reading both
// lines carry dashes in the sign and digit positions.
void format_no_reading() {
    TempCelsius_Display[kSign] = '-';
    TempFahrenheit_Display[kSign] = '-';
    for (int i : kDigits) {
        TempCelsius_Display[i] = '-';
        TempFahrenheit_Display[i] = '-';
    }
}

void draw_readout() {
    // The two lines are drawn interleaved, character by character, in the
    // cells LCD_DisplayStringLine would use with the 16-pixel font.
    for (uint32_t i = 0; i < 20; ++i) {
        LCD_DisplayChar(LINE(6), static_cast<uint16_t>(319 - 16 * i), TempCelsius_Display[i]);
        LCD_DisplayChar(LINE(7), static_cast<uint16_t>(319 - 16 * i), TempFahrenheit_Display[i]);
    }
}

} // namespace

extern "C" int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    STM3210E_LCD_Init();
    LCD_Clear(kBackground);
    LCD_SetFont(&Font16x24);
    LCD_SetBackColor(kBackground);

    bool readout_shown = false;
    for (;;) {
        fsmc_clock(DISABLE);
        LM75_Init();
        if (LM75_GetStatus() == SUCCESS) {
            fsmc_clock(ENABLE);
            draw_heading();
            fsmc_clock(DISABLE);

            LM75_Init();
            const uint16_t reading = LM75_ReadTemp();

            fsmc_clock(ENABLE);
            if (reading == LM75_READ_FAILED)
                format_no_reading();
            else
                format_readout(reading);
            draw_readout();
            fsmc_clock(DISABLE);
            readout_shown = true;
        } else if (readout_shown) {
            // The sensor stopped answering: keep the heading, withdraw the
            // number it no longer backs.
            fsmc_clock(ENABLE);
            LCD_SetTextColor(kReadoutColour);
            format_no_reading();
            draw_readout();
            fsmc_clock(DISABLE);
        }
        Delay(kRefreshDelay);
    }
}
