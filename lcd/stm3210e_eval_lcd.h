// Driver for the STM3210E-EVAL 240x320 TFT panel.
//
// The panel's controller hangs on FSMC bank 1, region 4 (chip select NE4) as a
// 16-bit asynchronous SRAM-type device. FSMC address line A0 is its register
// select: a halfword at 0x6C000000 (A0 low) writes the index register, a
// halfword at 0x6C000002 (A0 high) is the data of the selected register, or a
// pixel when the index is the graphics-memory register 0x22. Every access is
// one 16-bit store or load.
//
// Three controllers are told apart by the word read from register 0x00:
// 0x0047 is the HX8347D, 0x5408 the SPFD5408B, anything else gets the default
// ILI932x-style sequence.
//
// Coordinates are the landscape view of the panel: a position is (Xpos, Ypos)
// in that order, Xpos the pixel line 0..239 from the top down, Ypos the column
// 0..319 with 319 at the LEFT edge. Text and horizontal runs therefore advance
// toward smaller column numbers. The HX8347D's own column address 0 is the left
// edge, so the driver hands it 319 - column wherever a column is drawn from.
//
// Colours are RGB565 words (red 15..11, green 10..5, blue 4..0), sent to the
// panel unchanged. Nothing is checked and nothing is reported.
#pragma once

#include "fonts.h"
#include "stm32f10x.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The controller's two bus words.
typedef struct {
    volatile uint16_t LCD_REG; // 0x00: index (register select), A0 = 0
    volatile uint16_t LCD_RAM; // 0x02: register data / pixel stream, A0 = 1
} LCD_TypeDef;

// FSMC bank 1 starts at 0x60000000; region 4 (NE4) is its fourth 64 MB slice.
#define LCD_BASE ((uint32_t)(0x60000000 | 0x0C000000))
#define LCD ((LCD_TypeDef*)LCD_BASE)

// Identification word of the HX8347D in register 0x00.
#define LCD_HX8347D 0x0047

// The colours the applications use.
#define LCD_COLOR_WHITE 0xFFFF
#define LCD_COLOR_BLACK 0x0000
#define LCD_COLOR_GREY 0xF7DE
#define LCD_COLOR_BLUE 0x001F
#define LCD_COLOR_BLUE2 0x051F
#define LCD_COLOR_RED 0xF800
#define LCD_COLOR_MAGENTA 0xF81F
#define LCD_COLOR_GREEN 0x07E0
#define LCD_COLOR_CYAN 0x7FFF
#define LCD_COLOR_YELLOW 0xFFE0
#define LCD_COLOR_BROWN 0xEBC2

// First pixel line of text line x in the current font.
#define LINE(x) ((x) * (((sFONT*)LCD_GetFont())->Height))

// Text colours: set glyph bits are drawn in TextColor (also the colour of every
// drawing primitive), clear bits in BackColor.
extern volatile uint16_t TextColor; // 0x0000 (black) at reset
extern volatile uint16_t BackColor; // 0xFFFF (white) at reset

// ---- Bus, identification and addressing -----------------------------------

// Pins, FSMC, controller identification and its power-up sequence; ends with
// Font16x24 as the current font. Must run before any other LCD operation.
void STM3210E_LCD_Init(void);
// FSMC, AFIO and GPIOD..G clocks on; data, control, A0 and NE4 pins as
// alternate-function push-pull outputs.
void LCD_CtrlLinesConfig(void);
// FSMC bank 1 region 4: 16-bit SRAM, mode A, address setup 1, data setup 2.
void LCD_FSMCConfig(void);

// Writes LCD_RegValue to controller register LCD_Reg: index, then data.
void LCD_WriteReg(uint8_t LCD_Reg, uint16_t LCD_RegValue);
// Reads controller register LCD_Reg: index, then a data read.
uint16_t LCD_ReadReg(uint8_t LCD_Reg);
// Selects the pixel stream (register 0x22) until another register is selected.
void LCD_WriteRAM_Prepare(void);
// One pixel at the write address; the controller then advances the address.
void LCD_WriteRAM(uint16_t RGB_Code);

// Places the write address at (Xpos, Ypos) in the controller's own layout.
void LCD_SetCursor(uint16_t Xpos, uint16_t Ypos);
// Fills all 76800 pixels; assumes the whole-panel window.
void LCD_Clear(uint16_t Color);
// Restricts writes to Height lines by Width columns; (Xpos, Ypos) is the
// corner with the largest coordinates.
void LCD_SetDisplayWindow(uint16_t Xpos, uint16_t Ypos, uint8_t Height, uint16_t Width);
// Whole-panel window and the normal scan direction again.
void LCD_WindowModeDisable(void);

// Busy-wait of nCount * 100000 decrements of a counter kept in memory.
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvolatile"
#endif
void delay(vu32 nCount);
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

// ---- Text ------------------------------------------------------------------

// Font of every text operation and of LINE() from now on (one of fonts.h).
void LCD_SetFont(sFONT* fonts);
// The current font.
sFONT* LCD_GetFont(void);
// Sets TextColor: glyph pixels and every drawing primitive.
void LCD_SetTextColor(uint16_t Color);
// Sets BackColor: the cell around each glyph.
void LCD_SetBackColor(uint16_t Color);

// Draws the glyph rows at c with its top-left pixel at line Xpos, controller
// column Ypos (not mirrored on the HX8347D), in the current font's cell size.
void LCD_DrawChar(uint16_t Xpos, uint16_t Ypos, const uint16_t* c);
// Draws character Ascii of the current font in the cell whose top line is Line
// and whose left column is Column (319 at the left, on every controller).
// A code the font has no glyph for (below 0x20, 0x7F in Font16x24, above 0x7F
// in every font) is drawn as '?'.
void LCD_DisplayChar(uint16_t Line, uint16_t Column, uint8_t Ascii);
// Draws the zero-terminated string from the left end of the text line starting
// at pixel line Line; stops at the end of the string or of the line.
void LCD_DisplayStringLine(uint16_t Line, uint8_t* ptr);

// ---- Drawing (all in TextColor) -------------------------------------------

// Length pixels from (Xpos, Ypos): rightward along the line for Direction 0,
// downward for any other value. No clipping.
void LCD_DrawLine(uint16_t Xpos, uint16_t Ypos, uint16_t Length, uint8_t Direction);
// Straight line between two points, both ends included; off-panel pixels are
// dropped.
void LCD_DrawUniLine(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2);
// Circle outline around (Xpos, Ypos); radius 0 draws the centre pixel.
void LCD_DrawCircle(uint16_t Xpos, uint16_t Ypos, uint16_t Radius);
// Streams the RGB565 pixel data of the 320x240 BMP file at BmpAddress (any
// alignment) to the whole panel, bottom row first as BMP stores it.
void LCD_WriteBMP(uint32_t BmpAddress);

#ifdef __cplusplus
}
#endif
