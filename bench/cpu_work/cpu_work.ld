/*
 * The CPU benchmark image: code in flash at 0x08000000, its working data and
 * stack in the first 8 KB of SRAM at 0x20000000 (the smallest RAM of the
 * parts it runs on: the STM32F100 of QEMU's stm32vldiscovery machine and the
 * STM32F103ZE of boardsim). Only zero-initialised data: Reset_Handler clears
 * it, nothing is copied from flash.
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
    .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.* COMMON) __bss_end = .; } > RAM
    /DISCARD/ : { *(.data .data.*) *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
