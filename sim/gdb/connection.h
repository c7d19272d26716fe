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
//
// Input while the target runs is bounded: in all-stop mode a debugger sends
// nothing but the interrupt byte (and acks) until the stop reply, so what is
// kept meanwhile is at most one packet's worth (kRunInputLimit). A debugger
// that sends more is dropped: the run stops, the debugger is told why in an
// `O` packet, and the connection ends as Overflowed.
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
    // Appends what has arrived meanwhile, without waiting, while `into` is
    // shorter than `limit` (the rest stays with the transport). False if the
    // debugger has gone.
    virtual bool poll(std::string& into, size_t limit) = 0;
};

class Connection {
public:
    enum class End { None, Detached, Killed, Disconnected, Overflowed };

    // The most input kept while the target runs: a whole packet of
    // PacketSize with its framing, an interrupt byte and a few acks.
    static constexpr size_t kRunInputLimit = kMaxPacket + 16;

    Connection(Target& target, Link& link) : session_(target), link_(link) {}

    // Handles bytes from the debugger; replies go out through the link.
    void receive(std::string_view bytes);
    // The debugger closed its end.
    void disconnected() {
        if (end_ == End::None)
            end_ = session_.killed() ? End::Killed : End::Disconnected;
    }
    End end() const { return end_; }
    bool no_ack() const { return no_ack_; }
    // Received bytes not yet taken apart (kept while the target runs), and
    // the most there have been at any time.
    size_t buffered() const { return pending_.size(); }
    size_t most_buffered() const { return most_buffered_; }

private:
    static bool interrupt_requested(void* self);
    void on_event(const FrameDecoder::Event& e);
    void send_packet(const std::string& payload);

    Session session_;
    Link& link_;
    FrameDecoder decoder_;
    std::string pending_; // received, not yet decoded
    size_t most_buffered_ = 0;
    bool no_ack_ = false;
    bool running_ = false;
    std::string last_sent_;
    End end_ = End::None;
};

} // namespace sim::gdb
