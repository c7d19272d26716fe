/*
 * Builds a calling-context tree while the run goes on and turns it into reports afterwards. The
 * last entry of path_ is the node that cycles are charged to; child() finds or adds a node below a
 * given one, so the same call path always lands on the same node. Nodes name each other by index
 * and none is removed, so the indices in path_ stay good as nodes_ grows. Both reports leave out
 * node 0, which has no frame of its own.
 */
#include "sim/output/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace sim {

Profile::Profile(std::function<std::string(int key)> label) : label_(std::move(label)) {
    nodes_.push_back({0, -1, 0, {}});
    path_.push_back(0);
}

int Profile::child(int node, int key) {
    auto& children = nodes_[static_cast<size_t>(node)].children;
    const auto it = children.find(key);
    if (it != children.end())
        return it->second;
    const int id = static_cast<int>(nodes_.size());
    // The new index is recorded before push_back, which may move nodes_ and leave the reference
    // `children` dangling.
    nodes_[static_cast<size_t>(node)].children.emplace(key, id);
    nodes_.push_back({key, node, 0, {}});
    return id;
}

void Profile::exception_entry(int exception) {
    saved_.push_back(path_.size());
    // The handler starts below node 0, not below the function it interrupted, so its cycles stay
    // out of that function's total.
    path_.push_back(child(0, exception_key(exception)));
}

void Profile::exception_return() {
    if (saved_.empty())
        return;
    // Cutting to the length saved at entry also drops frames the handler never left; nested
    // exceptions unwind innermost first.
    path_.resize(saved_.back());
    saved_.pop_back();
}

bool Profile::write_collapsed(const std::string& path, std::string* error) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Sorted lines: the same run gives the same file.
    std::map<std::string, uint64_t> lines;
    for (size_t i = 1; i < nodes_.size(); ++i) {
        if (nodes_[i].self == 0)
            continue;
        std::vector<std::string> frames;
        for (int n = static_cast<int>(i); n > 0; n = nodes_[static_cast<size_t>(n)].parent)
            frames.push_back(label_(nodes_[static_cast<size_t>(n)].key));
        std::string line;
        // Frames were collected from the leaf up, so they are joined backwards: {"b", "a"} becomes
        // "a;b".
        for (size_t k = frames.size(); k-- > 0;) {
            line += frames[k];
            if (k)
                line += ';';
        }
        lines[line] += nodes_[i].self;
    }
    for (const auto& [line, cycles] : lines)
        std::fprintf(f, "%s %llu\n", line.c_str(), static_cast<unsigned long long>(cycles));
    const bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !ok) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

std::vector<Profile::FunctionCycles> Profile::top(size_t n) const {
    // Subtree totals, children after parents in nodes_ (a child is always
    // made after its parent), so one pass from the end adds them up.
    std::vector<uint64_t> subtree(nodes_.size());
    for (size_t i = nodes_.size(); i-- > 0;) {
        subtree[i] += nodes_[i].self;
        if (i > 0)
            subtree[static_cast<size_t>(nodes_[i].parent)] += subtree[i];
    }
    std::map<int, FunctionCycles> by_key;
    for (size_t i = 1; i < nodes_.size(); ++i) {
        const int key = nodes_[i].key;
        auto& fc = by_key[key];
        fc.self += nodes_[i].self;
        // For a path f, g, f with self cycles 5, 3 and 2, f gets self 7 and total 10: the inner
        // f's subtree is already inside the outer one's.
        bool outer = true; // no caller of the same function above it
        for (int p = nodes_[i].parent; p > 0 && outer; p = nodes_[static_cast<size_t>(p)].parent)
            outer = nodes_[static_cast<size_t>(p)].key != key;
        if (outer)
            fc.total += subtree[i];
    }
    std::vector<FunctionCycles> out;
    for (auto& [key, fc] : by_key) {
        fc.name = label_(key);
        out.push_back(fc);
    }
    std::stable_sort(out.begin(), out.end(), [](const FunctionCycles& a, const FunctionCycles& b) {
        return a.self != b.self ? a.self > b.self : a.name < b.name;
    });
    if (out.size() > n)
        out.resize(n);
    return out;
}

uint64_t Profile::total_cycles() const {
    uint64_t sum = 0;
    for (const auto& node : nodes_)
        sum += node.self;
    return sum;
}

} // namespace sim
