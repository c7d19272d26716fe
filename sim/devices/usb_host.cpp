// The host's transaction engine and the enumeration (usb_host.h); the class
// drivers are in usb_host_drivers.cpp.
#include "sim/devices/usb_host.h"
#include "sim/devices/usb_host_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace usb_host_detail;

// The fields are little-endian at the fixed offsets of the USB device descriptor. A descriptor too
// short to hold the field, or not read yet, gives 0.
uint16_t UsbDeviceInfo::vendor() const {
    return device_descriptor.size() >= 10 ? le16(&device_descriptor[8]) : 0;
}
uint16_t UsbDeviceInfo::product_id() const {
    return device_descriptor.size() >= 12 ? le16(&device_descriptor[10]) : 0;
}
uint16_t UsbDeviceInfo::release() const {
    return device_descriptor.size() >= 14 ? le16(&device_descriptor[12]) : 0;
}

const char* UsbHost::to_string(Status s) {
    switch (s) {
    case Status::Ok:
        return "ok";
    case Status::Stall:
        return "stalled";
    case Status::NoAnswer:
        return "no answer";
    case Status::Cancelled:
        break;
    }
    return "cancelled";
}

const char* UsbHost::to_string(State s) {
    switch (s) {
    case State::Detached:
        return "detached";
    case State::Debounce:
        return "attached";
    case State::Reset:
        return "reset";
    case State::Enumerating:
        return "enumerating";
    case State::Configured:
        return "configured";
    case State::Failed:
        break;
    }
    return "failed";
}

UsbHost::UsbHost(VirtualClock& clock, Usb& device) : clock_(clock), dev_(device) {}

// Both callbacks hold `this`, so neither may fire after the host is gone.
UsbHost::~UsbHost() {
    if (tick_event_)
        clock_.cancel(tick_event_);
    if (step_event_)
        clock_.cancel(step_event_);
}

void UsbHost::log(const std::string& line) {
    if (on_log)
        on_log(clock_.event_now(), line);
}

void UsbHost::change() {
    if (on_change)
        on_change();
}

// --- Pipes and transactions ---

UsbHost::Pipe* UsbHost::find_pipe(uint8_t ep, bool in) {
    // Endpoint 0 is one pipe for both directions, so its `in` is not compared. Other endpoints
    // have a separate pipe, with its own toggle, for each direction.
    for (auto& p : pipes_)
        if (p->ep == ep && (ep == 0 || p->in == in))
            return p.get();
    return nullptr;
}

UsbHost::Pipe& UsbHost::pipe(uint8_t ep, bool in, uint8_t type, uint16_t max_packet,
                             uint8_t interval) {
    // An existing pipe is returned as it is; the type, packet size and interval passed in count
    // only when the pipe is created.
    if (Pipe* p = find_pipe(ep, in))
        return *p;
    auto p = std::make_unique<Pipe>();
    p->ep = ep;
    p->in = ep == 0 ? false : in;
    p->type = type;
    // Zero would break step(): with a packet size of 0 an OUT transfer would never advance, and
    // with an interval of 0 an interrupt pipe would be polled again in the same frame.
    p->max_packet = max_packet ? max_packet : 64;
    p->interval = interval ? interval : 1;
    pipes_.push_back(std::move(p));
    // The vector holds pointers, so this reference stays valid when more pipes are added, even
    // from a callback in the middle of a transaction.
    return *pipes_.back();
}

// Direction and length come from the setup packet itself. 80 06 00 01 00 00 12 00 has bit 7 of the
// first byte set, so it is IN, with length 0x0012 = 18. Unlike transfer() and submit(), this
// queues without looking at state_.
void UsbHost::control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out, Next then) {
    Transfer t;
    t.id = next_id_++;
    t.control = true;
    t.setup = setup;
    t.in = setup[0] & 0x80;
    t.length = le16(&setup[6]);
    if (!t.in)
        t.data = std::move(out);
    t.then = std::move(then);
    Pipe& p = pipe(0, false, kControlType, max_packet0_);
    p.queue.push_back(std::move(t));
    kick();
}

void UsbHost::transfer(uint8_t ep, bool in, std::vector<uint8_t> data, uint32_t length, Next then) {
    Transfer t;
    t.id = next_id_++;
    t.then = std::move(then);
    t.in = in;
    t.length = length;
    if (!in)
        t.data = std::move(data);
    enqueue(std::move(t), ep, in);
}

