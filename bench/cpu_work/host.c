// The plain-CPU benchmark's kernels run natively: the line a correct engine
// must print for the same iteration count.
//
//     cpu_work_host ITERATIONS
#include "work.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    char* end = NULL;
    const unsigned long n = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || n > 0xFFFFFFFFul) {
        fprintf(stderr, "usage: cpu_work_host ITERATIONS\n");
        return 2;
    }
    struct cpu_work_result r;
    cpu_work_run((uint32_t)n, &r);
    char line[CPU_WORK_LINE];
    cpu_work_format(&r, line);
    fputs(line, stdout);
    return 0;
}
