// vistaro: the display showcase.
//
// After the board bring-up it shows a title screen and ten named colours once,
// then for ever: a clock dial whose red hands accumulate, the same dial with
// one hand sweeping round, and a slideshow of the three stored photographs,
// each followed by a light running along the four LEDs on PF6..PF9.
//
// There is no time base: every pause is a Delay() count at the 72 MHz clock.
//
// The dial's hand ends are computed in single precision from the double
// sine and cosine of a float angle, and truncated toward zero. The angle is
// stepped by a float increment and tested against a float bound; 60 float
// additions of the step stay just below the bound, so each animation makes
// 61 passes and the last lands on the pixels of the first.
#include "stm32f10x.h"

#include "board.h"
#include "foto240x320/foto240x320.h"
#include "stm3210e_eval_lcd.h"

#include <bit>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

namespace {

// Title screen, one full line of Font16x24 each (20 cells of 16 pixels).
const uint8_t kBlankLine[] = "                    ";
const uint8_t kTitle1[] = "      KORVANE       ";
const uint8_t kTitle2[] = "  ZANDOVIRELMASTON  ";
const uint8_t kTitle3[] = "    W BRELTOMARI    ";
const uint8_t kTitle5[] = "    KEST Dravnik    ";
const uint8_t kTitle7[] = "    Korvastelnia    ";
const uint8_t kTitle8[] = "     Meldrovska     ";

// Colour-cycle labels.
const uint8_t kLabelWhite[] = "       White        ";
const uint8_t kLabelGrey[] = "        Grey        ";
const uint8_t kLabelBlue[] = "        Blue        ";
const uint8_t kLabelBlue2[] = "        Blue2       ";
const uint8_t kLabelRed[] = "        Red         ";
const uint8_t kLabelMagenta[] = "      Magenta       ";
const uint8_t kLabelGreen[] = "       Green        ";
const uint8_t kLabelCyan[] = "        Cyan        ";
const uint8_t kLabelYellow[] = "       Yellow       ";
const uint8_t kLabelBrown[] = "       Brown        ";

constexpr size_t kLineChars = 20;
static_assert(sizeof(kBlankLine) == kLineChars + 1 && sizeof(kTitle1) == kLineChars + 1 &&
              sizeof(kTitle2) == kLineChars + 1 && sizeof(kTitle3) == kLineChars + 1 &&
              sizeof(kTitle5) == kLineChars + 1 && sizeof(kTitle7) == kLineChars + 1 &&
              sizeof(kTitle8) == kLineChars + 1);
static_assert(sizeof(kLabelWhite) == kLineChars + 1 && sizeof(kLabelGrey) == kLineChars + 1 &&
              sizeof(kLabelBlue) == kLineChars + 1 && sizeof(kLabelBlue2) == kLineChars + 1 &&
              sizeof(kLabelRed) == kLineChars + 1 && sizeof(kLabelMagenta) == kLineChars + 1 &&
              sizeof(kLabelGreen) == kLineChars + 1 && sizeof(kLabelCyan) == kLineChars + 1 &&
              sizeof(kLabelYellow) == kLineChars + 1 && sizeof(kLabelBrown) == kLineChars + 1);

// Text colour of the title screen.
constexpr uint16_t kTitleColor = 0xFDEA;

struct ColourStep {
    uint16_t colour;
    const uint8_t* label;
};

const ColourStep kColourCycle[] = {
    {LCD_COLOR_WHITE, kLabelWhite},   {LCD_COLOR_GREY, kLabelGrey},
    {LCD_COLOR_BLUE, kLabelBlue},     {LCD_COLOR_BLUE2, kLabelBlue2},
    {LCD_COLOR_RED, kLabelRed},       {LCD_COLOR_MAGENTA, kLabelMagenta},
    {LCD_COLOR_GREEN, kLabelGreen},   {LCD_COLOR_CYAN, kLabelCyan},
    {LCD_COLOR_YELLOW, kLabelYellow}, {LCD_COLOR_BROWN, kLabelBrown},
};

// Dial: centre (line 120, column 160), rim radius 110, hands to radius 80,
// ticks from 80 to 100.
constexpr uint16_t kCentreLine = 120;
constexpr uint16_t kCentreColumn = 160;
constexpr uint16_t kRimRadius = 110;
constexpr float kHandRadius = 80.0f;
constexpr float kTickRadius = 100.0f;

// One full turn and one sixtieth of it, as the float values the loop uses.
constexpr float kFullTurn = 6.2831259f;
constexpr float kStep = 0.10471877f;
static_assert(std::bit_cast<uint32_t>(kFullTurn) == 0x40C90F5Eu);
static_assert(std::bit_cast<uint32_t>(kStep) == 0x3DD676CBu);

// End point of a radius r along the angle whose cosine is x and sine is y:
// the single-precision product r * x truncated toward zero, subtracted from
// the centre in int and passed on as a 16-bit coordinate.
inline uint16_t dialLine(float r, float x) {
    return static_cast<uint16_t>(kCentreLine - static_cast<int>(r * x));
}

inline uint16_t dialColumn(float r, float y) {
    return static_cast<uint16_t>(kCentreColumn - static_cast<int>(r * y));
}

void drawDial() {
    LCD_SetTextColor(LCD_COLOR_YELLOW);
    LCD_DrawCircle(kCentreLine, kCentreColumn, kRimRadius);
}

void drawHand(float x, float y) {
    LCD_DrawUniLine(kCentreLine, kCentreColumn, dialLine(kHandRadius, x),
                    dialColumn(kHandRadius, y));
}

void drawTick(float x, float y) {
    LCD_DrawUniLine(dialLine(kHandRadius, x), dialColumn(kHandRadius, y), dialLine(kTickRadius, x),
                    dialColumn(kTickRadius, y));
}

void showLine(uint16_t line, const uint8_t* text) {
    // The driver takes a plain pointer but only reads the string.
    LCD_DisplayStringLine(line, const_cast<uint8_t*>(text));
}

// The four user LEDs, lit in turn there and back: 6, 7, 8, 9, 8, 7.
constexpr uint16_t kLedRun[] = {GPIO_Pin_6, GPIO_Pin_7, GPIO_Pin_8,
                                GPIO_Pin_9, GPIO_Pin_8, GPIO_Pin_7};

void ledRun() {
    for (uint16_t pin : kLedRun) {
        GPIO_WriteBit(GPIOF, pin, Bit_SET);
        Delay(4000000);
        GPIO_WriteBit(GPIOF, pin, Bit_RESET);
    }
}

// One dial animation: a cleared panel, the dial, then a hand and a tick for
// each angle, with a pause between them. With `sweep` each hand is erased in
// black after its pause (its end pixel is the inner end of the tick, erased
// with it), so one hand goes round; without, the hands accumulate. The angle
// and the last pass's cosine and sine are main's, kept for the closing hand.
void dialAnimation(bool sweep, float& fi, float& x, float& y) {
    LCD_Clear(LCD_COLOR_BLACK);
    drawDial();
    for (fi = 0.0f; fi < kFullTurn; fi = fi + kStep) {
        x = static_cast<float>(cos(static_cast<double>(fi)));
        y = static_cast<float>(sin(static_cast<double>(fi)));
        LCD_SetTextColor(LCD_COLOR_RED);
        drawHand(x, y);
        LCD_SetTextColor(LCD_COLOR_WHITE);
        drawTick(x, y);
        Delay(800000);
        if (sweep) {
            LCD_SetTextColor(LCD_COLOR_BLACK);
            drawHand(x, y);
        }
    }
}

} // namespace

