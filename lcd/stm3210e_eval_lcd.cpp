// Driver for the STM3210E-EVAL 240x320 TFT panel: FSMC bus, controller
// identification and power-up, addressing, drawing primitives, text.
//
// How the glass is addressed (the driver's landscape view is (line, column),
// line 0..239 from the top, column 0..319 with 319 at the left edge):
//
// * ILI932x-style controllers (SPFD5408B and the default sequence) keep a
//   240 x 320 graphics memory addressed by x (register 0x20, 0..239) and y
//   (register 0x21, 0..319). On this board x is the line and y the column, and
//   y = 319 sits at the left edge of the glass. The entry-mode register 0x03 is
//   left at 0x1018: AM (bit 3) moves the address along y first, I/D0 (bit 4)
//   makes x count up and I/D1 (bit 5) clear makes y count down. A pixel run
//   therefore goes 319 -> 0 along y, left to right on the glass, and then
//   steps to the next line down.
//
// * The HX8347D is driven in its row/column-exchanged mode (memory access
//   control 0x16 = 0x28, MV set): its column address (registers 0x02..0x05)
//   runs 0..319 from the LEFT edge and its page address (0x06..0x09) is the
//   line. Its columns thus count the other way from the driver's, so wherever
//   the driver starts drawing from a column it hands the HX8347D 319 - column.
//   A pixel run goes left to right along the page, then to the next page down.

#include "stm3210e_eval_lcd.h"

#include <stddef.h>

static_assert(offsetof(LCD_TypeDef, LCD_REG) == 0x00, "index word at A0 = 0");
static_assert(offsetof(LCD_TypeDef, LCD_RAM) == 0x02, "data word at A0 = 1");
static_assert(sizeof(LCD_TypeDef) == 4, "two halfwords, no padding");

