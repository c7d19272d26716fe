#include "sim/gdb/connection.h"

#include <algorithm>

namespace sim::gdb {

void Connection::receive(std::string_view bytes) {
    pending_.append(bytes);
    most_buffered_ = std::max(most_buffered_, pending_.size());
    // Bytes are taken one at a time from the front: a command that runs the
    // target may append more (and take a 0x03 out) while it runs.
    size_t i = 0;
    while (end_ == End::None && i < pending_.size()) {
        const auto byte = static_cast<uint8_t>(pending_[i++]);
        FrameDecoder::Event e;
        if (!decoder_.feed(byte, e))
            continue;
        pending_.erase(0, i);
        i = 0;
        on_event(e);
    }
    pending_.erase(0, i);
}

void Connection::on_event(const FrameDecoder::Event& e) {
    using Kind = FrameDecoder::Event::Kind;
    switch (e.kind) {
    case Kind::Ack:
    case Kind::Interrupt: // the target is halted: nothing to interrupt
        return;
    case Kind::Nack:
        if (!no_ack_ && !last_sent_.empty())
            link_.send(last_sent_);
        return;
    case Kind::BadChecksum:
        if (!no_ack_)
            link_.send("-");
        else
            send_packet("E01");
        return;
    case Kind::Overlong:
        if (!no_ack_)
            link_.send("+");
        send_packet("E01");
        return;
    case Kind::Packet:
        break;
    }
    if (!no_ack_)
        link_.send("+");
    running_ = true;
    const auto replies = session_.handle(e.payload, &Connection::interrupt_requested, this);
    running_ = false;
    if (end_ == End::Disconnected || end_ == End::Overflowed)
        return;
    for (const auto& r : replies)
        send_packet(r);
    if (session_.no_ack_requested())
        no_ack_ = true;
    if (session_.end() == Session::End::Detached)
        end_ = End::Detached;
    else if (session_.end() == Session::End::Killed)
        end_ = End::Killed;
}

void Connection::send_packet(const std::string& payload) {
    last_sent_ = frame(payload);
    link_.send(last_sent_);
}

bool Connection::interrupt_requested(void* p) {
    auto* self = static_cast<Connection*>(p);
    if (!self->running_ || self->end_ != End::None)
        return true;
    std::string& pending = self->pending_;
    // One byte more than the limit tells an overflow from a full buffer.
    if (!self->link_.poll(pending, kRunInputLimit + 1)) {
        self->end_ = End::Disconnected;
        return true;
    }
    self->most_buffered_ = std::max(self->most_buffered_, pending.size());
    if (pending.size() > kRunInputLimit) {
        pending.clear();
        self->send_packet("O" + hex_encode("boardsim: more input than a packet while the "
                                           "target ran (all-stop mode expects only Ctrl-C); "
                                           "connection dropped\n"));
        self->end_ = End::Overflowed;
        return true;
    }
    // In all-stop mode the debugger sends nothing but 0x03 (and acks) while
    // the target runs; anything else waits for the stop.
    const size_t at = self->pending_.find('\x03');
    if (at == std::string::npos || self->decoder_.inside_packet())
        return false;
    self->pending_.erase(at, 1);
    return true;
}

} // namespace sim::gdb