// For callers that bring their own callback. It can run before this returns, and so before the
// caller knows the id: endpoint 0 without a setup packet ends at once as stalled, and enqueue()
// ends the transfer at once if the device is not ready.
uint64_t UsbHost::submit(uint8_t ep, bool in, const std::array<uint8_t, 8>* setup,
                         std::vector<uint8_t> data, uint32_t length, TransferDone done) {
    Transfer t;
    t.id = next_id_++;
    const uint64_t id = t.id;
    t.done = std::move(done);
    if (ep == 0) {
        if (!setup) {
            t.done(Status::Stall, {});
            return id;
        }
        t.control = true;
        t.setup = *setup;
        t.in = (*setup)[0] & 0x80;
        t.length = le16(&(*setup)[6]);
        if (!t.in)
            t.data = std::move(data);
    } else {
        t.in = in;
        t.length = length;
        if (!in)
            t.data = std::move(data);
    }
    enqueue(std::move(t), ep, in);
    return id;
}

// The direction is the pipe's own, so data is dropped for an IN pipe and length does not limit
// what an OUT pipe sends. There is no check of state_ here.
void UsbHost::push(Pipe& p, std::vector<uint8_t> data, uint32_t length, Next then) {
    Transfer t;
    t.id = next_id_++;
    t.in = p.in;
    t.length = length;
    if (!p.in)
        t.data = std::move(data);
    t.then = std::move(then);
    p.queue.push_back(std::move(t));
    kick();
}

void UsbHost::enqueue(Transfer t, uint8_t ep, bool in) {
    // A transfer is accepted only while enumerating or configured. In other states it ends now
    // with NoAnswer, because nothing might ever come to serve its queue.
    if (state_ != State::Configured && state_ != State::Enumerating) {
        if (t.done)
            t.done(Status::NoAnswer, {});
        else
            resume(t.then, Status::NoAnswer, {});
        return;
    }
    Pipe* p = find_pipe(ep, in);
    if (!p) {
        // From the configuration: the endpoint's type and packet size.
        uint8_t type = kBulkType;
        uint16_t max = 64;
        uint8_t interval = 1;
        // The search does not stop at a match, so if several alternate settings list the same
        // endpoint, the last one decides. An endpoint that is not listed is treated as bulk with
        // 64-byte packets.
        for (const auto& i : info_.interfaces)
            for (const auto& e : i.endpoints)
                if ((e.address & 0x0F) == ep && static_cast<bool>(e.address & 0x80) == in) {
                    type = e.attributes & 3;
                    max = e.max_packet;
                    interval = e.interval;
                }
        if (ep == 0) {
            type = kControlType;
            max = max_packet0_;
        }
        p = &pipe(ep, in, type, max, interval);
    }
    p->queue.push_back(std::move(t));
    kick();
}

// The data handed back is what an IN transfer had received so far, or the whole buffer of an OUT
// transfer. The entry is erased before the callback runs, and the function returns right after it,
// because the callback may change the queues the loops walk over.
bool UsbHost::cancel(uint64_t id) {
    for (auto& p : pipes_) {
        for (auto it = p->queue.begin(); it != p->queue.end(); ++it) {
            if (it->id != id)
                continue;
            // One in progress may have moved data already; it ends here.
            Transfer t = std::move(*it);
            p->queue.erase(it);
            if (t.done)
                t.done(Status::Cancelled, std::move(t.data));
            else
                resume(t.then, Status::Cancelled, std::move(t.data));
            return true;
        }
    }
    return false;
}

// A negative ep resets all pipes but the control pipe; otherwise ep is an endpoint address with
// the direction in bit 7, so 0x81 means endpoint 1 IN. The control pipe is left out because each
// setup packet sets its toggle anew.
void UsbHost::reset_toggles(int ep) {
    for (auto& p : pipes_)
        if (p->ep != 0 &&
            (ep < 0 || ((ep & 0x0F) == p->ep && static_cast<bool>(ep & 0x80) == p->in)))
            p->toggle = false;
}

