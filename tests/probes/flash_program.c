/*
 * The program's own flash as a store, the way EEPROM emulation and boot
 * loaders use it: unlock the flash interface, erase the last 2 KB page,
 * program half-words (PGERR over one that is not erased, 0x0000 allowed
 * anyway), a word store refused with a bus fault, the end-of-operation
 * interrupt, and code programmed into the page, run, erased, programmed
 * again and run again. What was programmed survives a software reset.
 *
 * The first boot's observations are kept in RAM above the stack, which
 * neither the start-up nor the stack touches and a system reset keeps.
 */
#include "probe.h"

#define FLASH_KEYR REG32(0x40022004)
#define FLASH_SR REG32(0x4002200C)
#define FLASH_CR REG32(0x40022010)
#define FLASH_AR REG32(0x40022014)

#define BSY (1u << 0)
#define PGERR (1u << 2)
#define EOP (1u << 5)
#define PG (1u << 0)
#define PER (1u << 1)
#define STRT (1u << 6)
#define LOCK (1u << 7)
#define EOPIE (1u << 12)
#define FLASH_IRQ 4
#define SHCSR_BUSFAULTENA (1u << 17)

#define PAGE 0x0807F800u /* the last page of the 512 KB */
#define AT16(offset) REG16(PAGE + (offset))

#define BOOTED REG32(0x2000FF00)
#define KEPT_COUNT REG32(0x2000FF04)
#define KEPT ((volatile uint32_t*)0x2000FF08)
#define MAGIC 0xF1A5B007u

static volatile uint32_t eop_interrupts;
static volatile uint32_t bus_faults;

static void keep(uint32_t value) {
    KEPT[KEPT_COUNT] = value;
    KEPT_COUNT = KEPT_COUNT + 1;
}

void FLASH_IRQHandler(void) {
    if (FLASH_SR & EOP) {
        FLASH_SR = EOP; /* rc_w1 */
        eop_interrupts = eop_interrupts + 1;
    }
}

void BusFault_Handler(void) {
    bus_faults = SCB_CFSR;
    SCB_CFSR = SCB_CFSR; /* write ones to clear */
}

/* The host test reads the virtual time at these two. */
__attribute__((noinline)) void erase_started(void) {
    __asm volatile("" ::: "memory");
}
__attribute__((noinline)) void erase_done(void) {
    __asm volatile("" ::: "memory");
}

static void wait_idle(void) {
    while (FLASH_SR & BSY) {
    }
}

static void erase_page(uint32_t address) {
    FLASH_CR = PER;
    FLASH_AR = address;
    FLASH_CR = PER | STRT;
    erase_started();
    wait_idle();
    erase_done();
    FLASH_CR = 0;
}

static void program(uint32_t offset, uint16_t value) {
    FLASH_CR = PG;
    AT16(offset) = value;
    wait_idle();
    FLASH_CR = 0;
}

typedef uint32_t (*function)(void);

/* A conditional half-word store into the flash inside an IT block, the way
 * a compiler writes "if (ok) { *p = v; a++; } else b++;". Returns
 * a * 256 + b * 16 + c. */
static uint32_t program_in_it_block(volatile uint16_t* at, uint16_t value) {
    uint32_t a = 0, b = 0, c = 0;
    __asm volatile("cmp %[one], #1\n"
                   "itte eq\n"
                   "strheq %[v], [%[at]]\n"
                   "addeq %[a], %[a], #1\n"
                   "addne %[b], %[b], #1\n"
                   "add %[c], %[c], #1\n"
                   : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c)
                   : [one] "r"(1u), [v] "r"(value), [at] "r"(at)
                   : "cc", "memory");
    return a * 256 + b * 16 + c;
}

static void first_boot(void) {
    KEPT_COUNT = 0;
    keep(FLASH_CR & LOCK);
    FLASH_KEYR = 0x45670123;
    FLASH_KEYR = 0xCDEF89AB;
    keep(FLASH_CR);

    erase_page(PAGE + 0x123); /* any address in the page */
    keep(FLASH_SR);
    FLASH_SR = EOP;
    keep(REG32(PAGE));

    program(0, 0x1234);
    program(2, 0xABCD);
    keep(REG32(PAGE));
    program(0, 0x5555); /* not erased: PGERR, not programmed */
    keep(FLASH_SR & PGERR);
    keep(AT16(0));
    FLASH_SR = PGERR | EOP;
    program(0, 0x0000); /* always allowed */
    keep(AT16(0));

    /* A word store with PG set: the flash takes half-words only. */
    SCB_SHCSR |= SHCSR_BUSFAULTENA;
    FLASH_CR = PG;
    REG32(PAGE + 0x20) = 0x11223344;
    __asm volatile("dsb");
    __asm volatile("isb");
    FLASH_CR = 0;
    keep(bus_faults);
    keep(REG32(PAGE + 0x20));

    /* End of operation as an interrupt. */
    NVIC_ISER(0) = 1u << FLASH_IRQ;
    FLASH_SR = EOP;
    FLASH_CR = PG | EOPIE;
    AT16(4) = 0x0F0F;
    while (eop_interrupts == 0) {
    }
    FLASH_CR = 0;
    keep(eop_interrupts);

    /* Code in the page: movs r0, #42; bx lr. */
    program(8, 0x202A);
    program(10, 0x4770);
    const function f = (function)(PAGE + 8 + 1);
    keep(f());
    /* Erased and programmed again: movs r0, #7; bx lr. */
    erase_page(PAGE);
    program(8, 0x2007);
    program(10, 0x4770);
    keep(f());

    program(16, 0xC0DE);
    FLASH_CR = PG;
    (void)program_in_it_block(&AT16(24), 0x1357); /* reported by the simulator */
    while (FLASH_SR & BSY) {
    }
    FLASH_CR = LOCK;
    BOOTED = MAGIC;
    SCB_AIRCR = 0x05FA0004u;
    for (;;) {
    }
}

int main(void) {
    if (BOOTED != MAGIC)
        first_boot();
    BOOTED = 0;
    for (uint32_t i = 0; i < KEPT_COUNT; ++i)
        probe_note(KEPT[i]);
    probe_note(AT16(16));
    probe_note(FLASH_CR);
    probe_finish();
}
