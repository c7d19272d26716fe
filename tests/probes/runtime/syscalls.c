/*
 * The few system calls the C library's stdio and allocator reach for. There
 * is no operating system: _write goes nowhere unless a probe provides its
 * own (a serial console), the heap is the region the linker script sets
 * aside, and everything else fails as "not supported".
 */
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

extern char end, __heap_limit;

__attribute__((weak)) int _write(int fd, const char* buf, int len) {
    (void)fd;
    (void)buf;
    return len;
}

void* _sbrk(int increment) {
    static char* brk = &end;
    if (brk + increment > &__heap_limit) {
        errno = ENOMEM;
        return (void*)-1;
    }
    char* old = brk;
    brk += increment;
    return old;
}

int _close(int fd) {
    (void)fd;
    return -1;
}
int _fstat(int fd, struct stat* st) {
    (void)fd;
    st->st_mode = S_IFCHR;
    return 0;
}
int _isatty(int fd) {
    (void)fd;
    return 1;
}
int _lseek(int fd, int offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    return -1;
}
int _read(int fd, char* buf, int len) {
    (void)fd;
    (void)buf;
    (void)len;
    return 0;
}
int _getpid(void) {
    return 1;
}
int _kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}
void _exit(int status) {
    (void)status;
    for (;;) {
    }
}