namespace {

// Controller registers the driver addresses by number.
constexpr uint8_t kRegId = 0x00;   // read: identification word
constexpr uint8_t kRegGram = 0x22; // graphics-memory data port (pixel stream)
constexpr uint16_t kIdSpfd5408b = 0x5408;

// ILI932x-style entry mode (register 0x03). BGR (bit 12) matches the panel's
// sub-pixel order, AM (bit 3) moves the address along y (the column) first.
// With I/D0 (bit 4) set, x (the line) counts up after each run: rows go
// downward. Clearing it makes x count down: each run is followed by the line
// above, which is the bottom-up row order of a BMP file.
constexpr uint8_t kRegEntryMode = 0x03;
constexpr uint16_t kEntryModeNormal = 0x1018;
constexpr uint16_t kEntryModeBmp = 0x1008;

// HX8347D memory access control (register 0x16): MV (bit 5) exchanges rows
// and columns for the landscape view, BGR (bit 3) the sub-pixel order. MX
// (bit 6) mirrors the page order, so page 0 becomes the bottom line and the
// page address counting up moves upward: bottom-up rows again.
constexpr uint8_t kRegHxMemAccess = 0x16;
constexpr uint16_t kHxMemAccessNormal = 0x0028;
constexpr uint16_t kHxMemAccessBmp = 0x0068;

constexpr uint32_t kPanelPixels = 240u * 320u;
constexpr uint16_t kLastLine = 239;
constexpr uint16_t kLastColumn = 319;

// One register write of a power-up sequence; a nonzero wait is a delay() call
// right after the write, giving the controller's supplies time to settle.
struct RegWrite {
    uint8_t reg;
    uint16_t value;
    uint8_t wait;
};

// HX8347D power-up.
constexpr RegWrite kHx8347dSequence[] = {
    // Internal timing and source/gate driver tuning.
    {0xEA, 0x0000, 0},
    {0xEB, 0x0020, 0},
    {0xEC, 0x000C, 0},
    {0xED, 0x00C4, 0},
    {0xE8, 0x0040, 0},
    {0xE9, 0x0038, 0},
    {0xF1, 0x0001, 0},
    {0xF2, 0x0010, 0},
    {0x27, 0x00A3, 0},
    // Gamma curve.
    {0x40, 0x0001, 0},
    {0x41, 0x0000, 0},
    {0x42, 0x0000, 0},
    {0x43, 0x0010, 0},
    {0x44, 0x000E, 0},
    {0x45, 0x0024, 0},
    {0x46, 0x0004, 0},
    {0x47, 0x0050, 0},
    {0x48, 0x0002, 0},
    {0x49, 0x0013, 0},
    {0x4A, 0x0019, 0},
    {0x4B, 0x0019, 0},
    {0x4C, 0x0016, 0},
    {0x50, 0x001B, 0},
    {0x51, 0x0031, 0},
    {0x52, 0x002F, 0},
    {0x53, 0x003F, 0},
    {0x54, 0x003F, 0},
    {0x55, 0x003E, 0},
    {0x56, 0x002F, 0},
    {0x57, 0x007B, 0},
    {0x58, 0x0009, 0},
    {0x59, 0x0006, 0},
    {0x5A, 0x0006, 0},
    {0x5B, 0x000C, 0},
    {0x5C, 0x001D, 0},
    {0x5D, 0x00CC, 0},
    // Power settings: step-up circuits, VCOM levels, oscillator.
    {0x1B, 0x001B, 0},
    {0x1A, 0x0001, 0},
    {0x24, 0x002F, 0},
    {0x25, 0x0057, 0},
    {0x23, 0x0086, 0},
    {0x18, 0x0036, 0},
    {0x19, 0x0001, 0},
    {0x01, 0x0000, 0},
    // Power-on in four steps, each given time for the charge pumps to settle.
    {0x1F, 0x0088, 6},
    {0x1F, 0x0080, 6},
    {0x1F, 0x0090, 6},
    {0x1F, 0x00D0, 6},
    // 16 bits per pixel; window = the whole panel, columns 0..0x13F, pages
    // 0..0xEF (writing the start registers also loads the address counter).
    {0x17, 0x0005, 0},
    {0x01, 0x0000, 0},
    {0x02, 0x0000, 0},
    {0x03, 0x0000, 0},
    {0x04, 0x0001, 0},
    {0x05, 0x003F, 0},
    {0x06, 0x0000, 0},
    {0x07, 0x0000, 0},
    {0x08, 0x0000, 0},
    {0x09, 0x00EF, 0},
    // Landscape scan, panel characteristics, then display on: gate driver
    // and source output first (GON, DTE, D1), the last stage (D0) after
    // the panel has charged.
    {kRegHxMemAccess, kHxMemAccessNormal, 0},
    {0x36, 0x0000, 0},
    {0x36, 0x0004, 0},
    {0x28, 0x0038, 20},
    {0x28, 0x003C, 0},
};

// SPFD5408B power-up (ILI932x register set).
constexpr RegWrite kSpfd5408bSequence[] = {
    // Driver output (SS: source outputs reversed), line inversion, entry mode,
    // no resizing, porches, no RGB interface; power control all off first
    // so the supplies start from discharged.
    {0x01, 0x0100, 0},
    {0x02, 0x0700, 0},
    {0x03, 0x1030, 0},
    {0x04, 0x0000, 0},
    {0x08, 0x0202, 0},
    {0x09, 0x0000, 0},
    {0x0A, 0x0000, 0},
    {0x0C, 0x0000, 0},
    {0x0D, 0x0000, 0},
    {0x0F, 0x0000, 0},
    {0x10, 0x0000, 0},
    {0x11, 0x0000, 0},
    {0x12, 0x0000, 0},
    {0x13, 0x0000, 60},
    // Power-up: reference voltage, step-up and amplifiers, VREG1OUT, VCOM
    // amplitude and VCOMH, each followed by its settling time.
    {0x11, 0x0007, 20},
    {0x10, 0x12B0, 20},
    {0x12, 0x01BD, 20},
    {0x13, 0x1400, 0},
    {0x29, 0x000E, 20},
    // Graphics-memory address.
    {0x20, 0x0000, 0},
    {0x21, 0x013F, 0},
    // Gamma curve.
    {0x30, 0x0B0D, 0},
    {0x31, 0x1923, 0},
    {0x32, 0x1C26, 0},
    {0x33, 0x261C, 0},
    {0x34, 0x2419, 0},
    {0x35, 0x0D0B, 0},
    {0x36, 0x1006, 0},
    {0x37, 0x0610, 0},
    {0x38, 0x0706, 0},
    {0x39, 0x0304, 0},
    {0x3A, 0x0E05, 0},
    {0x3B, 0x0E01, 0},
    {0x3C, 0x010E, 0},
    {0x3D, 0x050E, 0},
    {0x3E, 0x0403, 0},
    {0x3F, 0x0607, 0},
    // Window = the whole panel; 320 gate lines scanned with GS set (this
    // glass is mounted the other way round in the gate direction); base
    // image shown, no scrolling.
    {0x50, 0x0000, 0},
    {0x51, 0x00EF, 0},
    {0x52, 0x0000, 0},
    {0x53, 0x013F, 0},
    {0x60, 0xA700, 0},
    {0x61, 0x0001, 0},
    {0x6A, 0x0000, 0},
    // Partial images off.
    {0x80, 0x0000, 0},
    {0x81, 0x0000, 0},
    {0x82, 0x0000, 0},
    {0x83, 0x0000, 0},
    {0x84, 0x0000, 0},
    {0x85, 0x0000, 0},
    // Panel interface timing.
    {0x90, 0x0010, 0},
    {0x92, 0x0000, 0},
    {0x93, 0x0003, 0},
    {0x95, 0x0110, 0},
    {0x97, 0x0000, 0},
    {0x98, 0x0000, 0},
    // Landscape scan, display on.
    {kRegEntryMode, kEntryModeNormal, 0},
    {0x07, 0x0112, 0},
};

// Power-up of any other controller (ILI932x register set).
constexpr RegWrite kDefaultSequence[] = {
    // Internal timing, start the oscillator, then the same frame as the
    // SPFD5408B: driver output, waveform, entry mode, porches, power off.
    {0xE5, 0x8000, 0},
    {0x00, 0x0001, 0},
    {0x01, 0x0100, 0},
    {0x02, 0x0700, 0},
    {0x03, 0x1030, 0},
    {0x04, 0x0000, 0},
    {0x08, 0x0202, 0},
    {0x09, 0x0000, 0},
    {0x0A, 0x0000, 0},
    {0x0C, 0x0000, 0},
    {0x0D, 0x0000, 0},
    {0x0F, 0x0000, 0},
    {0x10, 0x0000, 0},
    {0x11, 0x0000, 0},
    {0x12, 0x0000, 0},
    {0x13, 0x0000, 20},
    // Power-up with settling times.
    {0x10, 0x17B0, 0},
    {0x11, 0x0137, 20},
    {0x12, 0x0139, 20},
    {0x13, 0x1D00, 0},
    {0x29, 0x0013, 20},
    // Graphics-memory address.
    {0x20, 0x0000, 0},
    {0x21, 0x0000, 0},
    // Gamma curve.
    {0x30, 0x0006, 0},
    {0x31, 0x0101, 0},
    {0x32, 0x0003, 0},
    {0x35, 0x0106, 0},
    {0x36, 0x0B02, 0},
    {0x37, 0x0302, 0},
    {0x38, 0x0707, 0},
    {0x39, 0x0007, 0},
    {0x3C, 0x0600, 0},
    {0x3D, 0x020B, 0},
    // Window = the whole panel, 320 gate lines, base image, no scrolling.
    {0x50, 0x0000, 0},
    {0x51, 0x00EF, 0},
    {0x52, 0x0000, 0},
    {0x53, 0x013F, 0},
    {0x60, 0x2700, 0},
    {0x61, 0x0001, 0},
    {0x6A, 0x0000, 0},
    // Partial images off.
    {0x80, 0x0000, 0},
    {0x81, 0x0000, 0},
    {0x82, 0x0000, 0},
    {0x83, 0x0000, 0},
    {0x84, 0x0000, 0},
    {0x85, 0x0000, 0},
    // Panel interface timing.
    {0x90, 0x0010, 0},
    {0x92, 0x0000, 0},
    {0x93, 0x0003, 0},
    {0x95, 0x0110, 0},
    {0x97, 0x0000, 0},
    {0x98, 0x0000, 0},
    // Landscape scan, display on.
    {kRegEntryMode, kEntryModeNormal, 0},
    {0x07, 0x0173, 0},
};

template <size_t N> constexpr size_t countWaits(const RegWrite (&seq)[N], uint8_t wait) {
    size_t n = 0;
    for (const RegWrite& w : seq) {
        n += (w.wait == wait) ? 1 : 0;
    }
    return n;
}

static_assert(sizeof(kHx8347dSequence) / sizeof(RegWrite) == 63);
static_assert(countWaits(kHx8347dSequence, 6) == 4 && countWaits(kHx8347dSequence, 20) == 1);
static_assert(sizeof(kSpfd5408bSequence) / sizeof(RegWrite) == 58);
static_assert(countWaits(kSpfd5408bSequence, 60) == 1 && countWaits(kSpfd5408bSequence, 20) == 4);
static_assert(sizeof(kDefaultSequence) / sizeof(RegWrite) == 54);
static_assert(countWaits(kDefaultSequence, 20) == 4);

template <size_t N> void runSequence(const RegWrite (&seq)[N]) {
    for (const RegWrite& w : seq) {
        LCD_WriteReg(w.reg, w.value);
        if (w.wait != 0) {
            delay(w.wait);
        }
    }
}

// Bus pins of the panel: D0..D15, NOE, NWE, A0 (register select), NE4.
constexpr uint16_t kPinsD = GPIO_Pin_0 | GPIO_Pin_1 | GPIO_Pin_4 | GPIO_Pin_5 | GPIO_Pin_8 |
                            GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_14 | GPIO_Pin_15;
constexpr uint16_t kPinsE = GPIO_Pin_7 | GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_11 |
                            GPIO_Pin_12 | GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15;
constexpr uint16_t kPinsF = GPIO_Pin_0;
constexpr uint16_t kPinsG = GPIO_Pin_12;
static_assert(kPinsD == 0xC733 && kPinsE == 0xFF80 && kPinsF == 0x0001 && kPinsG == 0x1000);

// Glyph counts: the 16x24 table ends at 0x7E, the others at 0x7F.
constexpr uint8_t kFirstGlyphCode = 0x20;
constexpr uint8_t kGlyphs16x24 = 95;
constexpr uint8_t kGlyphsOther = 96;
constexpr uint8_t kFallbackGlyphCode = '?';

// 16-bit little-endian value from two bytes at any alignment.
inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// One circle point: cursor, pixel stream, one pixel.
inline void plotPoint(uint32_t line, uint32_t column) {
    LCD_SetCursor(static_cast<uint16_t>(line), static_cast<uint16_t>(column));
    LCD_WriteRAM_Prepare();
    LCD_WriteRAM(TextColor);
}

inline int absInt(int v) {
    return (v > 0) ? v : -v;
}

} // namespace

