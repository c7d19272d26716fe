/*
 * A small preemptive scheduler in the way RTOS ports for the Cortex-M3 are
 * written: the first task is started from an SVC handler that loads the
 * process stack and returns to thread mode with EXC_RETURN 0xFFFFFFFD;
 * SysTick pends PendSV every millisecond, and the PendSV handler saves
 * r4-r11 on the running task's process stack, switches PSP to the next
 * task and restores its registers. Three tasks count and note the order in
 * which they run; each checks its own registers survive the switches.
 */
#include "probe.h"

#define TASKS 3
#define STACK_WORDS 128

static uint32_t stacks[TASKS][STACK_WORDS] __attribute__((aligned(8)));
uint32_t* task_sp[TASKS];
uint32_t current_task;
volatile uint32_t ticks;
volatile uint32_t runs[TASKS];
volatile uint32_t register_errors;

void SysTick_Handler(void) {
    ticks = ticks + 1;
    SCB_ICSR = 1u << 28; /* PENDSVSET */
}

/* Picks the next task; called by PendSV with the saved stack pointer. */
uint32_t* switch_task(uint32_t* sp) {
    task_sp[current_task] = sp;
    current_task = (current_task + 1) % TASKS;
    return task_sp[current_task];
}

__attribute__((naked)) void PendSV_Handler(void) {
    __asm volatile("mrs r0, psp\n"
                   "stmdb r0!, {r4-r11}\n"
                   "push {lr}\n"
                   "bl switch_task\n"
                   "pop {lr}\n"
                   "ldmia r0!, {r4-r11}\n"
                   "msr psp, r0\n"
                   "bx lr\n");
}

__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile("ldr r1, =task_sp\n"
                   "ldr r0, [r1]\n"
                   "ldmia r0!, {r4-r11}\n"
                   "msr psp, r0\n"
                   "mov lr, #0xFFFFFFFD\n"
                   "bx lr\n"
                   ".ltorg\n");
}

static void task(uint32_t id) {
    /* A value in a callee-saved register that must survive preemption. */
    register uint32_t mine __asm("r8") = 0x1000 * (id + 1);
    uint32_t last = ticks;
    for (;;) {
        __asm volatile("" : "+r"(mine));
        if (mine != 0x1000 * (id + 1))
            register_errors = register_errors + 1;
        runs[id] = runs[id] + 1;
        const uint32_t t = ticks;
        if (t != last) {
            last = t;
            if (probe_count < 12)
                probe_note(id);
            /* thread mode, on the process stack */
            uint32_t control;
            __asm volatile("mrs %0, control" : "=r"(control));
            if ((control & 2) == 0)
                register_errors = register_errors + 0x100;
        }
        if (t >= 20) {
            probe_done = 1;
        }
    }
}

static void task0(void) {
    task(0);
}
static void task1(void) {
    task(1);
}
static void task2(void) {
    task(2);
}

int main(void) {
    void (*entries[TASKS])(void) = {task0, task1, task2};
    for (int i = 0; i < TASKS; ++i) {
        uint32_t* sp = &stacks[i][STACK_WORDS];
        *--sp = 0x01000000;           /* xPSR: Thumb */
        *--sp = (uint32_t)entries[i]; /* PC */
        *--sp = 0xFFFFFFFF;           /* LR: tasks never return */
        for (int r = 0; r < 5; ++r)   /* r12, r3, r2, r1, r0 */
            *--sp = 0;
        for (int r = 0; r < 8; ++r) /* r11..r4 */
            *--sp = 0;
        task_sp[i] = sp;
    }
    SCB_SHPR3 = (0xF0u << 16) | (0xF0u << 24); /* PendSV and SysTick lowest */
    SYST_RVR = 8000 - 1;                       /* 1 ms at the 8 MHz HSI */
    SYST_CVR = 0;
    SYST_CSR = 7;
    __asm volatile("svc 0");
    for (;;) {
    }
}
