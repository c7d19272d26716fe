/*
 * A bare image for the speed comparison: code in flash at 0x08000000, a small
 * stack at the top of the first 8 KB of SRAM at 0x20000000 (the smallest RAM
 * of the parts it runs on: the STM32F100 of QEMU's stm32vldiscovery machine
 * and the STM32F103ZE of boardsim). No data, no bss: nothing to copy at reset.
 */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(Reset_Handler)

SECTIONS
{
    .vectors ORIGIN(FLASH) : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) } > FLASH
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