// Makes sure a tick is coming: at once if the bus is idle, else when the
// transaction on it ends. Inside tick() nothing is needed: it looks at every
// pipe before it schedules the next one.
void UsbHost::kick() {
    if (!sof_running_ || in_tick_ || suspended_)
        return;
    if (tick_event_) {
        // A tick that marks the end of a transaction will look at the queues itself, so it stays.
        // One that merely waits for the next frame or a retry time would come too late for new
        // work, so it is replaced by an earlier one.
        if (!idle_wait_)
            return;
        clock_.cancel(tick_event_);
        tick_event_ = 0;
    }
    idle_wait_ = false;
    tick_event_ = clock_.schedule_at(std::max(clock_.event_now(), busy_until_), [this] {
        tick_event_ = 0;
        tick();
    });
}

void UsbHost::frame_start() {
    // Frame numbers have 11 bits, so 0x7FF is followed by 0. The start time moves by exactly one
    // frame rather than to the current time, which keeps SOFs on a fixed grid even if the tick
    // comes late.
    frame_ = static_cast<uint16_t>((frame_ + 1) & 0x7FF);
    frame_start_ += kFrameTime;
    dev_.bus_sof(frame_);
}

void UsbHost::tick() {
    if (!sof_running_ || suspended_)
        return; // a suspended bus carries nothing, not even SOFs
    in_tick_ = true;
    Picoseconds now = clock_.event_now();
    // Catches up on every frame boundary passed since the last tick, so the device gets one SOF
    // for each.
    while (now >= frame_start_ + kFrameTime)
        frame_start();
    // The SOF packet occupies the start of the frame; no transaction may begin before it is over.
    now = std::max(now, frame_start_ + bits(kSofBits));
    const Picoseconds next_sof = frame_start_ + kFrameTime;
    // Control pipes first, then the others in turn.
    Pipe* chosen = nullptr;
    // A control pipe that waits out a retry gap is skipped, so it does not hold up the other
    // pipes.
    for (auto& p : pipes_)
        if (p->type == kControlType && !p->queue.empty() && p->ready_at <= now) {
            chosen = p.get();
            break;
        }
    // rr_ is the pipe to look at first, one past the last one served. With three pipes and rr_ = 2
    // the order is 2, 0, 1; if pipe 0 is taken (k = 1), rr_ becomes (2 + 1 + 1) % 3 = 1.
    for (size_t k = 0; !chosen && k < pipes_.size(); ++k) {
        Pipe& p = *pipes_[(rr_ + k) % pipes_.size()];
        if (!p.queue.empty() && p.ready_at <= now) {
            chosen = &p;
            rr_ = (rr_ + k + 1) % pipes_.size();
        }
    }
    // Unless something better turns up, the next tick is the next SOF. A transaction starts only
    // if its largest packet (512 data bits for a 64-byte pipe) plus overhead and guard time still
    // fits in this frame; otherwise it waits for the next one.
    Picoseconds next = next_sof;
    idle_wait_ = true;
    if (chosen &&
        now + bits(kTransactionBits + 8u * chosen->max_packet) + kFrameGuard <= next_sof) {
        // step() takes its start time from here, since `now` may lie after the event's own time
        // because of the SOF.
        busy_now_ = now;
        const unsigned used = step(*chosen);
        next = now + bits(used);
        busy_until_ = next;
        idle_wait_ = false;
    } else if (!chosen) {
        // Nothing is ready yet, so wake at the earliest retry or poll time if that comes before
        // the next SOF.
        for (auto& p : pipes_)
            if (!p->queue.empty() && p->ready_at > now)
                next = std::min(next, p->ready_at);
    }
    in_tick_ = false;
    if (!sof_running_ || suspended_ || tick_event_)
        return; // the bus went down or was suspended from a callback
    tick_event_ = clock_.schedule_at(next, [this] {
        tick_event_ = 0;
        tick();
    });
}

void UsbHost::finish(Pipe& p, Status s) {
    // The transfer leaves the queue before its callback runs, so the callback can queue more work
    // or take the bus down. It may thereby destroy the pipe, so callers must not touch the pipe or
    // the transfer after finish().
    Transfer t = std::move(p.queue.front());
    p.queue.pop_front();
    if (t.done)
        t.done(s, std::move(t.data));
    else
        resume(t.then, s, std::move(t.data));
}

// The status stage of a control transfer is always DATA1.
void UsbHost::to_status(Pipe& p, Transfer& t) {
    t.stage = Transfer::Stage::Status;
    p.toggle = true;
}

