// Stand-in for mcl's assertion macros (see ../README.md).
#pragma once

#include <cstdlib>

// A failed check ends the process through std::abort() in every build, the DEBUG_ forms included,
// since nothing here depends on NDEBUG; message arguments are dropped during expansion, so they
// are neither evaluated nor printed.
#define ASSERT(expr)                                                                               \
    do {                                                                                           \
        if (!(expr))                                                                               \
            std::abort();                                                                          \
    } while (0)
#define ASSERT_MSG(expr, ...) ASSERT(expr)
#define ASSERT_FALSE(...) std::abort()
#define UNREACHABLE() std::abort()
#define DEBUG_ASSERT(expr) ASSERT(expr)
#define DEBUG_ASSERT_MSG(expr, ...) ASSERT(expr)
