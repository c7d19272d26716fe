// Device header of the STM32F10x high-density line (here the STM32F103ZE of
// the STM3210E-EVAL board): interrupt numbers, the register blocks the
// firmware touches, their base addresses and the bits it names, and, with
// USE_STDPERIPH_DRIVER, the peripheral library built on them.
//
// Register blocks are volatile structs laid out exactly like the hardware:
// each member carries its offset in a comment, gaps are filled with explicit
// reserved members, and static_asserts pin the offsets, so a slip in a block
// is a compile error rather than a write to the wrong register. Register
// widths follow the reference manual: the I2C registers are 16 bits wide
// (each in a 32-bit slot), everything else here is 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(STM32F10X_HD)
#error "this device header describes the high-density line: define STM32F10X_HD"
#endif

// Oscillators: the board's crystal and the internal RC oscillator, both 8 MHz.
#ifndef HSE_VALUE
#define HSE_VALUE 8000000u
#endif
#ifndef HSI_VALUE
#define HSI_VALUE 8000000u
#endif
// Polls of the HSE-ready flag before RCC_WaitForHSEStartUp gives up.
#ifndef HSE_STARTUP_TIMEOUT
#define HSE_STARTUP_TIMEOUT 0x0500u
#endif

// ---- Library types ----------------------------------------------------------

typedef int32_t s32;
typedef int16_t s16;
typedef int8_t s8;
typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;
typedef volatile int32_t vs32;
typedef volatile int16_t vs16;
typedef volatile int8_t vs8;
typedef volatile uint32_t vu32;
typedef volatile uint16_t vu16;
typedef volatile uint8_t vu8;

#define __I volatile const // read-only register
#define __O volatile       // write-only register
#define __IO volatile      // read/write register

typedef enum { RESET = 0, SET = 1 } FlagStatus, ITStatus;
typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;
typedef enum { ERROR = 0, SUCCESS = 1 } ErrorStatus;

// ---- Exception and interrupt numbers ----------------------------------------

// Core exceptions are negative (vector = 16 + number); the 60 peripheral
// interrupts of the high-density line count from 0 in vector-table order.
typedef enum IRQn {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,

    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTCAlarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
    TIM8_BRK_IRQn = 43,
    TIM8_UP_IRQn = 44,
    TIM8_TRG_COM_IRQn = 45,
    TIM8_CC_IRQn = 46,
    ADC3_IRQn = 47,
    FSMC_IRQn = 48,
    SDIO_IRQn = 49,
    TIM5_IRQn = 50,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Channel1_IRQn = 56,
    DMA2_Channel2_IRQn = 57,
    DMA2_Channel3_IRQn = 58,
    DMA2_Channel4_5_IRQn = 59,
} IRQn_Type;

// ---- Reset and clock control (RCC) ------------------------------------------

typedef struct {
    __IO uint32_t CR;       // 0x00 clock control
    __IO uint32_t CFGR;     // 0x04 clock configuration
    __IO uint32_t CIR;      // 0x08 clock interrupt
    __IO uint32_t APB2RSTR; // 0x0C APB2 peripheral reset
    __IO uint32_t APB1RSTR; // 0x10 APB1 peripheral reset
    __IO uint32_t AHBENR;   // 0x14 AHB peripheral clock enable
    __IO uint32_t APB2ENR;  // 0x18 APB2 peripheral clock enable
    __IO uint32_t APB1ENR;  // 0x1C APB1 peripheral clock enable
    __IO uint32_t BDCR;     // 0x20 backup domain control
    __IO uint32_t CSR;      // 0x24 control/status
} RCC_TypeDef;

static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x20);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

