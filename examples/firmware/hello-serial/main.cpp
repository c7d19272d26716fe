// hello-serial: printf on the board's serial port.
//
// USART1 is the RS-232 connector CN12 on the STM3210E-EVAL (TX on PA9, RX on
// PA10). This program sets it to 115200 baud, 8 data bits, no parity, one
// stop bit, hands printf a _write that sends on it, greets, reports the clock
// tree, and from then on echoes every byte it receives.
//
// printf comes from newlib-nano. The C library needs a few system calls of
// its program: _write (where stdout goes) is the one that matters; the others
// answer as a console with nothing behind it would. The firmware has no heap,
// but newlib allocates its table of streams (four FILE records, 436 bytes)
// once, when stdio is first used. So _sbrk hands out the linker script's
// fixed 512-byte reservation (Heap_Mem, __heap_start to __heap_end) and
// nothing beyond it: the heap can never grow into the stack, and a program
// that asks for more gets NULL from malloc. stdout gets a static buffer of
// its own (setvbuf) instead of the 1 KB one newlib would try to allocate.
#include "board.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

constexpr uint32_t kBaudDivider = 0x271; // 72 MHz / (16 * 39.0625) = 115200 baud

char StdoutBuffer[128]; // stdout is line-buffered: flushed at every '\n'

void USART1_Config(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_USART1, ENABLE);

    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_9; // TX: driven by the USART
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &GPIO_InitStructure);
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_10; // RX: an input the USART reads
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    USART1->BRR = kBaudDivider;
    USART1->CR2 = 0;                                          // one stop bit
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE; // 8 bits, no parity
}

void USART1_SendChar(char c) {
    while ((USART1->SR & USART_SR_TXE) == 0) {
    }
    USART1->DR = static_cast<uint8_t>(c);
}

} // namespace

extern "C" {

// stdout and stderr: every byte to USART1, a line feed as CR LF for the
// terminal.
int _write(int file, const char* data, int length) {
    (void)file;
    for (int i = 0; i < length; i++) {
        if (data[i] == '\n') {
            USART1_SendChar('\r');
        }
        USART1_SendChar(data[i]);
    }
    return length;
}

// The heap: the linker script's fixed reservation, never more.
extern char __heap_start, __heap_end;
void* _sbrk(ptrdiff_t increment) {
    static char* heap_top = &__heap_start;
    if (increment > &__heap_end - heap_top || increment < &__heap_start - heap_top) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    char* const previous = heap_top;
    heap_top += increment;
    return previous;
}

// No files: stdin reads nothing, nothing can be closed or positioned, and
// every descriptor is a character device (a terminal).
int _read(int, char*, int) {
    return 0;
}
int _close(int) {
    return -1;
}
int _lseek(int, int, int) {
    return -1;
}
int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}
int _isatty(int) {
    return 1;
}

int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    USART1_Config();
    setvbuf(stdout, StdoutBuffer, _IOLBF, sizeof StdoutBuffer);

    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    printf("Hello from the STM3210E-EVAL!\n");
    printf("SYSCLK %lu Hz, PCLK1 %lu Hz, PCLK2 %lu Hz\n", clocks.SYSCLK_Frequency,
           clocks.PCLK1_Frequency, clocks.PCLK2_Frequency);
    printf("Type something: it comes back.\n");

    // LD1 shows the program got this far.
    GPIO_SetBits(GPIOF, GPIO_Pin_6);
    for (;;) {
        if (USART1->SR & USART_SR_RXNE) {
            USART1_SendChar(static_cast<char>(USART1->DR));
        }
    }
}

} // extern "C"
