// Board bring-up: the 72 MHz clock tree, the LED port and the applications'
// busy-wait.
//
// A program's main starts with RCC_Config(), GPIO_Config(), all LEDs dark
// (GPIO_ResetBits(GPIOF, LED_PINS)) and, if it uses the panel, the LCD
// initialisation, as vistaro's and termaro's do.
#pragma once

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

// The four user LEDs, PF6..PF9, lit while driven high.
#define LED_PINS (GPIO_Pin_6 | GPIO_Pin_7 | GPIO_Pin_8 | GPIO_Pin_9)

// Polls allowed for the PLL to lock, and again for the switch of the system
// clock to the PLL. The PLL locks within 200 us (datasheet maximum), i.e.
// 1600 cycles at the 8 MHz the processor runs on while it waits; one poll
// costs more than 5 cycles, so 0x5000 polls is over 60 times the lock time.
#define RCC_PLL_TIMEOUT 0x5000u

// Result of the crystal start-up wait in the last RCC_Config.
extern ErrorStatus HSEStartUpStatus;

// Clock tree from the 8 MHz crystal: PLL x9 = 72 MHz system clock, AHB and
// APB2 at 72 MHz, APB1 at 36 MHz, flash with two wait states and prefetch.
// Then turns on the LED port's clock (and, in stm3210e::board_tsensor,
// termaro's bring-up, GPIOB's for the sensor bus). Returns 0 when the tree is
// set, 1 when the crystal did not start or the PLL did not lock or take over;
// then the system runs on the 8 MHz internal oscillator. The port clocks are
// on in every case.
int RCC_Config(void);

// PF6..PF9 as push-pull outputs at 2 MHz. Needs GPIOF's clock (RCC_Config).
void GPIO_Config(void);

// Busy-waits for counter passes of a five-instruction loop that includes two
// no-operations; Delay(0) returns at once.
void Delay(unsigned int counter);

#ifdef __cplusplus
}
#endif
