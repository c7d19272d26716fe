/*
 * Memory layout of the STM32F103ZE (high density): 512 KB of flash at
 * 0x08000000, where the processor also finds its vector table after reset
 * (BOOT0 low aliases flash to address 0), and 64 KB of SRAM at 0x20000000.
 *
 * Flash: vector table, code, constants, unwind index, initial values of .data.
 * RAM, from the bottom: .data, .bss, the heap reservation Heap_Mem (512 bytes,
 * never allocated from) and the stack Stack_Mem (1 KB), which grows down from
 * __initial_sp at its top. The processor loads __initial_sp from word 0 of
 * the vector table.
 */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(Reset_Handler)

HEAP_SIZE  = 0x200;
STACK_SIZE = 0x400;

SECTIONS
{
    /* 16 core words and 60 peripheral interrupts: 76 words. */
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH
    ASSERT(SIZEOF(.isr_vector) == 0x130, "the vector table must be 76 words")
    ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start the flash")

    .text :
    {
        . = ALIGN(4);
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > FLASH

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /*
     * Nothing may need code to run before main: all state is constant-
     * initialised, and the start-up runs no constructor table. A unit that
     * brings a static constructor (or destructor) stops the link here.
     */
    .init_array :
    {
        KEEP(*(.preinit_array*))
        KEEP(*(.init_array*))
        KEEP(*(.fini_array*))
        KEEP(*(.ctors*))
        KEEP(*(.dtors*))
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static constructors or destructors are not allowed")

    /* Initialised data: runs in RAM, its initial image is stored in flash right
     * after the constants; Reset_Handler copies __data_load..+size to
     * __data_start..__data_end. */
    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    /* Zero-initialised data, cleared by Reset_Handler. */
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    /* Reserved only: nothing in the firmware allocates. `end` is where newlib
     * would start a heap if anything ever linked it. */
    .heap (NOLOAD) :
    {
        . = ALIGN(8);
        Heap_Mem = .;
        __heap_start = .;
        end = .;
        . = . + HEAP_SIZE;
        __heap_end = .;
    } > RAM

    /* 8-byte aligned top, as the procedure-call standard wants of the stack. */
    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        Stack_Mem = .;
        . = . + STACK_SIZE;
        __initial_sp = .;
    } > RAM

    ASSERT(__data_load + SIZEOF(.data) <= ORIGIN(FLASH) + LENGTH(FLASH), "flash overflowed")
    ASSERT(__initial_sp <= ORIGIN(RAM) + LENGTH(RAM), "RAM overflowed")

    /* Debug information and build attributes stay in the ELF only. */
    .ARM.attributes 0 : { *(.ARM.attributes) }
    .comment 0 : { *(.comment) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_macinfo 0 : { *(.debug_macinfo) }
    .debug_pubnames 0 : { *(.debug_pubnames) }
    .debug_pubtypes 0 : { *(.debug_pubtypes) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_line_str 0 : { *(.debug_line_str) }
}
