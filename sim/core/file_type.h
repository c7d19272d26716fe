// The kind of a file that is not a regular one, as a message names it: "is
// a directory", "is a FIFO". Used where boardsim refuses a path before it
// opens it (images, memory images).
#pragma once

#include <sys/stat.h>

namespace sim {

inline const char* file_type_name(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

} // namespace sim
