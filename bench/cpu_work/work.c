// The kernels of the plain-CPU benchmark (see work.h). Each iteration runs
// all four on data derived from a seed, and the next seed is the checksum so
// far, so no iteration can be worked out ahead or left out by a compiler.
//
// RAM (on the 32-bit target): the node pool 512 bytes, the matrices 2304,
// the text 768, the scratch area 1536, the CRC-32 table 1024: about 6.2 KB,
// inside the 8 KB of the smallest part it runs on with a 1 KB stack. The
// sizes are chosen so that the four kernels take shares of the same order
// (lists, matrices and CRCs between a quarter and a third each, the scanner
// the rest, on a host profile of the same code).
#include "work.h"

#include <stddef.h>

// ---- Mixing and pseudo-random numbers ------------------------------------------

// Folds a value into a running hash (an FNV-1a step on the whole word, with
// the high bits fed back so that every input bit reaches every output bit).
static uint32_t mix(uint32_t h, uint32_t v) {
    h ^= v;
    h *= 0x01000193u;
    h ^= h >> 15;
    return h;
}

// A 32-bit xorshift generator; its state is never 0.
static uint32_t next_random(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

static uint32_t seed_from(uint32_t h) {
    return h != 0 ? h : 0x2545F491u;
}

// ---- Linked lists ------------------------------------------------------------------

enum { NODES = 64, LOOKUPS = 48, REMOVALS = 8 };

struct node {
    struct node* next;
    uint16_t key;
    uint16_t value;
};

static struct node pool[NODES];

// Inserts n keeping the list in ascending key order (after equal keys).
static struct node* list_insert_sorted(struct node* head, struct node* n) {
    struct node** link = &head;
    while (*link != NULL && (*link)->key <= n->key)
        link = &(*link)->next;
    n->next = *link;
    *link = n;
    return head;
}

// The first node with `key`, or NULL; `steps` counts the nodes visited.
static struct node* list_find(struct node* head, uint16_t key, uint32_t* steps) {
    for (struct node* n = head; n != NULL; n = n->next) {
        ++*steps;
        if (n->key == key)
            return n;
    }
    return NULL;
}

// Unlinks the first node with `key`; returns the new head, *removed set to it.
static struct node* list_remove(struct node* head, uint16_t key, struct node** removed) {
    *removed = NULL;
    for (struct node** link = &head; *link != NULL; link = &(*link)->next) {
        if ((*link)->key == key) {
            *removed = *link;
            *link = (*link)->next;
            break;
        }
    }
    return head;
}

static struct node* list_reverse(struct node* head) {
    struct node* done = NULL;
    while (head != NULL) {
        struct node* next = head->next;
        head->next = done;
        done = head;
        head = next;
    }
    return done;
}

// Bottom-up merge sort by value, stable: runs of 1, 2, 4, ... nodes merged
// pairwise in one pass over the list each, until one pass merges only once.
static struct node* list_sort_by_value(struct node* head) {
    if (head == NULL)
        return NULL;
    for (uint32_t run = 1;; run *= 2) {
        struct node* rest = head;
        struct node* out = NULL;
        struct node** tail = &out;
        uint32_t merges = 0;
        while (rest != NULL) {
            ++merges;
            struct node* a = rest;
            uint32_t na = 0;
            while (rest != NULL && na < run) {
                rest = rest->next;
                ++na;
            }
            struct node* b = rest;
            uint32_t nb = 0;
            while (rest != NULL && nb < run) {
                rest = rest->next;
                ++nb;
            }
            while (na > 0 || nb > 0) {
                struct node* take;
                if (nb == 0 || (na > 0 && a->value <= b->value)) {
                    take = a;
                    a = a->next;
                    --na;
                } else {
                    take = b;
                    b = b->next;
                    --nb;
                }
                *tail = take;
                tail = &take->next;
            }
        }
        *tail = NULL;
        head = out;
        if (merges <= 1)
            return head;
    }
}

static uint32_t lists(uint32_t seed) {
    uint32_t rnd = seed_from(seed);
    struct node* head = NULL;
    for (uint32_t i = 0; i < NODES; ++i) {
        const uint32_t r = next_random(&rnd);
        pool[i].key = (uint16_t)(r & 0x3FF);
        pool[i].value = (uint16_t)(r >> 16);
        head = list_insert_sorted(head, &pool[i]);
    }
    uint32_t h = 0, steps = 0, found = 0;
    for (uint32_t i = 0; i < LOOKUPS; ++i) {
        const uint32_t r = next_random(&rnd);
        // Half the keys looked up are in the list, half are random.
        const uint16_t key = (i & 1) ? pool[r % NODES].key : (uint16_t)(r & 0x3FF);
        const struct node* n = list_find(head, key, &steps);
        if (n != NULL) {
            ++found;
            h = mix(h, n->value);
        }
    }
    for (uint32_t i = 0; i < REMOVALS; ++i) {
        struct node* gone;
        head = list_remove(head, pool[next_random(&rnd) % NODES].key, &gone);
        if (gone != NULL)
            h = mix(h, gone->key);
    }
    head = list_reverse(head);
    uint32_t position = 0;
    for (const struct node* n = head; n != NULL; n = n->next)
        h = mix(h, (uint32_t)n->key << 16 | position++);
    head = list_sort_by_value(head);
    uint32_t unsorted = 0, count = 0;
    for (const struct node* n = head; n != NULL; n = n->next) {
        ++count;
        if (n->next != NULL && n->next->value < n->value)
            ++unsorted;
        h = mix(h, n->value ^ (uint32_t)n->key << 16);
    }
    return mix(h, steps << 16 ^ found << 8 ^ count ^ unsorted << 24);
}

// ---- Matrices ---------------------------------------------------------------------

enum { N = 12 };

static int16_t ma[N][N], mb[N][N]; // 16-bit data, 12 bits used: products fit 23 bits
static int32_t mc[N][N];
static int32_t mx[N][N], my[N][N]; // 32-bit data, 20 bits used: 64-bit sums

// Keeps a value in the signed range of `bits` bits.
static int32_t wrap(int32_t v, unsigned bits) {
    const int32_t half = (int32_t)1 << (bits - 1);
    return (int32_t)((uint32_t)(v + half) & ((1u << bits) - 1)) - half;
}

static void matrices_setup(uint32_t seed) {
    uint32_t rnd = seed_from(seed);
    for (uint32_t i = 0; i < N; ++i) {
        for (uint32_t j = 0; j < N; ++j) {
            ma[i][j] = (int16_t)wrap((int32_t)(next_random(&rnd) & 0xFFF), 12);
            mb[i][j] = (int16_t)wrap((int32_t)(next_random(&rnd) & 0xFFF), 12);
            mx[i][j] = wrap((int32_t)(next_random(&rnd) & 0xFFFFF), 20);
            my[i][j] = wrap((int32_t)(next_random(&rnd) & 0xFFFFF), 20);
        }
    }
}

static uint32_t matrices(uint32_t seed) {
    // Add a scalar to A and a row-dependent one to X, so that every
    // iteration multiplies different data.
    const int32_t add = (int32_t)(seed & 0xFF) - 0x80;
    for (uint32_t i = 0; i < N; ++i) {
        for (uint32_t j = 0; j < N; ++j) {
            ma[i][j] = (int16_t)wrap(ma[i][j] + add, 12);
            mx[i][j] = wrap(mx[i][j] + add * (int32_t)(i + 1), 20);
        }
    }
    // C = A x B, 16-bit data, 32-bit multiply-accumulate.
    for (uint32_t i = 0; i < N; ++i) {
        for (uint32_t j = 0; j < N; ++j) {
            int32_t s = 0;
            for (uint32_t k = 0; k < N; ++k)
                s += (int32_t)ma[i][k] * mb[k][j];
            mc[i][j] = s;
        }
    }
    // C += B x v for a vector v taken from C's diagonal (16-bit by 32-bit).
    int32_t v[N];
    for (uint32_t i = 0; i < N; ++i)
        v[i] = mc[i][i] >> 14;
    for (uint32_t i = 0; i < N; ++i) {
        int32_t s = 0;
        for (uint32_t k = 0; k < N; ++k)
            s += mb[i][k] * v[k];
        for (uint32_t j = 0; j < N; ++j)
            mc[i][j] = (int32_t)((uint32_t)mc[i][j] + (uint32_t)s);
    }
    // X x Y, 32-bit data, 64-bit multiply-accumulate; only the sums are kept.
    uint32_t h = 0;
    for (uint32_t i = 0; i < N; ++i) {
        for (uint32_t j = 0; j < N; ++j) {
            int64_t s = 0;
            for (uint32_t k = 0; k < N; ++k)
                s += (int64_t)mx[i][k] * my[k][j];
            const uint64_t u = (uint64_t)s;
            h = mix(h, (uint32_t)u ^ (uint32_t)(u >> 32));
        }
    }
    // Fold C: its sum, and the bits a shift-and-mask picks from each element.
    uint32_t sum = 0, bits = 0;
    for (uint32_t i = 0; i < N; ++i) {
        for (uint32_t j = 0; j < N; ++j) {
            const uint32_t c = (uint32_t)mc[i][j];
            sum += c;
            bits += (c >> (j & 7)) & 0xF;
        }
    }
    return mix(mix(h, sum), bits);
}

// ---- A state machine scanning a text ---------------------------------------------

enum { TEXT = 768, EDITS = 8, CRC16_SPAN = 192 };

static uint8_t text[TEXT];

static const char* const vocabulary[] = {
    "123", "0x1F", "3.25", "-7",  "1e5", "2.5e-3", "abc", "x9",  "foo_bar", "+",   "  ", ",",
    "@",   "\n",   "0",    "00x", "1.",  ".5",     "9e",  "0xg", "-",       "id2", "7;", "42",
};
static const char edit_chars[] = "0123456789abcdefx.+-e _,;@\n";

static void text_setup(uint32_t seed) {
    uint32_t rnd = seed_from(seed);
    uint32_t at = 0;
    while (at < TEXT) {
        const char* w = vocabulary[next_random(&rnd) % (sizeof vocabulary / sizeof vocabulary[0])];
        for (; *w != '\0' && at < TEXT; ++w)
            text[at++] = (uint8_t)*w;
        if (at < TEXT)
            text[at++] = ' ';
    }
}

enum state {
    S_START,
    S_SIGN, // a + or - that may start a number
    S_ZERO, // a leading 0: a hex prefix may follow
    S_INT,
    S_HEX_MARK, // "0x", a digit must follow
    S_HEX,
    S_POINT, // a point with no digit after it yet
    S_FRACTION,
    S_EXP_MARK, // an e after digits
    S_EXP_SIGN,
    S_EXP,
    S_IDENT,
    S_INVALID, // until the next separator
};

enum token { T_INT, T_HEX, T_DECIMAL, T_IDENT, T_OPERATOR, T_INVALID, T_COUNT };

static int is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}
static int is_hex(uint8_t c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static int is_alpha(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
static int is_separator(uint8_t c) {
    return c == ' ' || c == '\n' || c == ',' || c == ';' || c == '\0';
}

// The token a state ends, at a separator.
static enum token finish(enum state s) {
    switch (s) {
    case S_SIGN:
        return T_OPERATOR;
    case S_ZERO:
    case S_INT:
        return T_INT;
    case S_HEX:
        return T_HEX;
    case S_FRACTION:
    case S_EXP:
        return T_DECIMAL;
    case S_IDENT:
        return T_IDENT;
    default:
        return T_INVALID;
    }
}

static enum state step(enum state s, uint8_t c) {
    switch (s) {
    case S_START:
        if (c == '+' || c == '-')
            return S_SIGN;
        if (c == '0')
            return S_ZERO;
        if (is_digit(c))
            return S_INT;
        if (c == '.')
            return S_POINT;
        if (is_alpha(c))
            return S_IDENT;
        return S_INVALID;
    case S_SIGN:
        if (is_digit(c))
            return S_INT;
        if (c == '.')
            return S_POINT;
        return S_INVALID;
    case S_ZERO:
        if (c == 'x' || c == 'X')
            return S_HEX_MARK;
        /* fall through */
    case S_INT:
        if (is_digit(c))
            return S_INT;
        if (c == '.')
            return S_FRACTION;
        if (c == 'e' || c == 'E')
            return S_EXP_MARK;
        return S_INVALID;
    case S_HEX_MARK:
    case S_HEX:
        return is_hex(c) ? S_HEX : S_INVALID;
    case S_POINT:
        return is_digit(c) ? S_FRACTION : S_INVALID;
    case S_FRACTION:
        if (is_digit(c))
            return S_FRACTION;
        if (c == 'e' || c == 'E')
            return S_EXP_MARK;
        return S_INVALID;
    case S_EXP_MARK:
        if (c == '+' || c == '-')
            return S_EXP_SIGN;
        /* fall through */
    case S_EXP_SIGN:
        return is_digit(c) ? S_EXP : S_INVALID;
    case S_EXP:
        return is_digit(c) ? S_EXP : S_INVALID;
    case S_IDENT:
        return is_alpha(c) || is_digit(c) ? S_IDENT : S_INVALID;
    case S_INVALID:
    default:
        return S_INVALID;
    }
}

static uint32_t scan(uint32_t seed) {
    uint32_t rnd = seed_from(seed);
    for (uint32_t i = 0; i < EDITS; ++i) {
        const uint32_t r = next_random(&rnd);
        text[r % TEXT] = (uint8_t)edit_chars[(r >> 16) % (sizeof edit_chars - 1)];
    }
    uint32_t counts[T_COUNT] = {0};
    uint32_t transitions = 0, longest = 0, length = 0;
    enum state s = S_START;
    for (uint32_t i = 0; i <= TEXT; ++i) {
        const uint8_t c = i < TEXT ? text[i] : 0;
        if (is_separator(c)) {
            if (s != S_START) {
                ++counts[finish(s)];
                if (length > longest)
                    longest = length;
            }
            s = S_START;
            length = 0;
            continue;
        }
        const enum state t = step(s, c);
        transitions += t != s;
        s = t;
        ++length;
    }
    uint32_t h = mix(transitions, longest);
    for (uint32_t k = 0; k < T_COUNT; ++k)
        h = mix(h, counts[k] << 4 | k);
    return h;
}

// ---- CRCs over RAM ---------------------------------------------------------------

enum { SCRATCH = 1536, STIR = 64 };

static uint8_t scratch[SCRATCH];
static uint32_t crc32_table[256];

// CRC-32 as in IEEE 802.3 (reflected polynomial 0xEDB88320), by table.
static void crc32_setup(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc32_table[i] = c;
    }
}

static uint32_t crc32(uint32_t crc, const void* data, uint32_t size) {
    const uint8_t* p = data;
    crc = ~crc;
    while (size-- > 0)
        crc = crc32_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// CRC-16/CCITT (polynomial 0x1021, most significant bit first), bit by bit
// as a small part without room for a table computes it.
static uint16_t crc16(uint16_t crc, const void* data, uint32_t size) {
    const uint8_t* p = data;
    while (size-- > 0) {
        crc ^= (uint16_t)(*p++ << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? (uint16_t)(crc << 1 ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

static void scratch_setup(uint32_t seed) {
    uint32_t rnd = seed_from(seed);
    for (uint32_t i = 0; i < SCRATCH; i += 4) {
        const uint32_t r = next_random(&rnd);
        for (uint32_t k = 0; k < 4; ++k)
            scratch[i + k] = (uint8_t)(r >> (8 * k));
    }
}

static uint32_t crcs(uint32_t seed) {
    // Stir a window of the scratch area, then check everything: the scratch
    // area and the matrices by CRC-32, a window of the text by CRC-16.
    uint32_t rnd = seed_from(seed);
    const uint32_t at = next_random(&rnd) % (SCRATCH - STIR);
    for (uint32_t i = 0; i < STIR; ++i)
        scratch[at + i] ^= (uint8_t)(next_random(&rnd) >> 24);
    uint32_t c = crc32(0, scratch, SCRATCH);
    c = crc32(c, ma, sizeof ma);
    c = crc32(c, mb, sizeof mb);
    c = crc32(c, mc, sizeof mc);
    const uint16_t t = crc16(0xFFFF, text + (rnd & 0xFF), CRC16_SPAN);
    return mix(c, t);
}

// ---- The run ---------------------------------------------------------------------

void cpu_work_run(uint32_t iterations, struct cpu_work_result* out) {
    crc32_setup();
    matrices_setup(0x13579BDFu);
    text_setup(0x2468ACE0u);
    scratch_setup(0x0F1E2D3Cu);
    struct cpu_work_result r = {iterations, 0, 0, 0, 0, 0x811C9DC5u};
    for (uint32_t i = 0; i < iterations; ++i) {
        const uint32_t seed = mix(r.checksum, i);
        const uint32_t l = lists(seed);
        const uint32_t m = matrices(seed ^ l);
        const uint32_t t = scan(seed ^ m);
        const uint32_t c = crcs(seed ^ t);
        r.lists = mix(r.lists, l);
        r.matrices = mix(r.matrices, m);
        r.text = mix(r.text, t);
        r.crc = mix(r.crc, c);
        r.checksum = mix(mix(mix(mix(r.checksum, l), m), t), c);
    }
    *out = r;
}

// ---- The result line --------------------------------------------------------------

static char* put_text(char* p, const char* s) {
    while (*s != '\0')
        *p++ = *s++;
    return p;
}

static char* put_hex(char* p, uint32_t v) {
    p = put_text(p, "0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = "0123456789abcdef"[(v >> shift) & 0xF];
    return p;
}

static char* put_decimal(char* p, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

unsigned cpu_work_format(const struct cpu_work_result* r, char* buf) {
    char* p = buf;
    p = put_text(p, "cpu_work: iterations ");
    p = put_decimal(p, r->iterations);
    p = put_text(p, " lists ");
    p = put_hex(p, r->lists);
    p = put_text(p, " matrices ");
    p = put_hex(p, r->matrices);
    p = put_text(p, " text ");
    p = put_hex(p, r->text);
    p = put_text(p, " crc ");
    p = put_hex(p, r->crc);
    p = put_text(p, " checksum ");
    p = put_hex(p, r->checksum);
    *p++ = '\n';
    *p = '\0';
    return (unsigned)(p - buf);
}