// One transaction of the pipe's first transfer; returns its bits on the bus.
unsigned UsbHost::step(Pipe& p) {
    Transfer& t = p.queue.front();
    const uint8_t addr = info_.address;
    const Picoseconds now = busy_now_;
    const auto no_answer = [&]() -> unsigned {
        // The count goes back to 0 with each packet that gets through, so a transfer fails only
        // after more than kRetries missed answers since the last success.
        if (++t.errors > kRetries) {
            finish(p, Status::NoAnswer);
        } else {
            p.ready_at = now + kRetryGap;
        }
        return kNoAnswerBits;
    };
    // Set at the first transaction and not when queued, so time spent behind other transfers does
    // not count towards the control timeout.
    if (!t.started)
        t.started = now;
    const auto nak = [&]() -> unsigned {
        if (t.control && now - *t.started >= kControlTimeout) {
            log("control transfer " + hex_bytes({t.setup.begin(), t.setup.end()}) +
                ": answered NAK for " + std::to_string(kControlTimeout / kSecond) + " s, given up");
            finish(p, Status::NoAnswer);
            return kHandshakeOnlyBits;
        }
        // NAK means "not now", so the transfer stays at the head of the queue and only the next
        // attempt is delayed: a short gap for control, the endpoint's interval for interrupt, the
        // next frame for the rest. Only control transfers give up in time.
        if (p.type == kControlType)
            p.ready_at = now + kRetryGap;
        else if (p.type == kInterruptType)
            p.ready_at = frame_start_ + p.interval * kFrameTime;
        else
            p.ready_at = frame_start_ + kFrameTime;
        return kHandshakeOnlyBits;
    };
    const auto stall = [&]() -> unsigned {
        finish(p, Status::Stall);
        return kHandshakeOnlyBits;
    };
    if (t.control && t.stage == Transfer::Stage::Setup) {
        const UsbHandshake h = dev_.setup(addr, 0, t.setup);
        // USB does not allow a device to answer SETUP with NAK, so it is counted as no answer
        // instead of being retried until the timeout.
        if (h == UsbHandshake::None || h == UsbHandshake::Nak)
            return no_answer();
        if (h == UsbHandshake::Stall)
            return stall();
        t.errors = 0;
        p.toggle = true; // the first data packet and the status are DATA1
        // A request with length 0 has no data stage and goes straight to its status. The 64 bits
        // returned below are the eight setup bytes.
        t.stage = t.length ? Transfer::Stage::Data : Transfer::Stage::Status;
        p.ready_at = now;
        return kTransactionBits + 64;
    }
    // Example: a read of 18 bytes has its status stage OUT, while a request without data has it
    // IN, even if the setup packet says device-to-host.
    const bool status = t.control && t.stage == Transfer::Stage::Status;
    // The status stage goes the other way from the data (IN without data).
    const bool in = status ? !(t.in && t.length) : t.in;
    if (in) {
        Usb::InPacket pk = dev_.in(addr, p.ep);
        if (pk.handshake == UsbHandshake::None)
            return no_answer();
        if (pk.handshake == UsbHandshake::Nak)
            return nak();
        if (pk.handshake == UsbHandshake::Stall)
            return stall();
        t.errors = 0;
        const auto used = static_cast<unsigned>(kTransactionBits + 8 * pk.data.size());
        // Set before the toggle check, so a repeated packet also waits for the interrupt interval.
        // Other pipes may go on as soon as this transaction is off the bus.
        if (p.type != kInterruptType)
            p.ready_at = now;
        else
            p.ready_at = frame_start_ + p.interval * kFrameTime;
        if (pk.data1 != p.toggle)
            return used; // a repeat of a packet already taken
        // Flipped only for a packet with the expected toggle; a repeat leaves both the toggle and
        // the data as they were.
        p.toggle = !p.toggle;
        if (status) {
            finish(p, Status::Ok);
            return used;
        }
        // Bytes beyond the requested length are dropped. With length 100 and 64-byte packets, the
        // first packet leaves room for 36, so only 36 bytes of a second full packet are kept.
        const size_t room = t.length > t.data.size() ? t.length - t.data.size() : 0;
        t.data.insert(t.data.end(), pk.data.begin(),
                      pk.data.begin() + static_cast<long>(std::min(room, pk.data.size())));
        // A short packet ends the data early: 26 bytes answered to a request for 255 are complete,
        // as 26 is below 64. A transfer that reaches its length ends without waiting for a
        // zero-length packet.
        if (pk.data.size() < p.max_packet || t.data.size() >= t.length) {
            if (t.control)
                to_status(p, t);
            else
                finish(p, Status::Ok);
        }
        return used;
    }
    // OUT: the next packet of the data, or a zero-length status.
    const size_t n = status ? 0 : std::min<size_t>(p.max_packet, t.data.size() - t.offset);
    const std::span<const uint8_t> chunk(t.data.data() + t.offset, n);
    const UsbHandshake h = dev_.out(addr, p.ep, p.toggle, chunk);
    if (h == UsbHandshake::None)
        return no_answer();
    if (h == UsbHandshake::Nak)
        return nak();
    if (h == UsbHandshake::Stall)
        return stall();
    t.errors = 0;
    p.toggle = !p.toggle;
    p.ready_at = now;
    const auto used = static_cast<unsigned>(kTransactionBits + 8 * n);
    if (status) {
        finish(p, Status::Ok);
        return used;
    }
    // Advanced only after the device accepted the packet, so a NAK or a missing answer sends the
    // same bytes again with the same toggle.
    t.offset += n;
    if (t.offset >= t.data.size()) {
        if (t.control)
            to_status(p, t);
        else
            finish(p, Status::Ok);
    }
    return used;
}

