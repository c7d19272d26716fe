// Plain CPU work of CoreMark's kind, for comparing CPU engines on the same
// image: a linked list (built, searched, reversed and sorted by merging), a
// matrix (multiplied, scaled, summed), a state machine that scans a text of
// numbers, and CRCs of every result, over about 3 KB of RAM. ITERATIONS
// rounds, then the final CRC is printed through semihosting (SYS_WRITE0) and
// the run ends with SYS_EXIT, so that QEMU (-semihosting) and boardsim
// (--semihosting) run exactly the same instructions to the same end.
//
// No clock set-up: the core runs on the 8 MHz internal oscillator with zero
// flash wait states, as out of reset.
#include <stdint.h>

#ifndef ITERATIONS
#error "build with -DITERATIONS=<rounds>"
#endif

// The linker script supplies these symbols, and just their addresses mean anything; reading one as
// a variable would yield whatever lies there.
extern uint32_t __bss_start, __bss_end, __stack_top;

void Reset_Handler(void);
void Default_Handler(void);

// The core loads word 0 into the stack pointer before it jumps to word 1, so Reset_Handler can be
// plain C. Since no code refers to the table, the used attribute keeps the compiler from dropping
// it.
__attribute__((section(".vectors"), used)) static const void* const vectors[16] = {
    &__stack_top,    (void*)Reset_Handler,   (void*)Default_Handler, (void*)Default_Handler,
    (void*)Default_Handler, (void*)Default_Handler, (void*)Default_Handler, 0,
    0,               0,                      0,                      (void*)Default_Handler,
    (void*)Default_Handler, 0,               (void*)Default_Handler, (void*)Default_Handler};

void Default_Handler(void) {
    for (;;) {
    }
}

// Both values are pinned to r0 and r1, where the debugger looks for them, and r0 is read and
// written because the answer replaces the operation. The memory clobber makes the compiler finish
// its stores to the text before the breakpoint.
static uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// Takes the low bytes of value, least significant first, through the reflected polynomial 0xA001.
// Passing the previous result as crc chains the calls, so their order affects the outcome.
static uint16_t crc16(uint16_t crc, uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) {
        crc ^= (uint8_t)(value >> (8 * b));
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// --- Linked list --------------------------------------------------------------
#define NODES 96
struct node {
    struct node* next;
    int16_t key;
    int16_t value;
};
static struct node pool[NODES];

// Prepending leaves pool[95] at the head and pool[0] at the tail. Rebuilding relinks the whole
// pool, so a list from an earlier call is no longer valid.
static struct node* list_build(uint32_t seed) {
    struct node* head = 0;
    for (int i = 0; i < NODES; ++i) {
        seed = seed * 1103515245u + 12345u;
        pool[i].key = (int16_t)((seed >> 16) & 0x3FF);
        pool[i].value = (int16_t)i;
        pool[i].next = head;
        head = &pool[i];
    }
    return head;
}

static struct node* list_reverse(struct node* head) {
    struct node* prev = 0;
    while (head) {
        struct node* next = head->next;
        head->next = prev;
        prev = head;
        head = next;
    }
    return prev;
}

static struct node* list_find(struct node* head, int16_t key) {
    while (head && head->key != key)
        head = head->next;
    return head;
}

// Merge sort by key, bottom-up, without recursion (CoreMark's shape).
static struct node* list_sort(struct node* list) {
    // Run length k doubles until a pass needs a single merge: 96 nodes take 48, 24, 12, 6, 3, 2
    // and 1 merges, ending at k = 64. The list must not be empty, because tail is dereferenced
    // after each pass.
    for (int k = 1;; k *= 2) {
        struct node *p = list, *tail = 0;
        list = 0;
        int merges = 0;
        while (p) {
            ++merges;
            struct node* q = p;
            int psize = 0;
            for (int i = 0; i < k && q; ++i, q = q->next)
                ++psize;
            // This is an upper bound, unlike psize, which is an exact count: the last run may be
            // shorter, so the merge also tests q for null.
            int qsize = k;
            while (psize > 0 || (qsize > 0 && q)) {
                struct node* e;
                if (psize == 0) {
                    e = q, q = q->next, --qsize;
                } else if (qsize == 0 || !q || p->key <= q->key) {
                    e = p, p = p->next, --psize;
                } else {
                    e = q, q = q->next, --qsize;
                }
                if (tail)
                    tail->next = e;
                else
                    list = e;
                tail = e;
            }
            p = q;
        }
        tail->next = 0;
        if (merges <= 1)
            return list;
    }
}

static uint16_t bench_list(uint32_t seed, uint16_t crc) {
    struct node* head = list_build(seed);
    for (int i = 0; i < 8; ++i) {
        const struct node* f = list_find(head, (int16_t)((seed >> i) & 0x3FF));
        // Stored values are 0 to 95, so 0xFFFF for a miss can't be mistaken for a hit.
        crc = crc16(crc, f ? (uint32_t)f->value : 0xFFFFu, 2);
        // Eight reversals cancel out, so the sort starts from the order in which the list was
        // built.
        head = list_reverse(head);
    }
    head = list_sort(head);
    for (const struct node* n = head; n; n = n->next)
        crc = crc16(crc, (uint32_t)n->key, 1);
    return crc;
}

// --- Matrix -------------------------------------------------------------------
#define N 10
static int16_t ma[N][N], mb[N][N];
static int32_t mc[N][N];

static uint16_t bench_matrix(uint32_t seed, uint16_t crc) {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            seed = seed * 1664525u + 1013904223u;
            // ma takes the top 12 bits, 0 to 4095, and mb the 12 bits below them, shifted to -2048
            // to 2047. A sum of ten products thus stays within about 84 million and fits 32 bits.
            ma[i][j] = (int16_t)(seed >> 20);
            mb[i][j] = (int16_t)((seed >> 8) & 0xFFF) - 0x800;
        }
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            int32_t s = 0;
            for (int k = 0; k < N; ++k)
                s += (int32_t)ma[i][k] * mb[k][j];
            mc[i][j] = s;
        }
    int32_t sum = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            mc[i][j] = (mc[i][j] >> 3) + ma[i][j] * 7;
            // Negative elements add a third of their magnitude, so -10 adds 3 and the sum never
            // falls. At most about 10.5 million per element, 100 elements stay below the int32_t
            // limit.
            sum += mc[i][j] > 0 ? mc[i][j] : -mc[i][j] / 3;
        }
    return crc16(crc, (uint32_t)sum, 4);
}