// Each layer of the driver lives in one section of its own, so that an image
// which uses any operation of a layer carries the whole layer even when the
// linker drops unreferenced sections: every operation stays in the image as a
// named function that a debugger can call and break on. The drawing layer is
// separate because only the showcase draws.
#define LCD_CORE __attribute__((section(".text.stm3210e_eval_lcd")))
#define LCD_DRAW __attribute__((section(".text.stm3210e_eval_lcd.draw")))

extern "C" {

// ---- Driver state ------------------------------------------------------------

// Identification word read from register 0x00 at initialisation. Private to the
// driver, but kept as a named symbol so a debugger can read it.
__attribute__((used)) volatile uint16_t LCD_ID = 0;

// Current font; private to the driver.
__attribute__((used)) sFONT* LCD_Currentfonts = nullptr;

volatile uint16_t TextColor = 0x0000;
volatile uint16_t BackColor = 0xFFFF;

// ---- Bus primitives ------------------------------------------------------------

LCD_CORE void LCD_WriteReg(uint8_t LCD_Reg, uint16_t LCD_RegValue) {
    LCD->LCD_REG = LCD_Reg;
    LCD->LCD_RAM = LCD_RegValue;
}

LCD_CORE uint16_t LCD_ReadReg(uint8_t LCD_Reg) {
    LCD->LCD_REG = LCD_Reg;
    return LCD->LCD_RAM;
}

LCD_CORE void LCD_WriteRAM_Prepare(void) {
    LCD->LCD_REG = kRegGram;
}

LCD_CORE void LCD_WriteRAM(uint16_t RGB_Code) {
    LCD->LCD_RAM = RGB_Code;
}

// ---- Bus set-up and initialisation --------------------------------------------

LCD_CORE void LCD_CtrlLinesConfig(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOD | RCC_APB2Periph_GPIOE | RCC_APB2Periph_GPIOF |
                               RCC_APB2Periph_GPIOG | RCC_APB2Periph_AFIO,
                           ENABLE);

    // The FSMC drives these pins itself once they are in alternate-function
    // mode: PD0/1/8..10/14/15 and PE7..15 are D0..D15, PD4 NOE, PD5 NWE,
    // PF0 A0 (the controller's register select), PG12 NE4.
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;

    GPIO_InitStructure.GPIO_Pin = kPinsD;
    GPIO_Init(GPIOD, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = kPinsE;
    GPIO_Init(GPIOE, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = kPinsF;
    GPIO_Init(GPIOF, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = kPinsG;
    GPIO_Init(GPIOG, &GPIO_InitStructure);
}

LCD_CORE void LCD_FSMCConfig(void) {
    FSMC_NORSRAMInitTypeDef FSMC_NORSRAMInitStructure;
    FSMC_NORSRAMTimingInitTypeDef p;

    // Asynchronous mode A, the same timing for reads and writes: one HCLK of
    // address setup, two of data setup (the controllers' write cycle at
    // 72 MHz), no hold, no turnaround.
    p.FSMC_AddressSetupTime = 1;
    p.FSMC_AddressHoldTime = 0;
    p.FSMC_DataSetupTime = 2;
    p.FSMC_BusTurnAroundDuration = 0;
    p.FSMC_CLKDivision = 0;
    p.FSMC_DataLatency = 0;
    p.FSMC_AccessMode = FSMC_AccessMode_A;

    // Bank 1 region 4 (NE4): a 16-bit SRAM with separate address and data
    // lines, no burst, no wait signal, writes allowed.
    FSMC_NORSRAMInitStructure.FSMC_Bank = FSMC_Bank1_NORSRAM4;
    FSMC_NORSRAMInitStructure.FSMC_DataAddressMux = FSMC_DataAddressMux_Disable;
    FSMC_NORSRAMInitStructure.FSMC_MemoryType = FSMC_MemoryType_SRAM;
    FSMC_NORSRAMInitStructure.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
    FSMC_NORSRAMInitStructure.FSMC_BurstAccessMode = FSMC_BurstAccessMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_AsynchronousWait = FSMC_AsynchronousWait_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignalPolarity = FSMC_WaitSignalPolarity_Low;
    FSMC_NORSRAMInitStructure.FSMC_WrapMode = FSMC_WrapMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignalActive = FSMC_WaitSignalActive_BeforeWaitState;
    FSMC_NORSRAMInitStructure.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignal = FSMC_WaitSignal_Disable;
    FSMC_NORSRAMInitStructure.FSMC_ExtendedMode = FSMC_ExtendedMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WriteBurst = FSMC_WriteBurst_Disable;
    FSMC_NORSRAMInitStructure.FSMC_ReadWriteTimingStruct = &p;
    FSMC_NORSRAMInitStructure.FSMC_WriteTimingStruct = &p;

    FSMC_NORSRAMInit(&FSMC_NORSRAMInitStructure);
    FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAM4, ENABLE);
}

LCD_CORE void STM3210E_LCD_Init(void) {
    LCD_CtrlLinesConfig();
    LCD_FSMCConfig();
    // Give the controller time after power-on before the first access.
    delay(5);

    LCD_ID = LCD_ReadReg(kRegId);

    if (LCD_ID == LCD_HX8347D) {
        runSequence(kHx8347dSequence);
    } else if (LCD_ReadReg(kRegId) == kIdSpfd5408b) {
        runSequence(kSpfd5408bSequence);
    } else {
        runSequence(kDefaultSequence);
    }

    LCD_SetFont(&Font16x24);
}

// The count is volatile, like the loop index, so that every pass really runs:
// this wait has no time base of its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvolatile"
LCD_CORE void delay(vu32 nCount) {
#pragma GCC diagnostic pop
    vu32 index = 0;
    index = nCount * 100000u;
    while (index != 0) {
        index = index - 1;
    }
}

// ---- Addressing ------------------------------------------------------------------

LCD_CORE void LCD_SetCursor(uint16_t Xpos, uint16_t Ypos) {
    if (LCD_ID == LCD_HX8347D) {
        // Column and page start; writing them also loads the address counter.
        // The end registers keep the window.
        LCD_WriteReg(0x02, static_cast<uint16_t>(Ypos >> 8));
        LCD_WriteReg(0x03, static_cast<uint16_t>(Ypos & 0xFF));
        LCD_WriteReg(0x06, 0x00);
        LCD_WriteReg(0x07, Xpos);
    } else {
        LCD_WriteReg(0x20, Xpos);
        LCD_WriteReg(0x21, Ypos);
    }
}

LCD_CORE void LCD_Clear(uint16_t Color) {
    // Start at the top-left pixel: column address 0 on the HX8347D, y = 319
    // on the others. The whole-panel window and the normal scan then take
    // the 76800 stores over every pixel once.
    if (LCD_ID == LCD_HX8347D) {
        LCD_SetCursor(0, 0);
    } else {
        LCD_SetCursor(0, kLastColumn);
    }
    LCD_WriteRAM_Prepare();
    // Eight stores a pass: the FSMC takes a 16-bit write every four HCLK, and
    // with one store a pass the loop's own branch would be slower than the
    // bus. 76800 is a multiple of eight.
    static_assert(kPanelPixels % 8 == 0);
    for (uint32_t index = 0; index < kPanelPixels; index += 8) {
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
        LCD->LCD_RAM = Color;
    }
}

LCD_CORE void LCD_SetDisplayWindow(uint16_t Xpos, uint16_t Ypos, uint8_t Height, uint16_t Width) {
    const int x = Xpos;
    const int y = Ypos;
    const int h = Height;
    const int w = Width;

    if (LCD_ID == LCD_HX8347D) {
        // Columns count from the left edge here: the window's left column is
        // 319 - Ypos. Its start corner is also the write address, so no
        // separate cursor is set.
        LCD_WriteReg(0x02, static_cast<uint16_t>((319 - y) >> 8));
        LCD_WriteReg(0x03, static_cast<uint16_t>((319 - y) & 0xFF));
        LCD_WriteReg(0x04, static_cast<uint16_t>((319 - (y - w + 1)) >> 8));
        LCD_WriteReg(0x05, static_cast<uint16_t>((319 - (y - w + 1)) & 0xFF));
        LCD_WriteReg(0x06, 0x00);
        LCD_WriteReg(0x07, static_cast<uint16_t>((239 - x) & 0xFF));
        LCD_WriteReg(0x08, 0x00);
        LCD_WriteReg(0x09, static_cast<uint16_t>((239 - (x - h + 1)) & 0xFF));
    } else {
        // (Xpos, Ypos) is the corner of largest coordinates; the window's
        // start does not go below 0.
        LCD_WriteReg(0x50, static_cast<uint16_t>((x < h) ? 0 : x - h + 1));
        LCD_WriteReg(0x51, static_cast<uint16_t>(x));
        LCD_WriteReg(0x52, static_cast<uint16_t>((y < w) ? 0 : y - w + 1));
        LCD_WriteReg(0x53, static_cast<uint16_t>(y));
        LCD_SetCursor(Xpos, Ypos);
    }
}

LCD_CORE void LCD_WindowModeDisable(void) {
    LCD_SetDisplayWindow(kLastLine, kLastColumn, 240, 320);
    if (LCD_ReadReg(kRegId) == LCD_HX8347D) {
        LCD_WriteReg(kRegHxMemAccess, kHxMemAccessNormal);
    } else {
        LCD_WriteReg(kRegEntryMode, kEntryModeNormal);
    }
}

// ---- Text ------------------------------------------------------------------------

LCD_CORE void LCD_SetFont(sFONT* fonts) {
    LCD_Currentfonts = fonts;
}

LCD_CORE sFONT* LCD_GetFont(void) {
    return LCD_Currentfonts;
}

LCD_CORE void LCD_SetTextColor(uint16_t Color) {
    TextColor = Color;
}

LCD_CORE void LCD_SetBackColor(uint16_t Color) {
    BackColor = Color;
}

LCD_CORE void LCD_DrawChar(uint16_t Xpos, uint16_t Ypos, const uint16_t* c) {
    const uint32_t width = LCD_Currentfonts->Width;
    const uint32_t height = LCD_Currentfonts->Height;
    // The line address is an 8-bit quantity: it wraps at 256.
    uint8_t Xaddress = static_cast<uint8_t>(Xpos);

    LCD_SetCursor(Xaddress, Ypos);

    for (uint32_t index = 0; index < height; index++) {
        LCD_WriteRAM_Prepare();
        for (uint32_t i = 0; i < width; i++) {
            // Bit of column i: the 16-pixel font keeps its leftmost column in
            // bit 0; the narrow fonts keep it in the top bit of their row,
            // bit 7 for 8 pixels, bit 15 for 12.
            const uint32_t mask = (width > 12) ? (1u << i) : ((0x80u << ((width / 12) * 8)) >> i);
            if ((c[index] & mask) == 0) {
                LCD_WriteRAM(BackColor);
            } else {
                LCD_WriteRAM(TextColor);
            }
        }
        Xaddress = static_cast<uint8_t>(Xaddress + 1);
        LCD_SetCursor(Xaddress, Ypos);
    }
}

LCD_CORE void LCD_DisplayChar(uint16_t Line, uint16_t Column, uint8_t Ascii) {
    const sFONT* font = LCD_Currentfonts;
    // The 16x24 table ends at 0x7E, the others at 0x7F. A code outside the
    // table would read past it (or before it, below 0x20), so such a code is
    // drawn as '?' instead.
    const uint8_t glyphs = (font->table == ASCII16x24_Table) ? kGlyphs16x24 : kGlyphsOther;
    uint8_t glyph = static_cast<uint8_t>(Ascii - kFirstGlyphCode);
    if (glyph >= glyphs) {
        glyph = kFallbackGlyphCode - kFirstGlyphCode;
    }

    if (LCD_ID == LCD_HX8347D) {
        Column = static_cast<uint16_t>(kLastColumn - Column);
    }
    LCD_DrawChar(Line, Column, &font->table[glyph * font->Height]);
}

LCD_CORE void LCD_DisplayStringLine(uint16_t Line, uint8_t* ptr) {
    uint32_t count = 0;
    uint16_t refcolumn = kLastColumn;
    const uint16_t deltacolumn = static_cast<uint16_t>(-LCD_Currentfonts->Width);

    // At most as many cells as fit in 320 columns; the last one ends at
    // column 0 or before it, never past it.
    while ((count < 320u / LCD_Currentfonts->Width) && (*ptr != 0)) {
        LCD_DisplayChar(Line, refcolumn, *ptr);
        refcolumn = static_cast<uint16_t>(refcolumn + deltacolumn);
        ptr++;
        count++;
    }
}

// ---- Drawing -----------------------------------------------------------------------

LCD_DRAW void LCD_DrawLine(uint16_t Xpos, uint16_t Ypos, uint16_t Length, uint8_t Direction) {
    const uint16_t column =
        (LCD_ID == LCD_HX8347D) ? static_cast<uint16_t>(kLastColumn - Ypos) : Ypos;
    LCD_SetCursor(Xpos, column);

    if (Direction == 0) {
        // Along the line: the controller's own address advance lays the run
        // rightward.
        LCD_WriteRAM_Prepare();
        for (uint32_t i = 0; i < Length; i++) {
            LCD_WriteRAM(TextColor);
        }
    } else {
        // Down the column: one pixel per line, the cursor placed anew each time.
        for (uint32_t i = 0; i < Length; i++) {
            LCD_WriteRAM_Prepare();
            LCD_WriteRAM(TextColor);
            Xpos = static_cast<uint16_t>(Xpos + 1);
            if (LCD_ID == LCD_HX8347D) {
                LCD_SetCursor(Xpos, static_cast<uint16_t>(kLastColumn - Ypos));
            } else {
                LCD_SetCursor(Xpos, Ypos);
            }
        }
    }
}

// One pixel in TextColor if it lies on the panel. Private to the driver; kept
// out of line as a named symbol so it can be called and traced on its own.
LCD_DRAW __attribute__((noinline, used)) void PutPixel(int16_t x, int16_t y) {
    if (x < 0 || x > kLastLine || y < 0 || y > kLastColumn) {
        return;
    }
    LCD_DrawLine(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 1, 0);
}

LCD_DRAW void LCD_DrawUniLine(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
    // Integer line stepping in signed 16-bit working values, every sum cut to
    // 16 bits.
    int16_t deltax = static_cast<int16_t>(absInt(x2 - x1));
    int16_t deltay = static_cast<int16_t>(absInt(y2 - y1));
    int16_t x = static_cast<int16_t>(x1);
    int16_t y = static_cast<int16_t>(y1);
    int16_t xinc1 = 0;
    int16_t xinc2 = 0;
    int16_t yinc1 = 0;
    int16_t yinc2 = 0;
    int16_t den = 0;
    int16_t num = 0;
    int16_t numadd = 0;
    int16_t numpixels = 0;

    if (x2 >= x1) {
        xinc1 = 1;
        xinc2 = 1;
    } else {
        xinc1 = -1;
        xinc2 = -1;
    }
    if (y2 >= y1) {
        yinc1 = 1;
        yinc2 = 1;
    } else {
        yinc1 = -1;
        yinc2 = -1;
    }

    if (deltax >= deltay) {
        // x is the major coordinate: it steps every pass, y when num overflows.
        xinc1 = 0;
        yinc2 = 0;
        den = deltax;
        num = static_cast<int16_t>(deltax / 2);
        numadd = deltay;
        numpixels = deltax;
    } else {
        // y is the major coordinate.
        xinc2 = 0;
        yinc1 = 0;
        den = deltay;
        num = static_cast<int16_t>(deltay / 2);
        numadd = deltax;
        numpixels = deltay;
    }

    for (int16_t curpixel = 0; curpixel <= numpixels;
         curpixel = static_cast<int16_t>(curpixel + 1)) {
        PutPixel(x, y);
        num = static_cast<int16_t>(num + numadd);
        if (num >= den) {
            num = static_cast<int16_t>(num - den);
            x = static_cast<int16_t>(x + xinc1);
            y = static_cast<int16_t>(y + yinc1);
        }
        x = static_cast<int16_t>(x + xinc2);
        y = static_cast<int16_t>(y + yinc2);
    }
}

LCD_DRAW void LCD_DrawCircle(uint16_t Xpos, uint16_t Ypos, uint16_t Radius) {
    const uint32_t Y = (LCD_ID == LCD_HX8347D) ? static_cast<uint16_t>(kLastColumn - Ypos) : Ypos;

    // With radius 0 the stepping below would never meet its end (CurY wraps
    // below zero), so the circle is just its centre.
    if (Radius == 0) {
        plotPoint(Xpos, Y);
        return;
    }

    int32_t D = 3 - 2 * static_cast<int32_t>(Radius);
    uint32_t CurX = 0;
    uint32_t CurY = Radius;

    while (CurX <= CurY) {
        plotPoint(Xpos + CurX, Y + CurY);
        plotPoint(Xpos + CurX, Y - CurY);
        plotPoint(Xpos - CurX, Y + CurY);
        plotPoint(Xpos - CurX, Y - CurY);
        plotPoint(Xpos + CurY, Y + CurX);
        plotPoint(Xpos + CurY, Y - CurX);
        plotPoint(Xpos - CurY, Y + CurX);
        plotPoint(Xpos - CurY, Y - CurX);

        if (D < 0) {
            D = static_cast<int32_t>(static_cast<uint32_t>(D) + (CurX << 2) + 6);
        } else {
            D = static_cast<int32_t>(static_cast<uint32_t>(D) + ((CurX - CurY) << 2) + 10);
            CurY--;
        }
        CurX++;
    }
}

LCD_DRAW void LCD_WriteBMP(uint32_t BmpAddress) {
    const uint8_t* bmp = reinterpret_cast<const uint8_t*>(BmpAddress);
    uint32_t index = 0;
    uint32_t size = 0;

    // File size at offset 2, pixel-data offset at offset 10, each read as two
    // little-endian halves from single bytes: the image may start at any
    // address.
    size = le16(bmp + 2);
    size |= static_cast<uint32_t>(le16(bmp + 4)) << 16;
    index = le16(bmp + 10);
    index |= static_cast<uint32_t>(le16(bmp + 12)) << 16;

    // Words of pixel data up to the end of the file. A header whose pixel
    // data would start past the end of the file has none.
    size = (size >= index) ? (size - index) / 2 : 0;
    BmpAddress += index;

    // BMP rows are stored bottom-up. Switch the scan so that each row fills
    // one line left to right and the next row lands on the line above, and
    // start the stream on the bottom-left pixel: on the HX8347D (MX set)
    // page 0, column 0; on the others line 239, y 319.
    if (LCD_ReadReg(kRegId) == LCD_HX8347D) {
        LCD_WriteReg(kRegHxMemAccess, kHxMemAccessBmp);
        LCD_SetCursor(0, 0);
    } else {
        LCD_WriteReg(kRegEntryMode, kEntryModeBmp);
        LCD_SetCursor(kLastLine, kLastColumn);
    }

    LCD_WriteRAM_Prepare();
    // Eight words a pass, as in LCD_Clear, then the rest one by one.
    const uint8_t* word = reinterpret_cast<const uint8_t*>(BmpAddress);
    for (index = 0; index + 8 <= size; index += 8, word += 16) {
        LCD_WriteRAM(le16(word));
        LCD_WriteRAM(le16(word + 2));
        LCD_WriteRAM(le16(word + 4));
        LCD_WriteRAM(le16(word + 6));
        LCD_WriteRAM(le16(word + 8));
        LCD_WriteRAM(le16(word + 10));
        LCD_WriteRAM(le16(word + 12));
        LCD_WriteRAM(le16(word + 14));
    }
    for (; index < size; index++, word += 2)
        LCD_WriteRAM(le16(word));

    // Normal scan again; on the ILI932x-style controllers the address is left
    // at line 0, y 0.
    if (LCD_ReadReg(kRegId) == LCD_HX8347D) {
        LCD_WriteReg(kRegHxMemAccess, kHxMemAccessNormal);
    } else {
        LCD_WriteReg(kRegEntryMode, kEntryModeNormal);
        LCD_SetCursor(0, 0);
    }
}

} // extern "C"