// --- Attach, reset, enumeration ---

void UsbHost::after(Picoseconds dt, Next step) {
    // There is a single timed step at a time: a new one replaces the one still pending.
    if (step_event_)
        clock_.cancel(step_event_);
    step_ = std::move(step);
    step_event_ = clock_.schedule_in(dt, [this] {
        step_event_ = 0;
        const Next step = step_; // the step may set up the next one
        run_step(step);
    });
}

// The timed steps of the attach, the reset and the enumeration.
void UsbHost::run_step(const Next& n) {
    switch (n.kind) {
    case Next::StartReset:
        start_reset();
        return;
    case Next::ResetEnd:
        // The reset is released before the frames start. The kick brings the first tick at once,
        // and the device then sees SOFs for the whole recovery time before enumeration begins.
        dev_.bus_reset(false);
        sof_running_ = true;
        frame_start_ = clock_.event_now() - kFrameTime; // the first SOF now
        busy_until_ = 0;
        kick();
        after(kResetRecovery, next(Next::Enumerate));
        return;
    case Next::Enumerate:
        enumerate();
        return;
    case Next::AddressRecovered:
        // From here on step() sends its transactions to address 1, until detach_all() clears
        // info_.
        info_.address = 1;
        read_descriptors(n.gen);
        return;
    default:
        return;
    }
}

void UsbHost::set_pullup(bool connected) {
    // Only a change of level counts, so setting the pull-up again does not restart a running
    // enumeration.
    if (connected == pullup_)
        return;
    pullup_ = connected;
    dev_.set_attached(connected);
    if (connected) {
        log("attach: the device's pull-up is on D+ (full speed)");
        dev_.bus_suspend(); // an idle bus until the reset
        state_ = State::Debounce;
        // Each new attach gets the full number of attempts; the resets made by enumerate_failed()
        // do not pass through here.
        attempts_ = 0;
        after(kDebounce, next(Next::StartReset));
    } else {
        log("detach: the pull-up is off D+");
        detach_all();
        state_ = State::Detached;
    }
    change();
}

// Used for a real detach and also ahead of each bus reset, since both lose all pipes, toggles and
// descriptors. pullup_ and attempts_ are left to the callers.
void UsbHost::detach_all() {
    // Raised before the transfers are cancelled, so anything their callbacks run already sees the
    // new generation.
    ++generation_;
    if (step_event_)
        clock_.cancel(step_event_);
    step_event_ = 0;
    if (tick_event_)
        clock_.cancel(tick_event_);
    tick_event_ = 0;
    // Must fall before the callbacks below run: kick() does nothing while it is false, so work
    // they queue cannot schedule a tick on a dead bus.
    sof_running_ = false;
    suspended_ = false;
    // Whatever was queued ends now (the drivers' polls, the USB/IP server's).
    auto pipes = std::move(pipes_);
    pipes_.clear();
    for (auto& p : pipes)
        while (!p->queue.empty())
            finish(*p, Status::Cancelled);
    cdc_ = Cdc{};
    hids_.clear();
    msc_ = Msc{};
    info_ = UsbDeviceInfo{};
}