int main(void) {
    unsigned int i = 0;
    float fi = 0.0f;
    float x = 0.0f;
    float y = 0.0f;

    // Bring-up: 72 MHz clock (a failed crystal start leaves the internal
    // oscillator running and changes nothing below), LED pins, all LEDs dark,
    // panel.
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    STM3210E_LCD_Init();

    // Title screen: ten full lines cover the whole panel.
    LCD_SetBackColor(LCD_COLOR_BLACK);
    LCD_SetTextColor(kTitleColor);
    LCD_SetFont(&Font16x24);
    showLine(LINE(0), kBlankLine);
    showLine(LINE(1), kTitle1);
    showLine(LINE(2), kTitle2);
    showLine(LINE(3), kTitle3);
    showLine(LINE(4), kBlankLine);
    showLine(LINE(5), kTitle5);
    showLine(LINE(6), kBlankLine);
    showLine(LINE(7), kTitle7);
    showLine(LINE(8), kTitle8);
    showLine(LINE(9), kBlankLine);
    Delay(24000000);

    // Colour cycle: each fill named in black on its own colour.
    for (size_t step = 0; step < sizeof(kColourCycle) / sizeof(kColourCycle[0]); step++) {
        LCD_Clear(kColourCycle[step].colour);
        LCD_SetBackColor(kColourCycle[step].colour);
        if (step == 0) {
            LCD_SetTextColor(LCD_COLOR_BLACK);
        }
        showLine(LINE(4), kColourCycle[step].label);
        Delay(8000000);
    }

    for (;;) {
        // First dial: the red hands accumulate inside a ring of white ticks.
        dialAnimation(false, fi, x, y);
        Delay(8000000);

        // Second dial: one red hand sweeps, erased in black after each pause.
        dialAnimation(true, fi, x, y);
        // The sweep ends with a yellow hand where the last one stood.
        LCD_SetTextColor(LCD_COLOR_YELLOW);
        drawHand(x, y);
        Delay(8000000);
        LCD_Clear(LCD_COLOR_BLACK);

        // Slideshow: each photograph covers the whole panel, then the LEDs run.
        for (i = 0; i < 3; i++) {
            if (i == 0) {
                LCD_WriteBMP(reinterpret_cast<uint32_t>(surykatka));
            } else if (i == 1) {
                LCD_WriteBMP(reinterpret_cast<uint32_t>(Pelko));
            } else {
                LCD_WriteBMP(reinterpret_cast<uint32_t>(chomik));
            }
            ledRun();
        }
    }
}
