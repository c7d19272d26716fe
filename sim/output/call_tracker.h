// Which function the core is in and the calls that led there, followed from
// the blocks that execute and from exception entries and returns, with the
// image's function symbols. The traces and the profile are built on it.
//
// A call is a block that starts at a function's first instruction right
// after a block that ended in BL or BLX; its return address is the end of
// that block. A block that starts at a return address on the stack returns
// to that frame (recursion included). A block at a function's start after
// anything else is a tail call (B to a function): the frame's function
// changes. A block inside a function further down the stack, reached
// otherwise (a longjmp, a return the core took without BX LR), returns to
// it; anything else (a jump into another function) changes the frame's
// function. Each exception entered has a stack of its own, on top of what
// it preempted, left when it returns.
//
// Functions are named as written in the source (C++ names demangled).
//
// Not followed: code outside the image's symbols is one function, "??";
// an RTOS's threads share the thread-mode stack (their switches show as
// returns and tail calls).
#pragma once

#include "sim/core/elf_image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class CallTracker {
public:
    struct Function {
        std::string name;
        uint32_t address = 0, size = 0;
    };
    static constexpr int kUnknown = -1;

    // `code` reads the bytes of executed code (for the last instruction of
    // a block); flash comes from the image itself.
    CallTracker(const ElfImage& image, std::function<bool(uint32_t, void*, uint32_t)> code);

    const std::vector<Function>& functions() const { return functions_; }
    // The function that holds `address`, or kUnknown.
    int function_at(uint32_t address) const;
    std::string name(int function) const {
        return function == kUnknown ? "??" : functions_[static_cast<size_t>(function)].name;
    }

    // What the tracker found, as it finds it. `exception` is 0 for thread
    // mode; `depth` is the frame's index in its context's stack.
    std::function<void(int exception, int function, size_t depth, uint64_t cycle)> on_call;
    std::function<void(int exception, int function, size_t depth, uint64_t cycle)> on_return;
    std::function<void(int exception, uint64_t cycle)> on_exception_entry;
    std::function<void(int exception, uint64_t cycle)> on_exception_return;

    void block(uint32_t address, uint32_t size, uint64_t cycle);
    void exception(bool entry, int number, uint64_t cycle);
    // Leaves every frame and context (the end of the run).
    void finish(uint64_t cycle);
    // Leaves every frame of the current context (a reset in thread mode).
    void leave_frames(uint64_t cycle) { pop_to(0, cycle); }

    struct Frame {
        int function;
        uint32_t return_address;
    };
    struct Context {
        int exception;
        std::vector<Frame> frames;
    };
    const std::vector<Context>& contexts() const { return contexts_; }

private:
    bool ends_in_call(uint32_t address, uint32_t size) const;
    void push(int function, uint32_t return_address, uint64_t cycle);
    void pop_to(size_t depth, uint64_t cycle); // keeps frames [0, depth)
    void replace(int function, uint64_t cycle);

    std::vector<Function> functions_; // by address
    std::vector<uint8_t> flash_;      // the image's flash bytes
    std::function<bool(uint32_t, void*, uint32_t)> code_;
    std::vector<Context> contexts_;
    uint32_t last_address_ = 0, last_size_ = 0;
    bool have_last_ = false;
};

} // namespace sim
