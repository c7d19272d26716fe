// libFuzzer entry point for the GDB server's protocol layers: the bytes go to
// a Connection (framing, acks, checksums, command parsing, replies) against
// the fake board of the server's tests. Whatever arrives, the server must
// neither crash nor send a malformed packet.
#include "../sim/gdb_fake_target.h"
#include "sim/gdb/connection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct FuzzLink : sim::gdb::Link {
    std::string out;
    int polls = 0;
    void send(std::string_view bytes) override {
        // Every reply is framed: '+', '-' or "$...#xx".
        if (bytes != "+" && bytes != "-" &&
            (bytes.size() < 4 || bytes.front() != '$' || bytes[bytes.size() - 3] != '#'))
            std::abort();
        out.append(bytes);
    }
    bool poll(std::string& into, size_t limit) override {
        // A run sees a Ctrl-C now and then, and now and then more than the
        // connection keeps while it runs, so every path of it is taken.
        ++polls;
        if (polls % 3 == 0 && into.size() < limit)
            into += '\x03';
        if (polls % 7 == 0)
            into.append(limit - std::min(limit, into.size()), '+');
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::gdb::testing::FakeTarget target;
    target.max_polls = 4;
    FuzzLink link;
    sim::gdb::Connection connection(target, link);
    // Split the input in two reads so that packets cut across reads are fed.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    connection.receive(std::string_view(bytes).substr(0, size / 2));
    connection.receive(std::string_view(bytes).substr(size / 2));
    return 0;
}