// CR
constexpr uint32_t RCC_CR_HSION = 0x00000001;  // internal 8 MHz RC on
constexpr uint32_t RCC_CR_HSIRDY = 0x00000002; // ... and stable
constexpr uint32_t RCC_CR_HSEON = 0x00010000;  // crystal oscillator on
constexpr uint32_t RCC_CR_HSERDY = 0x00020000; // ... and stable
constexpr uint32_t RCC_CR_HSEBYP = 0x00040000; // external clock instead of a crystal
constexpr uint32_t RCC_CR_CSSON = 0x00080000;  // clock security system
constexpr uint32_t RCC_CR_PLLON = 0x01000000;
constexpr uint32_t RCC_CR_PLLRDY = 0x02000000; // PLL locked
// CFGR
constexpr uint32_t RCC_CFGR_SW = 0x00000003;       // system clock switch
constexpr uint32_t RCC_CFGR_SWS = 0x0000000C;      // system clock in use (read-only)
constexpr uint32_t RCC_CFGR_HPRE = 0x000000F0;     // AHB prescaler
constexpr uint32_t RCC_CFGR_PPRE1 = 0x00000700;    // APB1 prescaler
constexpr uint32_t RCC_CFGR_PPRE2 = 0x00003800;    // APB2 prescaler
constexpr uint32_t RCC_CFGR_ADCPRE = 0x0000C000;   // ADC prescaler
constexpr uint32_t RCC_CFGR_PLLSRC = 0x00010000;   // PLL input: 0 HSI/2, 1 HSE (via PLLXTPRE)
constexpr uint32_t RCC_CFGR_PLLXTPRE = 0x00020000; // HSE divided by 2 before the PLL
constexpr uint32_t RCC_CFGR_PLLMULL = 0x003C0000;  // PLL multiplier, 2 + field (max 16)
constexpr uint32_t RCC_CFGR_USBPRE = 0x00400000;
constexpr uint32_t RCC_CFGR_MCO = 0x07000000; // clock output select
// CIR: ready-interrupt enables in 12..8, their clear bits in 20..16, CSS clear 23.
constexpr uint32_t RCC_CIR_ENABLES = 0x00001F00;
constexpr uint32_t RCC_CIR_CLEAR_ALL = 0x009F0000;
// BDCR, CSR flags used by RCC_GetFlagStatus
constexpr uint32_t RCC_CSR_RMVF = 0x01000000; // clears the reset flags

// ---- Flash interface --------------------------------------------------------

typedef struct {
    __IO uint32_t ACR;     // 0x00 access control (wait states, prefetch)
    __IO uint32_t KEYR;    // 0x04 program/erase key
    __IO uint32_t OPTKEYR; // 0x08 option-byte key
    __IO uint32_t SR;      // 0x0C status
    __IO uint32_t CR;      // 0x10 control
    __IO uint32_t AR;      // 0x14 address
    uint32_t RESERVED;     // 0x18
    __IO uint32_t OBR;     // 0x1C option bytes
    __IO uint32_t WRPR;    // 0x20 write protection
} FLASH_TypeDef;

static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04);
static_assert(offsetof(FLASH_TypeDef, OPTKEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, AR) == 0x14);
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

constexpr uint32_t FLASH_ACR_LATENCY = 0x00000007; // wait states: 0 to 2
constexpr uint32_t FLASH_ACR_HLFCYA = 0x00000008;  // half-cycle access
constexpr uint32_t FLASH_ACR_PRFTBE = 0x00000010;  // prefetch buffer enable
constexpr uint32_t FLASH_ACR_PRFTBS = 0x00000020;  // prefetch buffer running (read-only)

// ---- General-purpose I/O ----------------------------------------------------

typedef struct {
    __IO uint32_t CRL;  // 0x00 configuration of pins 0..7, 4 bits each
    __IO uint32_t CRH;  // 0x04 configuration of pins 8..15
    __IO uint32_t IDR;  // 0x08 input data
    __IO uint32_t ODR;  // 0x0C output data
    __IO uint32_t BSRR; // 0x10 bit set (15..0) / reset (31..16)
    __IO uint32_t BRR;  // 0x14 bit reset
    __IO uint32_t LCKR; // 0x18 configuration lock
} GPIO_TypeDef;

static_assert(offsetof(GPIO_TypeDef, CRH) == 0x04);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

// ---- Alternate-function I/O -------------------------------------------------

typedef struct {
    __IO uint32_t EVCR;      // 0x00 event control
    __IO uint32_t MAPR;      // 0x04 remap and debug configuration
    __IO uint32_t EXTICR[4]; // 0x08..0x14 external interrupt sources
    uint32_t RESERVED0;      // 0x18
    __IO uint32_t MAPR2;     // 0x1C remap 2
} AFIO_TypeDef;

static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

// ---- Flexible static memory controller, bank 1 (NOR/SRAM) -------------------

// BTCR holds, for sub-bank n = 1..4, the control register BCRn at index
// 2(n-1) and the read (or read/write) timing register BTRn at 2(n-1)+1.
typedef struct {
    __IO uint32_t BTCR[8]; // 0x00 BCR1, 0x04 BTR1, 0x08 BCR2, ... 0x1C BTR4
} FSMC_Bank1_TypeDef;

// Write timing registers of the extended mode: BWTRn at index 2(n-1), the odd
// slots are reserved. Starts at 0x104 from the controller's base.
typedef struct {
    __IO uint32_t BWTR[7]; // 0x104 BWTR1, 0x10C BWTR2, 0x114 BWTR3, 0x11C BWTR4
} FSMC_Bank1E_TypeDef;

static_assert(offsetof(FSMC_Bank1_TypeDef, BTCR) == 0x00);
static_assert(sizeof(FSMC_Bank1_TypeDef) == 0x20);
static_assert(sizeof(FSMC_Bank1E_TypeDef) == 0x1C);

