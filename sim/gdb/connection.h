// One debugger's connection, above the transport: splits the incoming bytes
// into packets, acknowledges them (until no-ack mode), runs each through the
// Session and frames the replies. It knows nothing of sockets: the bytes go
// in and out through a Link, so tests and the fuzzer drive it directly.
//
// Acks: a good packet is answered `+`, one with a bad checksum `-` (the
// debugger then sends it again). After `QStartNoAckMode` neither is sent, and
// a packet with a bad checksum is answered E01. A `-` from the debugger
// resends the last reply. A packet longer than PacketSize is acked and
// answered E01.
//
// Ctrl-C: while the target runs, the target polls; the poll looks at what
// the Link has received since, and a 0x03 byte among it stops the run. A
// 0x03 while the target is halted means nothing and is dropped. If the
// debugger goes away during a run, the run is stopped the same way and the
// connection ends as Disconnected.
#pragma once

#include "sim/gdb/packet.h"
#include "sim/gdb/session.h"
#include "sim/gdb/target.h"

#include <string>
#include <string_view>

namespace sim::gdb {

class Link {
public:
    virtual ~Link() = default;
    virtual void send(std::string_view bytes) = 0;
    // Appends whatever has arrived meanwhile, without waiting. False if the
    // debugger has gone.
    virtual bool poll(std::string& into) = 0;
};

class Connection {
public:
    enum class End { None, Detached, Killed, Disconnected };

    Connection(Target& target, Link& link) : session_(target), link_(link) {}

    // Handles bytes from the debugger; replies go out through the link.
    void receive(std::string_view bytes);
    // The debugger closed its end.
    void disconnected() {
        if (end_ == End::None)
            end_ = End::Disconnected;
    }
    End end() const { return end_; }
    bool no_ack() const { return no_ack_; }

private:
    static bool interrupt_requested(void* self);
    void on_event(const FrameDecoder::Event& e);
    void send_packet(const std::string& payload);

    Session session_;
    Link& link_;
    FrameDecoder decoder_;
    std::string pending_; // received, not yet decoded
    bool no_ack_ = false;
    bool running_ = false;
    std::string last_sent_;
    End end_ = End::None;
};

} // namespace sim::gdb