void UsbHost::start_reset() {
    // This also cancels any pending step, so the ResetEnd set up below is the only one.
    detach_all();
    ++attempts_;
    state_ = State::Reset;
    log("bus reset (" + std::to_string(kResetTime / kMillisecond) + " ms)");
    dev_.bus_reset(true);
    after(kResetTime, next(Next::ResetEnd));
    change();
}

void UsbHost::enumerate_failed(const std::string& why) {
    log("enumeration: " + why);
    // attempts_ was raised by start_reset(), so it counts resets since the attach. Until the limit
    // is reached, each failure starts over with a complete bus reset; after it the state is
    // Failed, and enqueue() answers NoAnswer.
    if (attempts_ >= kAttempts) {
        log("device not accepted after " + std::to_string(kAttempts) + " attempts");
        const bool keep_pullup = pullup_;
        detach_all();
        pullup_ = keep_pullup;
        dev_.bus_suspend(); // no more frames: the bus idles
        state_ = State::Failed;
        change();
        return;
    }
    start_reset();
}

void UsbHost::suspend(bool s) {
    // Without running frames there is nothing to suspend; detach_all() clears suspended_ together
    // with sof_running_. Queued transfers stay in their pipes during a suspend and go on after the
    // resume.
    if (s == suspended_ || !sof_running_)
        return;
    suspended_ = s;
    if (s) {
        log("suspend: SOFs stop");
        dev_.bus_suspend();
    } else {
        log("resume");
        dev_.bus_resume();
        // Put one frame back, so the next tick sends a single SOF. With the old value tick() would
        // make up for every frame of the suspend at once.
        frame_start_ = clock_.event_now() - kFrameTime;
        busy_until_ = 0;
        kick();
    }
}

} // namespace sim