// BCRx
constexpr uint32_t FSMC_BCR_MBKEN = 0x00000001;  // memory bank enable
constexpr uint32_t FSMC_BCR_FACCEN = 0x00000040; // flash access (NOR only)
// BTRx / BWTRx field positions
constexpr unsigned FSMC_BTR_ADDHLD_Pos = 4;
constexpr unsigned FSMC_BTR_DATAST_Pos = 8;
constexpr unsigned FSMC_BTR_BUSTURN_Pos = 16;
constexpr unsigned FSMC_BTR_CLKDIV_Pos = 20;
constexpr unsigned FSMC_BTR_DATLAT_Pos = 24;
constexpr uint32_t FSMC_BWTR_RESET = 0x0FFFFFFF; // write timing unused (reset value)

// ---- Inter-integrated circuit interface (I2C) -------------------------------

typedef struct {
    __IO uint16_t CR1;   // 0x00 control 1
    uint16_t RESERVED0;  //
    __IO uint16_t CR2;   // 0x04 control 2
    uint16_t RESERVED1;  //
    __IO uint16_t OAR1;  // 0x08 own address 1
    uint16_t RESERVED2;  //
    __IO uint16_t OAR2;  // 0x0C own address 2
    uint16_t RESERVED3;  //
    __IO uint16_t DR;    // 0x10 data
    uint16_t RESERVED4;  //
    __IO uint16_t SR1;   // 0x14 status 1
    uint16_t RESERVED5;  //
    __IO uint16_t SR2;   // 0x18 status 2
    uint16_t RESERVED6;  //
    __IO uint16_t CCR;   // 0x1C clock control
    uint16_t RESERVED7;  //
    __IO uint16_t TRISE; // 0x20 maximum rise time
    uint16_t RESERVED8;  //
} I2C_TypeDef;

static_assert(offsetof(I2C_TypeDef, CR2) == 0x04);
static_assert(offsetof(I2C_TypeDef, OAR1) == 0x08);
static_assert(offsetof(I2C_TypeDef, OAR2) == 0x0C);
static_assert(offsetof(I2C_TypeDef, DR) == 0x10);
static_assert(offsetof(I2C_TypeDef, SR1) == 0x14);
static_assert(offsetof(I2C_TypeDef, SR2) == 0x18);
static_assert(offsetof(I2C_TypeDef, CCR) == 0x1C);
static_assert(offsetof(I2C_TypeDef, TRISE) == 0x20);

// CR1
constexpr uint16_t I2C_CR1_PE = 0x0001;      // peripheral enable
constexpr uint16_t I2C_CR1_SMBUS = 0x0002;   // SMBus mode
constexpr uint16_t I2C_CR1_SMBTYPE = 0x0008; // SMBus host
constexpr uint16_t I2C_CR1_ENARP = 0x0010;   // address resolution protocol
constexpr uint16_t I2C_CR1_START = 0x0100;   // generate a (repeated) START
constexpr uint16_t I2C_CR1_STOP = 0x0200;    // generate a STOP after the current byte
constexpr uint16_t I2C_CR1_ACK = 0x0400;     // acknowledge received bytes
// CR2
constexpr uint16_t I2C_CR2_FREQ = 0x003F;  // peripheral clock in MHz
constexpr uint16_t I2C_CR2_DMAEN = 0x0800; // DMA requests on TxE / RxNE
constexpr uint16_t I2C_CR2_LAST = 0x1000;  // next DMA end-of-transfer is the last byte: NACK it
// CCR
constexpr uint16_t I2C_CCR_CCR = 0x0FFF;  // clock divider
constexpr uint16_t I2C_CCR_DUTY = 0x4000; // fast-mode duty 16/9
constexpr uint16_t I2C_CCR_FS = 0x8000;   // fast mode
// OAR1: bit 14 must be kept at 1 by software.
constexpr uint16_t I2C_OAR1_ADD0 = 0x0001;

// ---- DMA controller ---------------------------------------------------------

typedef struct {
    __IO uint32_t CCR;   // 0x00 channel configuration
    __IO uint32_t CNDTR; // 0x04 number of data items left
    __IO uint32_t CPAR;  // 0x08 peripheral address
    __IO uint32_t CMAR;  // 0x0C memory address
} DMA_Channel_TypeDef;   // channel n at controller + 0x08 + 0x14 * (n - 1)

typedef struct {
    __IO uint32_t ISR;  // 0x00 interrupt status: GIF, TCIF, HTIF, TEIF per channel
    __IO uint32_t IFCR; // 0x04 interrupt flag clear (write 1 to clear)
} DMA_TypeDef;

static_assert(offsetof(DMA_Channel_TypeDef, CNDTR) == 0x04);
static_assert(offsetof(DMA_Channel_TypeDef, CPAR) == 0x08);
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0x0C);
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x04);

