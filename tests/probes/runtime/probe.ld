/*
 * Memory layout for the probe programs: the same chip as the images (512 KB
 * of flash at 0x08000000, 64 KB of SRAM at 0x20000000), with a larger main
 * stack (4 KB) at the top of what the program uses, so that probes can nest
 * handlers and carve process stacks out of .bss.
 */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(Reset_Handler)

STACK_SIZE = 0x1000;

SECTIONS
{
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH
    ASSERT(SIZEOF(.isr_vector) == 0x130, "the vector table must be 76 words")

    .text :
    {
        . = ALIGN(4);
        *(.text .text.*)
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        *(.ramfunc .ramfunc.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        KEEP(*(.bss.probe))
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    /* The C library's allocator (printf's buffers) grows from here. */
    .heap (NOLOAD) :
    {
        . = ALIGN(8);
        end = .;
        . = . + 0x1000;
        __heap_limit = .;
    } > RAM

    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        Stack_Mem = .;
        . = . + STACK_SIZE;
        __initial_sp = .;
    } > RAM

    ASSERT(__initial_sp <= ORIGIN(RAM) + LENGTH(RAM), "RAM overflowed")
}
