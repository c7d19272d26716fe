// joystick-cursor: the joystick moves a square cursor over the panel.
//
// The board's five-way joystick is five contacts to ground with pull-up
// resistors: SEL on PG7, UP on PG15, DOWN on PD3, LEFT on PG14, RIGHT on
// PG13, each reading low while it is pressed. The program samples them every
// 20 ms (longer than a contact bounces) and moves the cursor one step for each
// new press; SEL brings it back to the middle. The bottom line shows where
// the cursor's centre is, in pixels from the panel's top-left corner.
//
// Positions here are screen pixels, x to the right and y down. The LCD
// driver counts its columns from the right-hand edge (319 is the leftmost),
// hence the 319 - x wherever a column is handed to it.
#include "board.h"
#include "stm3210e_eval_lcd.h"

namespace {

constexpr uint32_t kSel = 1, kUp = 2, kDown = 4, kLeft = 8, kRight = 16;

constexpr int kSize = 16;               // the cursor is a kSize x kSize square
constexpr int kStep = 8;                // pixels per press
constexpr int kTop = 24, kBottom = 215; // between the title and the position line
constexpr int kHomeX = 160 - kSize / 2, kHomeY = 120 - kSize / 2;
constexpr unsigned kPollDelay = 160000; // Delay passes: about 20 ms at 72 MHz

void Joystick_Config(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOD | RCC_APB2Periph_GPIOG, ENABLE);
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING; // the board has the pull-ups
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_7 | GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15;
    GPIO_Init(GPIOG, &GPIO_InitStructure);
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_3;
    GPIO_Init(GPIOD, &GPIO_InitStructure);
}

// The contacts pressed now, as kSel | kUp | ...
uint32_t Joystick_Read(void) {
    uint32_t keys = 0;
    keys |= GPIO_ReadInputDataBit(GPIOG, GPIO_Pin_7) == Bit_RESET ? kSel : 0;
    keys |= GPIO_ReadInputDataBit(GPIOG, GPIO_Pin_15) == Bit_RESET ? kUp : 0;
    keys |= GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_3) == Bit_RESET ? kDown : 0;
    keys |= GPIO_ReadInputDataBit(GPIOG, GPIO_Pin_14) == Bit_RESET ? kLeft : 0;
    keys |= GPIO_ReadInputDataBit(GPIOG, GPIO_Pin_13) == Bit_RESET ? kRight : 0;
    return keys;
}

// A filled square with its top-left corner at (x, y), one horizontal run per
// pixel line.
void DrawSquare(int x, int y, uint16_t colour) {
    LCD_SetTextColor(colour);
    for (int line = y; line < y + kSize; line++) {
        LCD_DrawLine(static_cast<uint16_t>(line), static_cast<uint16_t>(319 - x), kSize, 0);
    }
}

void ShowPosition(int x, int y) {
    uint8_t text[] = "   x 000   y 000";
    const int values[] = {x + kSize / 2, y + kSize / 2};
    for (int v = 0; v < 2; v++) {
        uint8_t* digits = &text[5 + 8 * v];
        digits[0] = static_cast<uint8_t>('0' + values[v] / 100);
        digits[1] = static_cast<uint8_t>('0' + values[v] / 10 % 10);
        digits[2] = static_cast<uint8_t>('0' + values[v] % 10);
    }
    LCD_SetTextColor(LCD_COLOR_BLUE);
    LCD_DisplayStringLine(LINE(9), text);
}

int Clamp(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

} // namespace

extern "C" int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    STM3210E_LCD_Init();
    Joystick_Config();

    LCD_Clear(LCD_COLOR_WHITE);
    LCD_SetBackColor(LCD_COLOR_WHITE);
    LCD_SetTextColor(LCD_COLOR_BLUE);
    uint8_t title[] = "  Joystick cursor";
    LCD_DisplayStringLine(LINE(0), title);

    int x = kHomeX, y = kHomeY;
    DrawSquare(x, y, LCD_COLOR_RED);
    ShowPosition(x, y);

    uint32_t held = 0;
    for (;;) {
        Delay(kPollDelay);
        const uint32_t keys = Joystick_Read();
        const uint32_t pressed = keys & ~held; // only new presses move the cursor
        held = keys;
        if (pressed == 0) {
            continue;
        }

        int nx = x, ny = y;
        if (pressed & kSel) {
            nx = kHomeX;
            ny = kHomeY;
        }
        nx += (pressed & kRight ? kStep : 0) - (pressed & kLeft ? kStep : 0);
        ny += (pressed & kDown ? kStep : 0) - (pressed & kUp ? kStep : 0);
        nx = Clamp(nx, 0, 320 - kSize);
        ny = Clamp(ny, kTop, kBottom + 1 - kSize);

        if (nx != x || ny != y) {
            DrawSquare(x, y, LCD_COLOR_WHITE); // erase, then draw at the new place
            x = nx;
            y = ny;
            DrawSquare(x, y, LCD_COLOR_RED);
            ShowPosition(x, y);
        }
    }
}