constexpr uint32_t DMA_CCR_EN = 0x00000001;        // channel enable
constexpr uint32_t DMA_CCR_CONFIG = 0x00007FF0;    // DIR, CIRC, PINC, MINC, sizes, PL, MEM2MEM
constexpr uint32_t DMA_CHANNEL_FLAGS = 0x0000000F; // GIF, TCIF, HTIF, TEIF of channel 1

// ---- Nested vectored interrupt controller and system control block ----------

typedef struct {
    __IO uint32_t ISER[8];   // 0x000 set enable
    uint32_t RESERVED0[24];  //
    __IO uint32_t ICER[8];   // 0x080 clear enable
    uint32_t RESERVED1[24];  //
    __IO uint32_t ISPR[8];   // 0x100 set pending
    uint32_t RESERVED2[24];  //
    __IO uint32_t ICPR[8];   // 0x180 clear pending
    uint32_t RESERVED3[24];  //
    __IO uint32_t IABR[8];   // 0x200 active bit
    uint32_t RESERVED4[56];  //
    __IO uint8_t IP[240];    // 0x300 priority, one byte per interrupt
    uint32_t RESERVED5[644]; //
    __O uint32_t STIR;       // 0xE00 software trigger
} NVIC_Type;

static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

typedef struct {
    __I uint32_t CPUID;   // 0x00 processor identification
    __IO uint32_t ICSR;   // 0x04 interrupt control and state
    __IO uint32_t VTOR;   // 0x08 vector table offset
    __IO uint32_t AIRCR;  // 0x0C application interrupt and reset control
    __IO uint32_t SCR;    // 0x10 system control
    __IO uint32_t CCR;    // 0x14 configuration and control
    __IO uint8_t SHP[12]; // 0x18 system handler priorities (exceptions 4..15)
    __IO uint32_t SHCSR;  // 0x24 system handler control and state
    __IO uint32_t CFSR;   // 0x28 configurable fault status
    __IO uint32_t HFSR;   // 0x2C hard fault status
    __IO uint32_t DFSR;   // 0x30 debug fault status
    __IO uint32_t MMFAR;  // 0x34 memory-management fault address
    __IO uint32_t BFAR;   // 0x38 bus fault address
    __IO uint32_t AFSR;   // 0x3C auxiliary fault status
    __I uint32_t PFR[2];  // 0x40 processor features
    __I uint32_t DFR;     // 0x48 debug features
    __I uint32_t ADR;     // 0x4C auxiliary features
    __I uint32_t MMFR[4]; // 0x50 memory model features
    __I uint32_t ISAR[5]; // 0x60 instruction set attributes
} SCB_Type;

static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SCR) == 0x10);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, HFSR) == 0x2C);
static_assert(offsetof(SCB_Type, MMFAR) == 0x34);
static_assert(offsetof(SCB_Type, BFAR) == 0x38);
static_assert(offsetof(SCB_Type, PFR) == 0x40);
static_assert(offsetof(SCB_Type, MMFR) == 0x50);
static_assert(offsetof(SCB_Type, ISAR) == 0x60);

// ---- Memory map -------------------------------------------------------------

constexpr uint32_t FLASH_BASE = 0x08000000; // code flash
constexpr uint32_t SRAM_BASE = 0x20000000;
constexpr uint32_t PERIPH_BASE = 0x40000000;
constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x10000;
constexpr uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x20000;

constexpr uint32_t I2C1_BASE = APB1PERIPH_BASE + 0x5400;
constexpr uint32_t I2C2_BASE = APB1PERIPH_BASE + 0x5800;

constexpr uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000;
constexpr uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800;
constexpr uint32_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00;
constexpr uint32_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000;
constexpr uint32_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400;
constexpr uint32_t GPIOE_BASE = APB2PERIPH_BASE + 0x1800;
constexpr uint32_t GPIOF_BASE = APB2PERIPH_BASE + 0x1C00;
constexpr uint32_t GPIOG_BASE = APB2PERIPH_BASE + 0x2000;