namespace sim {

namespace {
// next_in() in restore() reads these fields back in the same order; the two must change together.
void save_next(SnapshotWriter& out, uint8_t kind, uint64_t gen, uint32_t a, uint32_t b,
               const std::vector<uint8_t>& data) {
    out.u8(kind);
    out.u64(gen);
    out.u32(a);
    out.u32(b);
    out.bytes(data.data(), data.size());
}

[[noreturn]] void corrupt_usb() {
    throw SnapshotError("the snapshot's USB host section is corrupt");
}
} // namespace

// Snapshots: the host's whole state, in the order of the members: the bus
// and its events, what enumeration read, the pipes with their transfers in
// flight (each with what follows it), the drivers and the mass-storage
// commands queued. Another user's transfer or command (a callback that is
// not the host's) cannot be saved: the snapshot is refused.
void UsbHost::save(SnapshotWriter& out) const {
    // All refusals come before the first byte is written, so a refused snapshot leaves nothing
    // half done in the writer.
    if (claimed_)
        throw SnapshotError("the USB device is held by a USB/IP client; snapshots cannot hold a "
                            "live client's connection");
    for (const auto& p : pipes_)
        for (const auto& t : p->queue)
            if (t.done)
                throw SnapshotError("the USB host has a transfer of the USB/IP client in flight; "
                                    "snapshots cannot hold a live client's requests");
    for (const auto& c : msc_.queue)
        if (c.done)
            throw SnapshotError("the USB host has a mass-storage command of the scenario in "
                                "progress; take the snapshot after it");
    const auto next_out = [&out](const Next& n) {
        save_next(out, n.kind, n.gen, n.a, n.b, n.data);
    };
    out.u8(static_cast<uint8_t>(state_));
    out.boolean(pullup_);
    out.boolean(suspended_);
    out.boolean(claimed_);
    out.u32(static_cast<uint32_t>(attempts_));
    out.u16(frame_);
    out.u64(frame_start_);
    out.boolean(sof_running_);
    // What enumeration read.
    out.bytes(info_.device_descriptor.data(), info_.device_descriptor.size());
    out.bytes(info_.config_descriptor.data(), info_.config_descriptor.size());
    out.string(info_.manufacturer);
    out.string(info_.product);
    out.string(info_.serial);
    out.u64(info_.interfaces.size());
    for (const auto& f : info_.interfaces) {
        out.u8(f.number);
        out.u8(f.alternate);
        out.u8(f.cls);
        out.u8(f.subclass);
        out.u8(f.protocol);
        out.u16(f.hid_report_length);
        out.u64(f.endpoints.size());
        for (const auto& e : f.endpoints) {
            out.u8(e.address);
            out.u8(e.attributes);
            out.u16(e.max_packet);
            out.u8(e.interval);
        }
    }
    out.u8(info_.configuration);
    out.u8(info_.address);
    out.u8(max_packet0_);
    // The pipes and their transfers.
    out.u64(pipes_.size());
    for (const auto& p : pipes_) {
        out.u8(p->ep);
        out.boolean(p->in);
        out.u8(p->type);
        out.u16(p->max_packet);
        out.u8(p->interval);
        out.boolean(p->toggle);
        out.u64(p->ready_at);
        out.u64(p->queue.size());
        for (const auto& t : p->queue) {
            out.u64(t.id);
            out.boolean(t.control);
            out.pod(t.setup);
            out.boolean(t.in);
            out.u32(t.length);
            out.bytes(t.data.data(), t.data.size());
            out.u64(t.offset);
            out.u8(static_cast<uint8_t>(t.stage));
            out.u32(static_cast<uint32_t>(t.errors));
            out.boolean(t.started.has_value());
            // Written even when the transfer has not started, with 0 as a filler, so the reader
            // can always take a flag and a time.
            out.u64(t.started.value_or(0));
            next_out(t.then);
        }
    }
    out.u64(rr_);
    out.boolean(idle_wait_);
    out.u64(busy_now_);
    out.u64(busy_until_);
    // The callbacks themselves are not data. Only the events go into the snapshot, tick first and
    // then step, and restore() has to attach the matching function to each in that order.
    clock_.save_event(out, tick_event_);
    clock_.save_event(out, step_event_);
    next_out(step_);
    // The drivers.
    out.pod(cdc_);
    out.string(cdc_pending_);
    out.u64(hids_.size());
    for (const auto& h : hids_)
        out.pod(h);
    out.u64(hid_reports_);
    out.boolean(msc_.bound);
    out.u8(msc_.interface);
    out.u8(msc_.in_ep);
    out.u8(msc_.out_ep);
    out.u16(msc_.in_max);
    out.u16(msc_.out_max);
    out.u32(msc_.tag);
    out.u32(msc_.block_size);
    out.u32(msc_.blocks);
    out.string(msc_.inquiry);
    out.boolean(msc_.busy);
    out.u64(msc_.queue.size());
    for (const auto& c : msc_.queue) {
        out.pod(c.cdb);
        out.u8(c.cdb_length);
        out.boolean(c.in);
        out.u32(c.length);
        out.bytes(c.out.data(), c.out.size());
        out.u8(c.origin);
        out.u32(c.lba);
        out.u16(c.count);
    }
    out.u64(next_id_);
    out.u64(generation_);
}

// Reads exactly the sequence save() writes. A corrupt value throws part way through, with the
// members read so far already overwritten.
void UsbHost::restore(SnapshotReader& in) {
    const auto count = [&in](size_t each) {
        const uint64_t n = in.u64();
        // `each` is a lower bound for the bytes one element takes, so a corrupt count is refused
        // before the loop allocates for it. An endpoint takes 5 bytes: with 40 left, a count above
        // 8 is rejected.
        if (n > in.left() / each)
            corrupt_usb();
        return n;
    };
    const auto next_in = [&in]() {
        Next n;
        const uint8_t kind = in.u8();
        // AddressRecovered is taken as the highest kind; one placed after it would be refused here
        // unless this bound moves too.
        if (kind > Next::AddressRecovered)
            corrupt_usb();
        n.kind = static_cast<Next::Kind>(kind);
        n.gen = in.u64();
        n.a = in.u32();
        n.b = in.u32();
        n.data = in.bytes();
        return n;
    };
    const uint8_t state = in.u8();
    if (state > static_cast<uint8_t>(State::Failed))
        corrupt_usb();
    state_ = static_cast<State>(state);
    pullup_ = in.boolean();
    suspended_ = in.boolean();
    claimed_ = in.boolean();
    attempts_ = static_cast<int>(in.u32());
    frame_ = in.u16();
    frame_start_ = in.u64();
    sof_running_ = in.boolean();
    info_ = UsbDeviceInfo{};
    info_.device_descriptor = in.bytes();
    info_.config_descriptor = in.bytes();
    info_.manufacturer = in.string();
    info_.product = in.string();
    info_.serial = in.string();
    for (uint64_t i = 0, n = count(14); i < n; ++i) {
        UsbInterfaceInfo f;
        f.number = in.u8();
        f.alternate = in.u8();
        f.cls = in.u8();
        f.subclass = in.u8();
        f.protocol = in.u8();
        f.hid_report_length = in.u16();
        for (uint64_t k = 0, m = count(5); k < m; ++k) {
            UsbEndpointInfo e;
            e.address = in.u8();
            e.attributes = in.u8();
            e.max_packet = in.u16();
            e.interval = in.u8();
            f.endpoints.push_back(e);
        }
        info_.interfaces.push_back(std::move(f));
    }
    info_.configuration = in.u8();
    info_.address = in.u8();
    max_packet0_ = in.u8();
    pipes_.clear();
    for (uint64_t i = 0, n = count(23); i < n; ++i) {
        auto p = std::make_unique<Pipe>();
        p->ep = in.u8();
        p->in = in.boolean();
        p->type = in.u8();
        p->max_packet = in.u16();
        p->interval = in.u8();
        p->toggle = in.boolean();
        p->ready_at = in.u64();
        for (uint64_t k = 0, m = count(60); k < m; ++k) {
            Transfer t;
            t.id = in.u64();
            t.control = in.boolean();
            in.pod(t.setup);
            t.in = in.boolean();
            t.length = in.u32();
            t.data = in.bytes();
            t.offset = in.u64();
            const uint8_t stage = in.u8();
            // step() computes data.size() - offset without a sign, so an offset past the end would
            // wrap to a huge chunk.
            if (stage > static_cast<uint8_t>(Transfer::Stage::Status) || t.offset > t.data.size())
                corrupt_usb();
            t.stage = static_cast<Transfer::Stage>(stage);
            t.errors = static_cast<int>(in.u32());
            const bool started = in.boolean();
            const Picoseconds at = in.u64();
            if (started)
                t.started = at;
            t.then = next_in();
            p->queue.push_back(std::move(t));
        }
        pipes_.push_back(std::move(p));
    }
    rr_ = in.u64();
    // tick() takes rr_ modulo the number of pipes, so a value equal to that number still works.
    if (rr_ > pipes_.size())
        corrupt_usb();
    idle_wait_ = in.boolean();
    busy_now_ = in.u64();
    busy_until_ = in.u64();
    // Not part of the snapshot, and it must be false: kick() would otherwise schedule nothing.
    in_tick_ = false;
    // The same actions as in kick() and after(). The step callback reads step_ when it fires, so
    // it does not matter that step_ is restored only after the event.
    tick_event_ = clock_.restore_event(in, [this] {
        tick_event_ = 0;
        tick();
    });
    step_event_ = clock_.restore_event(in, [this] {
        step_event_ = 0;
        const Next step = step_;
        run_step(step);
    });
    step_ = next_in();
    in.pod(cdc_);
    cdc_pending_ = in.string();
    hids_.clear();
    for (uint64_t i = 0, n = count(sizeof(Hid)); i < n; ++i) {
        Hid h;
        in.pod(h);
        hids_.push_back(h);
    }
    hid_reports_ = in.u64();
    msc_ = Msc{};
    msc_.bound = in.boolean();
    msc_.interface = in.u8();
    msc_.in_ep = in.u8();
    msc_.out_ep = in.u8();
    msc_.in_max = in.u16();
    msc_.out_max = in.u16();
    msc_.tag = in.u32();
    msc_.block_size = in.u32();
    msc_.blocks = in.u32();
    msc_.inquiry = in.string();
    msc_.busy = in.boolean();
    for (uint64_t i = 0, n = count(37); i < n; ++i) {
        Msc::Command c;
        in.pod(c.cdb);
        c.cdb_length = in.u8();
        c.in = in.boolean();
        c.length = in.u32();
        c.out = in.bytes();
        const uint8_t origin = in.u8();
        // The length is checked against the fixed command block it describes. `done` stays empty,
        // in line with save(), which refuses commands that have one.
        if (origin > Msc::Command::Write || c.cdb_length > c.cdb.size())
            corrupt_usb();
        c.origin = static_cast<Msc::Command::Origin>(origin);
        c.lba = in.u32();
        c.count = in.u16();
        msc_.queue.push_back(std::move(c));
    }
    // Continuing the old count keeps new ids distinct from those of the restored transfers.
    // generation_ likewise has to match the gen stored in the restored follow-up steps.
    next_id_ = in.u64();
    generation_ = in.u64();
}

} // namespace sim
