// --profile: where the core's cycles go, per function and per call path,
// from the call stack the call tracker keeps (sim/output/call_tracker.h).
//
// The cycles between one block's start and the next are charged to the
// path the core was on: a calling-context tree whose roots are thread
// mode's outermost function and, for each exception, "[SysTick]" and the
// like. Cycles the core slept go to a "[sleep]" frame on top of the path
// that slept. The file is in the collapsed-stack ("folded") format: one
// line per path, the frames from the root joined by ';', a space and the
// cycles; flamegraph.pl, inferno and speedscope open it as it is.
// `top()` gives each function's self cycles (in it) and total cycles (in it
// and what it called, a recursive call counted once).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class Profile {
public:
    // Frame keys: a function's index (>= 0), and the special frames below.
    static constexpr int kUnknownFunction = -1, kSleep = -2;
    static int exception_key(int exception) { return -1000 - exception; }

    explicit Profile(std::function<std::string(int key)> label);

    void call(int function) { path_.push_back(child(path_.back(), function)); }
    void leave() {
        if (path_.size() > 1)
            path_.pop_back();
    }
    void exception_entry(int exception);
    void exception_return();
    void charge(uint64_t cycles) { nodes_[path_.back()].self += cycles; }
    void charge_sleep(uint64_t cycles) {
        if (cycles)
            nodes_[child(path_.back(), kSleep)].self += cycles;
    }

    bool write_collapsed(const std::string& path, std::string* error) const;
    struct FunctionCycles {
        std::string name;
        uint64_t self = 0, total = 0;
    };
    // The `n` functions with the most self cycles, most first.
    std::vector<FunctionCycles> top(size_t n) const;
    uint64_t total_cycles() const;

private:
    struct Node {
        int key;
        int parent;
        uint64_t self = 0;
        std::unordered_map<int, int> children;
    };
    int child(int node, int key);

    std::function<std::string(int)> label_;
    std::vector<Node> nodes_;   // 0: the root, above every context
    std::vector<int> path_;     // the current path, node 0 first
    std::vector<size_t> saved_; // path lengths at each exception entry
};

} // namespace sim