constexpr uint32_t DMA1_BASE = AHBPERIPH_BASE + 0x0000;
constexpr uint32_t DMA1_Channel1_BASE = DMA1_BASE + 0x0008;
constexpr uint32_t DMA1_Channel2_BASE = DMA1_BASE + 0x001C;
constexpr uint32_t DMA1_Channel3_BASE = DMA1_BASE + 0x0030;
constexpr uint32_t DMA1_Channel4_BASE = DMA1_BASE + 0x0044;
constexpr uint32_t DMA1_Channel5_BASE = DMA1_BASE + 0x0058;
constexpr uint32_t DMA1_Channel6_BASE = DMA1_BASE + 0x006C;
constexpr uint32_t DMA1_Channel7_BASE = DMA1_BASE + 0x0080;
constexpr uint32_t DMA2_BASE = AHBPERIPH_BASE + 0x0400;
constexpr uint32_t DMA2_Channel1_BASE = DMA2_BASE + 0x0008;
constexpr uint32_t DMA2_Channel2_BASE = DMA2_BASE + 0x001C;
constexpr uint32_t DMA2_Channel3_BASE = DMA2_BASE + 0x0030;
constexpr uint32_t DMA2_Channel4_BASE = DMA2_BASE + 0x0044;
constexpr uint32_t DMA2_Channel5_BASE = DMA2_BASE + 0x0058;
// Distance between consecutive channels and from the controller to channel 1.
constexpr uint32_t DMA_CHANNEL_STRIDE = 0x14;
constexpr uint32_t DMA_CHANNEL1_OFFSET = 0x08;
static_assert(DMA1_Channel7_BASE == DMA1_BASE + DMA_CHANNEL1_OFFSET + 6 * DMA_CHANNEL_STRIDE);
static_assert(DMA2_Channel5_BASE == DMA2_BASE + DMA_CHANNEL1_OFFSET + 4 * DMA_CHANNEL_STRIDE);

constexpr uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000;
constexpr uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000; // flash interface registers

constexpr uint32_t FSMC_R_BASE = 0xA0000000; // FSMC registers
constexpr uint32_t FSMC_Bank1_R_BASE = FSMC_R_BASE + 0x0000;
constexpr uint32_t FSMC_Bank1E_R_BASE = FSMC_R_BASE + 0x0104;

constexpr uint32_t SCS_BASE = 0xE000E000; // system control space
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100;
constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00;

static_assert(RCC_BASE == 0x40021000 && FLASH_R_BASE == 0x40022000);
static_assert(GPIOA_BASE == 0x40010800 && GPIOG_BASE == 0x40010800 + 6 * 0x400);
static_assert(I2C1_BASE == 0x40005400 && DMA1_Channel1_BASE == 0x40020008);

#define I2C1 ((I2C_TypeDef*)I2C1_BASE)
#define I2C2 ((I2C_TypeDef*)I2C2_BASE)
#define AFIO ((AFIO_TypeDef*)AFIO_BASE)
#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef*)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef*)GPIOG_BASE)
#define DMA1 ((DMA_TypeDef*)DMA1_BASE)
#define DMA2 ((DMA_TypeDef*)DMA2_BASE)
#define DMA1_Channel1 ((DMA_Channel_TypeDef*)DMA1_Channel1_BASE)
#define DMA1_Channel2 ((DMA_Channel_TypeDef*)DMA1_Channel2_BASE)
#define DMA1_Channel3 ((DMA_Channel_TypeDef*)DMA1_Channel3_BASE)
#define DMA1_Channel4 ((DMA_Channel_TypeDef*)DMA1_Channel4_BASE)
#define DMA1_Channel5 ((DMA_Channel_TypeDef*)DMA1_Channel5_BASE)
#define DMA1_Channel6 ((DMA_Channel_TypeDef*)DMA1_Channel6_BASE)
#define DMA1_Channel7 ((DMA_Channel_TypeDef*)DMA1_Channel7_BASE)
#define DMA2_Channel1 ((DMA_Channel_TypeDef*)DMA2_Channel1_BASE)
#define DMA2_Channel2 ((DMA_Channel_TypeDef*)DMA2_Channel2_BASE)
#define DMA2_Channel3 ((DMA_Channel_TypeDef*)DMA2_Channel3_BASE)
#define DMA2_Channel4 ((DMA_Channel_TypeDef*)DMA2_Channel4_BASE)
#define DMA2_Channel5 ((DMA_Channel_TypeDef*)DMA2_Channel5_BASE)
#define RCC ((RCC_TypeDef*)RCC_BASE)
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)
#define FSMC_Bank1 ((FSMC_Bank1_TypeDef*)FSMC_Bank1_R_BASE)
#define FSMC_Bank1E ((FSMC_Bank1E_TypeDef*)FSMC_Bank1E_R_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
#define SCB ((SCB_Type*)SCB_BASE)

// ---- Serial ports, timers, converters and the system timer -------------------
//
// The vistaro and termaro images do not use these; programs of one's own on
// the board do (examples/firmware/). They are driven through their registers:
// the peripheral library has no operations for them.

