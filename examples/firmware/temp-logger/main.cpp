// temp-logger: the board's temperature, logged on USART1 once a second.
//
// SysTick interrupts every millisecond and counts the time since start-up;
// the main loop sleeps until the next whole second, reads the STLM75 sensor
// with the tsensor library (I2C1 with DMA) and sends one line at 115200 baud,
// 8N1:
//
//   12 s: +25.5 C
//
// or "12 s: no reading" when the sensor does not answer. The sensor gives the
// temperature in steps of 0.5 degrees, so one decimal says it all.
//
// No printf: the lines are put together by hand, which needs no C library
// stdio, no system calls and no heap.
//
// PB7 is both the sensor's SDA and the FSMC's NADV. This program does not
// use the panel, so the FSMC clock stays off; a program that does must turn
// it off around every sensor transfer, as termaro does.
#include "board.h"
#include "stm3210e_eval_i2c_tsensor.h"
#include "stm32f10x_it.h"

extern "C" {

volatile uint32_t Milliseconds = 0; // since SysTick started

void SysTick_Handler(void) {
    Milliseconds = Milliseconds + 1;
}

} // extern "C"

namespace {

constexpr uint32_t kBaudDivider = 0x271; // 72 MHz / (16 * 39.0625) = 115200 baud
constexpr uint32_t kLogPeriodMs = 1000;

void USART1_Config(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_USART1, ENABLE);
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_9; // TX
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &GPIO_InitStructure);
    USART1->BRR = kBaudDivider;
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE; // 8 data bits, no parity, 1 stop bit
}

void SendChar(char c) {
    while ((USART1->SR & USART_SR_TXE) == 0) {
    }
    USART1->DR = static_cast<uint8_t>(c);
}

void SendString(const char* s) {
    while (*s != '\0') {
        SendChar(*s++);
    }
}

void SendNumber(uint32_t n) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) {
        SendChar(digits[--count]);
    }
}

// One reading: the probe, then the read; each needs the bus set up afresh.
uint16_t ReadSensor(void) {
    LM75_Init();
    if (LM75_GetStatus() != SUCCESS) {
        return LM75_READ_FAILED;
    }
    LM75_Init();
    return LM75_ReadTemp();
}

void LogReading(uint32_t seconds, uint16_t reading) {
    SendNumber(seconds);
    SendString(" s: ");
    if (reading == LM75_READ_FAILED) {
        SendString("no reading\r\n");
        return;
    }
    // A 9-bit two's-complement count of half degrees.
    const int halves = (reading & 0x100) ? static_cast<int>(reading) - 0x200 : reading;
    const uint32_t magnitude = static_cast<uint32_t>(halves < 0 ? -halves : halves);
    SendChar(halves < 0 ? '-' : '+');
    SendNumber(magnitude / 2);
    SendString(magnitude % 2 ? ".5 C\r\n" : ".0 C\r\n");
}

} // namespace

extern "C" int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    USART1_Config();
    SendString("temp-logger: one reading a second\r\n");

    // A millisecond tick from whatever clock the bring-up achieved.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    SysTick_Config(clocks.HCLK_Frequency / 1000);

    uint32_t next = kLogPeriodMs;
    for (;;) {
        // Sleep through the ticks; the difference keeps working when the
        // counter wraps (after 49 days).
        while (static_cast<int32_t>(Milliseconds - next) < 0) {
            __WFI();
        }
        GPIO_SetBits(GPIOF, GPIO_Pin_6); // LD1 lit while the sensor is read
        const uint16_t reading = ReadSensor();
        GPIO_ResetBits(GPIOF, GPIO_Pin_6);
        LogReading(next / 1000, reading);
        next += kLogPeriodMs;
    }
}
