// The outputs that follow what the firmware runs, instruction by
// instruction: --trace-exec, --trace-insn, --coverage and --profile. They
// read the run through the machine's block and exception observers only
// (sim/core/machine.h), never change it, and cost host time only while one
// of them is asked for.
#pragma once

#include "sim/board/board.h"
#include "sim/output/profile.h"
#include "sim/run/setup.h"

#include <memory>
#include <string>
#include <vector>

namespace sim {
class CallTracker;
class Coverage;
class ExecTrace;
class InsnTrace;
} // namespace sim

namespace sim::run {

// A coverage tracefile's test name made from its file name.
std::string test_name(const std::string& path);

class DebugOutputs {
public:
    // Opens the files `setup` asks for and starts observing `board`'s
    // machine; nothing (and no error) when it asks for none. `coverage`, if
    // given, collects the lines in place of a file of this run's own (the
    // scenarios of one command add up into one). False with one line
    // naming the option.
    static bool open(const Setup& setup, Board& board, const std::string& image_path,
                     std::shared_ptr<Coverage> coverage, std::unique_ptr<DebugOutputs>& out,
                     std::string& error);
    ~DebugOutputs();

    // Ends the observation at the current time and writes the files.
    bool finish(std::string& error);
    std::vector<Profile::FunctionCycles> top_functions(size_t n) const;
    bool profiling() const { return profile_ != nullptr; }

private:
    DebugOutputs(const Setup& setup, Board& board);
    void on_block(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycle);
    void on_exception(const Machine::ExceptionNote& note);
    void charge(uint64_t cycle);
    Picoseconds time_at(uint64_t cycle) const;

    const Setup& setup_;
    Board& board_;
    std::unique_ptr<CallTracker> tracker_;
    std::unique_ptr<ExecTrace> exec_;
    std::unique_ptr<InsnTrace> insn_;
    std::unique_ptr<Profile> profile_;
    std::shared_ptr<Coverage> coverage_;
    bool own_coverage_ = false;
    uint64_t last_cycle_ = 0, last_sleep_ = 0;
    uint32_t reset_entry_ = 0; // the reset vector's handler
    bool finished_ = false;
};

} // namespace sim::run