// Universal synchronous/asynchronous receiver-transmitter: USART1 on APB2
// (PCLK2), USART2, USART3, UART4 and UART5 on APB1 (PCLK1). The baud rate is
// f_PCLK / USARTDIV with USARTDIV in BRR as 12.4 fixed point (115200 baud
// from 72 MHz: 39.0625, BRR 0x271).
typedef struct {
    __IO uint32_t SR;   // 0x00 status
    __IO uint32_t DR;   // 0x04 data (8 or 9 bits)
    __IO uint32_t BRR;  // 0x08 baud rate
    __IO uint32_t CR1;  // 0x0C control 1
    __IO uint32_t CR2;  // 0x10 control 2
    __IO uint32_t CR3;  // 0x14 control 3
    __IO uint32_t GTPR; // 0x18 guard time and prescaler (smartcard, IrDA)
} USART_TypeDef;

static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR2) == 0x10);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

// SR
constexpr uint32_t USART_SR_PE = 0x0001;   // parity error
constexpr uint32_t USART_SR_FE = 0x0002;   // framing error
constexpr uint32_t USART_SR_NE = 0x0004;   // noise
constexpr uint32_t USART_SR_ORE = 0x0008;  // overrun: a frame was lost
constexpr uint32_t USART_SR_IDLE = 0x0010; // line idle after a frame
constexpr uint32_t USART_SR_RXNE = 0x0020; // a received byte waits in DR
constexpr uint32_t USART_SR_TC = 0x0040;   // transmission complete
constexpr uint32_t USART_SR_TXE = 0x0080;  // DR can take the next byte
// CR1
constexpr uint32_t USART_CR1_SBK = 0x0001;    // send a break
constexpr uint32_t USART_CR1_RE = 0x0004;     // receiver enable
constexpr uint32_t USART_CR1_TE = 0x0008;     // transmitter enable
constexpr uint32_t USART_CR1_IDLEIE = 0x0010; // interrupt enables, one per flag
constexpr uint32_t USART_CR1_RXNEIE = 0x0020;
constexpr uint32_t USART_CR1_TCIE = 0x0040;
constexpr uint32_t USART_CR1_TXEIE = 0x0080;
constexpr uint32_t USART_CR1_PEIE = 0x0100;
constexpr uint32_t USART_CR1_PS = 0x0200;  // odd parity
constexpr uint32_t USART_CR1_PCE = 0x0400; // parity on (in the last data bit)
constexpr uint32_t USART_CR1_M = 0x1000;   // 9 data bits
constexpr uint32_t USART_CR1_UE = 0x2000;  // USART enable
// CR2
constexpr uint32_t USART_CR2_STOP = 0x3000; // stop bits: 00 one, 10 two
// CR3
constexpr uint32_t USART_CR3_DMAR = 0x0040; // DMA requests for reception
constexpr uint32_t USART_CR3_DMAT = 0x0080; // ... and transmission

// Timers: TIM1 and TIM8 (advanced, on APB2), TIM2..TIM5 (general purpose),
// TIM6 and TIM7 (basic), on APB1. One layout for all: the basic and general
// purpose timers lack some registers (RCR, BDTR; TIM6 and TIM7 the capture
// and compare units). A timer's clock is its bus clock, doubled when the
// bus prescaler is not 1: with the board's 72 MHz bring-up (APB1 = 36 MHz)
// every timer counts at 72 MHz before its own prescaler PSC.
typedef struct {
    __IO uint32_t CR1;   // 0x00 control 1
    __IO uint32_t CR2;   // 0x04 control 2
    __IO uint32_t SMCR;  // 0x08 slave mode control
    __IO uint32_t DIER;  // 0x0C DMA and interrupt enable
    __IO uint32_t SR;    // 0x10 status (write 0 to clear a flag)
    __IO uint32_t EGR;   // 0x14 event generation
    __IO uint32_t CCMR1; // 0x18 capture/compare mode, channels 1 and 2
    __IO uint32_t CCMR2; // 0x1C ... channels 3 and 4
    __IO uint32_t CCER;  // 0x20 capture/compare enable
    __IO uint32_t CNT;   // 0x24 counter
    __IO uint32_t PSC;   // 0x28 prescaler: counts at f / (PSC + 1)
    __IO uint32_t ARR;   // 0x2C auto-reload: ARR + 1 counts per period
    __IO uint32_t RCR;   // 0x30 repetition counter (TIM1, TIM8)
    __IO uint32_t CCR1;  // 0x34 capture/compare 1..4
    __IO uint32_t CCR2;  // 0x38
    __IO uint32_t CCR3;  // 0x3C
    __IO uint32_t CCR4;  // 0x40
    __IO uint32_t BDTR;  // 0x44 break and dead time (TIM1, TIM8)
    __IO uint32_t DCR;   // 0x48 DMA control
    __IO uint32_t DMAR;  // 0x4C DMA burst address
} TIM_TypeDef;

static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, BDTR) == 0x44);
static_assert(offsetof(TIM_TypeDef, DMAR) == 0x4C);

