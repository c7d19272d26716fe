// A wire between two models: an interrupt request line into the NVIC, a DMA
// request line into a DMA channel, a trigger from one timer to another.
//
// A model owns its output lines and drives them from its one `update`
// function, which recomputes every line from the model's state; it never
// calls the NVIC or the DMA controller itself. The board connects each line
// to what it is wired to on the chip. Setting a line to the level it already
// has does nothing, so `update` may set every line every time.
#pragma once

#include <functional>
#include <utility>

namespace sim {

class Line {
public:
    using Sink = std::function<void(bool level)>;

    void set(bool level) {
        if (level == level_)
            return;
        level_ = level;
        if (sink_)
            sink_(level);
    }
    bool level() const { return level_; }
    // Restoring a snapshot: the level the line had, without telling its
    // sink (whose own state is restored as saved).
    void restore_level(bool level) { level_ = level; }

    // Where the line goes. A line has one sink; the board fans out if a line
    // goes to several places. Connecting tells the sink the current level.
    void connect(Sink sink) {
        sink_ = std::move(sink);
        if (sink_)
            sink_(level_);
    }
    bool connected() const { return static_cast<bool>(sink_); }

private:
    bool level_ = false;
    Sink sink_;
};

} // namespace sim
