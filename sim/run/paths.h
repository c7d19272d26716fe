// Which files a run reads and which it writes, and the check that no file
// it writes is one it reads or one that something else of the run writes
// too. A run must never overwrite its own inputs: `--junit` given the
// scenario's path, a screenshot named like the image, a capture that is a
// hard link to a reference picture.
//
// Two paths are the same file when they name the same existing file (device
// and inode, so hard links and symbolic links count) or, for files that do
// not exist yet, when their absolute paths with every existing link resolved
// are equal.
#pragma once

#include "sim/run/setup.h"

#include <string>
#include <vector>

namespace sim::run {

struct PathUse {
    std::string what; // how the message names it: "--vcd", "the image", "s.yaml:12: screenshot"
    std::string path;
};

struct RunPaths {
    std::vector<PathUse> inputs;
    std::vector<PathUse> outputs;
};

// The files of a command line's setup and its image: the image and the
// serial inputs read; every output option, and the NOR flash and serial
// flash images (read and written back) written. "-" (a standard stream) and
// empty paths are left out.
RunPaths setup_paths(const Setup& setup, const std::string& image);

// One line and false for the first output that is an input or that another
// output writes too: "--junit: s.yaml is the scenario file; it would be
// overwritten".
bool check_path_clashes(const RunPaths& paths, std::string& error);

} // namespace sim::run