constexpr uint32_t TIM_CR1_CEN = 0x0001;  // counter enable
constexpr uint32_t TIM_CR1_UDIS = 0x0002; // no update events
constexpr uint32_t TIM_CR1_URS = 0x0004;  // only overflow/underflow raises UIF
constexpr uint32_t TIM_CR1_OPM = 0x0008;  // one pulse: stop at the next update
constexpr uint32_t TIM_CR1_DIR = 0x0010;  // count down
constexpr uint32_t TIM_CR1_ARPE = 0x0080; // ARR buffered until the next update
constexpr uint32_t TIM_DIER_UIE = 0x0001; // update interrupt enable
constexpr uint32_t TIM_SR_UIF = 0x0001;   // update (overflow) happened
constexpr uint32_t TIM_EGR_UG = 0x0001;   // update now: reload PSC and ARR

// Analog-to-digital converters ADC1..ADC3: 12 bits, clocked from PCLK2
// through the ADC prescaler (RCC_CFGR ADCPRE), at most 14 MHz. A conversion
// takes the channel's sample time plus 12.5 ADC clock cycles.
typedef struct {
    __IO uint32_t SR;      // 0x00 status (write 0 to clear a flag)
    __IO uint32_t CR1;     // 0x04 control 1 (scan, watchdog, interrupts)
    __IO uint32_t CR2;     // 0x08 control 2 (power, triggers, calibration)
    __IO uint32_t SMPR1;   // 0x0C sample times of channels 10..17, 3 bits each
    __IO uint32_t SMPR2;   // 0x10 ... of channels 0..9
    __IO uint32_t JOFR[4]; // 0x14 injected channel offsets
    __IO uint32_t HTR;     // 0x24 watchdog high threshold
    __IO uint32_t LTR;     // 0x28 watchdog low threshold
    __IO uint32_t SQR1;    // 0x2C regular sequence: length L (23:20), SQ13..16
    __IO uint32_t SQR2;    // 0x30 SQ7..12
    __IO uint32_t SQR3;    // 0x34 SQ1..6, 5 bits each from bit 0
    __IO uint32_t JSQR;    // 0x38 injected sequence
    __IO uint32_t JDR[4];  // 0x3C injected results
    __IO uint32_t DR;      // 0x4C regular result
} ADC_TypeDef;

static_assert(offsetof(ADC_TypeDef, SMPR1) == 0x0C);
static_assert(offsetof(ADC_TypeDef, JOFR) == 0x14);
static_assert(offsetof(ADC_TypeDef, HTR) == 0x24);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C);
static_assert(offsetof(ADC_TypeDef, SQR3) == 0x34);
static_assert(offsetof(ADC_TypeDef, JSQR) == 0x38);
static_assert(offsetof(ADC_TypeDef, JDR) == 0x3C);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);

constexpr uint32_t ADC_SR_EOC = 0x0002;         // regular conversion done
constexpr uint32_t ADC_CR2_ADON = 0x00000001;   // power on; again: start a conversion
constexpr uint32_t ADC_CR2_CONT = 0x00000002;   // continuous conversion
constexpr uint32_t ADC_CR2_CAL = 0x00000004;    // calibrate (clears when done)
constexpr uint32_t ADC_CR2_RSTCAL = 0x00000008; // reset the calibration (clears when done)
constexpr uint32_t ADC_CR2_DMA = 0x00000100;    // DMA request per regular result
constexpr uint32_t ADC_CR2_ALIGN = 0x00000800;  // results left-aligned
constexpr uint32_t ADC_CR2_EXTSEL = 0x000E0000; // regular trigger; 111: SWSTART
constexpr uint32_t ADC_CR2_EXTTRIG = 0x00100000;
constexpr uint32_t ADC_CR2_SWSTART = 0x00400000;
constexpr uint32_t ADC_CR2_TSVREFE = 0x00800000; // temperature sensor and VREFINT on
// Sample-time codes (SMPRx fields): 0 is 1.5 cycles ... 7 is 239.5 cycles.
constexpr uint32_t ADC_SampleTime_239Cycles5 = 7;
// RCC_CFGR ADCPRE: ADC clock = PCLK2 / 6 (12 MHz from 72 MHz).
constexpr uint32_t RCC_CFGR_ADCPRE_DIV6 = 0x00008000;

// The Cortex-M3's system timer (SysTick): a 24-bit down-counter on the
// processor clock that reloads from LOAD and raises the SysTick exception
// each time it passes from 1 to 0.
typedef struct {
    __IO uint32_t CTRL; // 0x00 control and status
    __IO uint32_t LOAD; // 0x04 reload value (24 bits)
    __IO uint32_t VAL;  // 0x08 current value (any write clears it)
    __I uint32_t CALIB; // 0x0C calibration
} SysTick_Type;

static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

