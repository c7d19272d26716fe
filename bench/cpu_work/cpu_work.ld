/*
 * The plain-CPU benchmark image: code and constants in flash at 0x08000000,
 * data, bss and a 1 KB stack in the first 8 KB of SRAM at 0x20000000. Those
 * are the smallest of the parts it runs on: the STM32F100RB of QEMU's
 * stm32vldiscovery machine (128 KB flash, 8 KB SRAM) and boardsim's
 * STM32F103ZE. The link fails if the RAM areas and the stack do not fit.
 */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

STACK_SIZE = 1024;

ENTRY(Reset_Handler)

SECTIONS
{
    .vectors ORIGIN(FLASH) : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .data : ALIGN(4) {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM
    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
    ASSERT(__bss_end + STACK_SIZE <= __stack_top, "cpu_work: RAM areas and stack exceed 8 KB")
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
