// What a run writes out, as reverse execution needs it (sim/gdb/history.h):
// re-executing a stretch of the run that the outputs already hold must not
// write it again, and a history the debugger replaced (a write in the past)
// must leave nothing of what came after in the files.
#pragma once

#include <memory>
#include <string>

namespace sim::gdb {

class OutputHistory {
public:
    virtual ~OutputHistory() = default;
    // Where every output stands now, for rewind().
    using Mark = std::shared_ptr<const void>;
    virtual Mark mark() = 0;
    // Every output back to where `mark` was taken: what was written after it
    // is gone. A problem (a file that cannot be cut back) is returned as one
    // line, empty when all is well.
    virtual std::string rewind(const Mark& mark) = 0;
    // While muted, what the board sends out is not written anywhere: the
    // board is re-executing what the outputs already hold.
    virtual void mute(bool on) = 0;
};

} // namespace sim::gdb