constexpr uint32_t SysTick_CTRL_ENABLE = 0x00000001;
constexpr uint32_t SysTick_CTRL_TICKINT = 0x00000002;   // exception on every wrap
constexpr uint32_t SysTick_CTRL_CLKSOURCE = 0x00000004; // processor clock (else HCLK / 8)
constexpr uint32_t SysTick_CTRL_COUNTFLAG = 0x00010000; // wrapped since the last read
constexpr uint32_t SysTick_LOAD_MAX = 0x00FFFFFF;

constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800;
constexpr uint32_t USART2_BASE = APB1PERIPH_BASE + 0x4400;
constexpr uint32_t USART3_BASE = APB1PERIPH_BASE + 0x4800;
constexpr uint32_t UART4_BASE = APB1PERIPH_BASE + 0x4C00;
constexpr uint32_t UART5_BASE = APB1PERIPH_BASE + 0x5000;
constexpr uint32_t TIM2_BASE = APB1PERIPH_BASE + 0x0000;
constexpr uint32_t TIM3_BASE = APB1PERIPH_BASE + 0x0400;
constexpr uint32_t TIM4_BASE = APB1PERIPH_BASE + 0x0800;
constexpr uint32_t TIM5_BASE = APB1PERIPH_BASE + 0x0C00;
constexpr uint32_t TIM6_BASE = APB1PERIPH_BASE + 0x1000;
constexpr uint32_t TIM7_BASE = APB1PERIPH_BASE + 0x1400;
constexpr uint32_t TIM1_BASE = APB2PERIPH_BASE + 0x2C00;
constexpr uint32_t TIM8_BASE = APB2PERIPH_BASE + 0x3400;
constexpr uint32_t ADC1_BASE = APB2PERIPH_BASE + 0x2400;
constexpr uint32_t ADC2_BASE = APB2PERIPH_BASE + 0x2800;
constexpr uint32_t ADC3_BASE = APB2PERIPH_BASE + 0x3C00;
constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010;

static_assert(USART1_BASE == 0x40013800 && UART5_BASE == 0x40005000);
static_assert(TIM1_BASE == 0x40012C00 && TIM8_BASE == 0x40013400 && TIM7_BASE == 0x40001400);
static_assert(ADC1_BASE == 0x40012400 && ADC3_BASE == 0x40013C00);

#define USART1 ((USART_TypeDef*)USART1_BASE)
#define USART2 ((USART_TypeDef*)USART2_BASE)
#define USART3 ((USART_TypeDef*)USART3_BASE)
#define UART4 ((USART_TypeDef*)UART4_BASE)
#define UART5 ((USART_TypeDef*)UART5_BASE)
#define TIM1 ((TIM_TypeDef*)TIM1_BASE)
#define TIM2 ((TIM_TypeDef*)TIM2_BASE)
#define TIM3 ((TIM_TypeDef*)TIM3_BASE)
#define TIM4 ((TIM_TypeDef*)TIM4_BASE)
#define TIM5 ((TIM_TypeDef*)TIM5_BASE)
#define TIM6 ((TIM_TypeDef*)TIM6_BASE)
#define TIM7 ((TIM_TypeDef*)TIM7_BASE)
#define TIM8 ((TIM_TypeDef*)TIM8_BASE)
#define ADC1 ((ADC_TypeDef*)ADC1_BASE)
#define ADC2 ((ADC_TypeDef*)ADC2_BASE)
#define ADC3 ((ADC_TypeDef*)ADC3_BASE)
#define SysTick ((SysTick_Type*)SysTick_BASE)

// Lets interrupt IRQn through the NVIC to its handler.
static inline void NVIC_EnableIRQ(IRQn_Type IRQn) {
    const uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ISER[n >> 5] = 1u << (n & 31);
}

// Starts SysTick on the processor clock with an exception every `ticks`
// cycles (SystemFrequency / 1000 for a millisecond), at the lowest priority
// so that it never delays a peripheral's interrupt. 1 if `ticks` does not fit
// the 24-bit reload register (nothing is changed then), else 0.
static inline uint32_t SysTick_Config(uint32_t ticks) {
    if (ticks == 0 || ticks - 1 > SysTick_LOAD_MAX) {
        return 1;
    }
    SysTick->LOAD = ticks - 1;
    SCB->SHP[SysTick_IRQn + 12] = 0xF0; // the chip implements priority bits 7..4
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
    return 0;
}

// Sleeps until an interrupt (or any exception) is pending.
static inline void __WFI(void) {
    __asm__ volatile("wfi");
}

// ---- Peripheral library -----------------------------------------------------

#ifdef USE_STDPERIPH_DRIVER
#include "periph/dma.h"
#include "periph/flash.h"
#include "periph/fsmc.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/rcc.h"
#endif