// --- State machine ------------------------------------------------------------
enum state { START, INT, FLOAT, EXP, SCIENTIFIC, INVALID, STATES };
static char text[256];
static uint32_t counts[STATES];

// Takes one character at a time; INVALID holds until the caller restarts at a comma. For example,
// "1.5e-3" passes through INT, FLOAT, FLOAT, EXP, SCIENTIFIC and SCIENTIFIC.
static enum state next_state(enum state s, char c) {
    const int digit = c >= '0' && c <= '9';
    switch (s) {
    case START:
        return digit ? INT : (c == '+' || c == '-') ? INT : c == '.' ? FLOAT : INVALID;
    case INT:
        return digit ? INT : c == '.' ? FLOAT : (c == 'e' || c == 'E') ? EXP : INVALID;
    case FLOAT:
        return digit ? FLOAT : (c == 'e' || c == 'E') ? EXP : INVALID;
    case EXP:
        return (digit || c == '+' || c == '-') ? SCIENTIFIC : INVALID;
    case SCIENTIFIC:
        return digit ? SCIENTIFIC : INVALID;
    default:
        return INVALID;
    }
}

static uint16_t bench_state(uint32_t seed, uint16_t crc) {
    static const char alphabet[] = "0123456789+-.eE,";
    for (unsigned i = 0; i < sizeof text - 1; ++i) {
        seed = seed * 22695477u + 1u;
        // The mask matches the 16 characters of the alphabet, so its terminating zero is never
        // picked and the scan runs through all 255 characters.
        text[i] = alphabet[(seed >> 16) & 15];
    }
    text[sizeof text - 1] = 0;
    for (int i = 0; i < STATES; ++i)
        counts[i] = 0;
    enum state s = START;
    for (const char* p = text; *p; ++p) {
        if (*p == ',') {
            // A field is counted under the state it ended in when its comma arrives; two commas in
            // a row count as START.
            ++counts[s];
            s = START;
        } else {
            s = next_state(s, *p);
        }
    }
    for (int i = 0; i < STATES; ++i)
        crc = crc16(crc, counts[i], 2);
    return crc;
}

__attribute__((noreturn)) void Reset_Handler(void) {
    // This must come before any use of the static data. No initial values are copied to RAM here,
    // so a writable static with a nonzero initialiser would need a further step.
    for (uint32_t* p = &__bss_start; p < &__bss_end; ++p)
        *p = 0;
    uint16_t crc = 0;
    for (uint32_t i = 0; i + 1 <= ITERATIONS; ++i) {
        // Each kernel continues the CRC of the one before, so the final value depends on all the
        // rounds and on their order.
        crc = bench_list(i * 7919u + 1u, crc);
        crc = bench_matrix(i * 104729u + 3u, crc);
        crc = bench_state(i * 31u + 5u, crc);
    }
    static char line[24];
    static const char prefix[] = "cpu_work crc 0x";
    static const char hex[] = "0123456789abcdef";
    int n = 0;
    for (; prefix[n]; ++n)
        line[n] = prefix[n];
    // Highest digit first, with leading zeros: 0x0a2f prints as 0a2f. The prefix's 15 characters,
    // four digits, newline and terminator need 21 of the 24 bytes.
    for (int i = 0; i < 4; ++i)
        line[n++] = hex[(crc >> (12 - 4 * i)) & 15];
    line[n++] = '\n';
    line[n] = 0;
    semihost(0x04, line);                    // SYS_WRITE0
    semihost(0x18, (const void*)0x20026u);   // SYS_EXIT, ADP_Stopped_ApplicationExit
    // The function must not return, so the core waits here if the host resumes it after the exit
    // call.
    for (;;) {
    }
}
