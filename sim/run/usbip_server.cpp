/*
 * Offers the board's USB device to USB/IP clients over non-blocking TCP sockets. poll() does the
 * socket work: it accepts clients, gathers their bytes in an input buffer, lets handle() take
 * whole messages from it and sends what has collected in the output buffer. A connection begins
 * with list or import requests; a successful import claims the host and switches it to URB
 * commands. URBs go to the host, whose callback queues the reply, so one that completes later is
 * sent by a later poll(). listen() comes first, as poll() does nothing without a listening socket.
 */
#include "sim/run/usbip_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::run {

namespace {
constexpr uint16_t kVersion = 0x0111;
// A request code is its reply's code with the top bit set.
constexpr uint16_t kReqDevlist = 0x8005, kRepDevlist = 0x0005;
constexpr uint16_t kReqImport = 0x8003, kRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr uint32_t kBusnum = 1;
constexpr uint32_t kSpeedFull = 2; // enum usb_device_speed
// The one bus id on offer; an import has to name it exactly.
constexpr const char* kBusid = "1-1";
constexpr const char* kPath = "/sys/devices/platform/boardsim/usb1/1-1";
// Linux errno values the client's URBs complete with.
constexpr int32_t kEpipe = -32, kEproto = -71, kEconnreset = -104, kEnoent = -2, kExdev = -18;
// The most a client may ask to move in one URB (Linux's own limit for the
// buffers of one submission is far beyond what a full-speed device moves).
constexpr uint32_t kMaxTransfer = 1u << 20;
constexpr int32_t kMaxPackets = 1024; // isochronous descriptors of one URB

// USB/IP integers travel in network byte order: 0x0111 is sent as 01 11.
void put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        o.push_back(static_cast<uint8_t>(v >> s));
}
// A fixed-width text field: filled up with zeros when short and cut at `width` when long, so the
// fields after it keep their offsets.
void put_text(std::vector<uint8_t>& o, const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i)
        o.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
// The casts come before the shifts because a byte promoted to int could shift into the sign bit.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The host's result as the negative errno a URB completes with; a stall, for example, becomes -32.
int32_t status_of(UsbHost::Status s) {
    switch (s) {
    case UsbHost::Status::Ok:
        return 0;
    case UsbHost::Status::Stall:
        return kEpipe;
    case UsbHost::Status::NoAnswer:
        return kEproto;
    case UsbHost::Status::Cancelled:
        break;
    }
    return kEnoent;
}
} // namespace

UsbipServer::UsbipServer(UsbHost& host) : host_(host) {}

UsbipServer::~UsbipServer() {
    // Closing cancels pending transfers, whose callbacks hold `this`, and gives up the claim. It
    // uses host_, so the host has to outlive the server.
    for (auto& c : connections_)
        close(*c);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

bool UsbipServer::listen(int port, std::string& error) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("--usbip: socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback, so clients have to be on this machine.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
        error = "--usbip: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                std::strerror(errno);
        return false;
    }
    // With port 0 the kernel picks a free port; reading the address back puts the real number in
    // port_.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

// Ends a connection and what it holds in the host. The object stays in the list with fd -1 until
// poll() removes it, and a second call does nothing.
void UsbipServer::close(Connection& c) {
    if (c.fd < 0)
        return;
    ::close(c.fd);
    // Set before the cancels: should cancel() run a callback right away, reply_submit() sees the
    // closed descriptor and returns without erasing from `pending`, which the loop below is
    // walking.
    c.fd = -1;
    c.closed = true;
    for (const auto& [seq, id] : c.pending)
        host_.cancel(id);
    c.pending.clear();
    // The claim belongs to the connection that imported the device; closing one that just asked
    // for the list leaves it alone.
    if (c.imported) {
        c.imported = false;
        host_.claim(false);
    }
}

void UsbipServer::poll() {
    if (listen_fd_ < 0)
        return;
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        // Replies are small and the client waits for them, so they should not be held back to be
        // merged with later data.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Shared, because the callback of a submitted URB keeps the connection alive after it has
        // left the list.
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        connections_.push_back(c);
    }
    for (auto& cp : connections_) {
        Connection& c = *cp;
        if (c.fd < 0)
            continue;
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.insert(c.in.end(), buf, buf + n);
                continue;
            }
            // Zero means the client closed its side. EAGAIN and EINTR only end the reading for
            // this round; other errors end the connection.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                c.closed = true;
            break;
        }
        handle(c);
        while (c.fd >= 0 && !c.out.empty()) {
            // MSG_NOSIGNAL turns a write to a vanished client into an error here instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                c.closed = true;
                break;
            }
            // send() may take part of the buffer; the rest stays at the front for the next try.
            c.out.erase(c.out.begin(), c.out.begin() + n);
        }
        // Acted on after the send loop, so that a device list or a refusal, which set `closed`
        // along with their reply, is offered to the socket first.
        if (c.closed)
            close(c);
    }
    // Removed after the loop, since erasing inside it would invalidate its iterators.
    std::erase_if(connections_, [](const auto& c) { return c->fd < 0; });
}

void UsbipServer::handle(Connection& c) {
    // `imported` is looked at again for each message, so URBs that arrive in the same bytes as the
    // import are read as URBs.
    while (c.fd >= 0 && !c.closed && (c.imported ? handle_urb(c) : handle_op(c))) {
    }
}

// struct usbip_usb_device, and with `interfaces` the usbip_usb_interface
// records of OP_REP_DEVLIST.
void UsbipServer::device_record(std::vector<uint8_t>& o, bool interfaces) const {
    // Reads the descriptor up to byte 17, so the callers come here only when the device is
    // configured.
    const UsbDeviceInfo& d = host_.info();
    put_text(o, kPath, 256);
    put_text(o, kBusid, 32);
    put32(o, kBusnum);
    put32(o, d.address);
    put32(o, kSpeedFull);
    put16(o, d.vendor());
    put16(o, d.product_id());
    put16(o, d.release());
    const auto& dd = d.device_descriptor;
    o.push_back(dd[4]);
    o.push_back(dd[5]);
    o.push_back(dd[6]);
    o.push_back(d.configuration);
    o.push_back(dd[17]);
    // Alternate settings belong to an interface already counted, so setting 0 stands for each: an
    // interface with settings 0 and 1 counts once. The count is sent even when the records are
    // not.
    std::vector<const UsbInterfaceInfo*> list;
    for (const auto& f : d.interfaces)
        if (f.alternate == 0)
            list.push_back(&f);
    o.push_back(static_cast<uint8_t>(list.size()));
    if (!interfaces)
        return;
    for (const auto* f : list) {
        o.push_back(f->cls);
        o.push_back(f->subclass);
        o.push_back(f->protocol);
        // Padding that makes the record four bytes long.
        o.push_back(0);
    }
}

// The operations before an import; false when more bytes are needed.
bool UsbipServer::handle_op(Connection& c) {
    // A request starts with version, code and status, 2 + 2 + 4 bytes.
    if (c.in.size() < 8)
        return false;
    const uint16_t code = get16(&c.in[2]);
    const bool present = host_.state() == UsbHost::State::Configured;
    if (code == kReqDevlist) {
        c.in.erase(c.in.begin(), c.in.begin() + 8);
        put16(c.out, kVersion);
        put16(c.out, kRepDevlist);
        put32(c.out, 0);
        put32(c.out, present ? 1 : 0);
        if (present)
            device_record(c.out, true);
        c.closed = true; // the tools close after the list
        return false;
    }
    if (code == kReqImport) {
        // The bus id field follows the header, 40 bytes together; nothing is consumed until they
        // are in.
        if (c.in.size() < 8 + 32)
            return false;
        // The field is padded with zeros but may fill all 32 bytes without a terminator, hence the
        // bounded length.
        const std::string busid(reinterpret_cast<const char*>(&c.in[8]),
                                strnlen(reinterpret_cast<const char*>(&c.in[8]), 32));
        c.in.erase(c.in.begin(), c.in.begin() + 40);
        // One client at a time: while the host is claimed, another import is refused.
        const bool ok = present && busid == kBusid && !host_.claimed();
        put16(c.out, kVersion);
        put16(c.out, kRepImport);
        // A non-zero status ends the reply here; the device record follows only a success.
        put32(c.out, ok ? 0 : 1);
        if (!ok) {
            c.closed = true;
            return false;
        }
        device_record(c.out, false);
        c.imported = true;
        // Undone by close(), which looks at `imported`.
        host_.claim(true);
        return true;
    }
    // Nothing else is spoken before an import.
    c.closed = true;
    return false;
}

// Queues a RET_SUBMIT: ten 32-bit words and 8 bytes of padding make the 48-byte header, then the
// data of an IN transfer. A connection closed in the meantime gets nothing.
void UsbipServer::reply_submit(const std::shared_ptr<Connection>& cp, uint32_t seqnum,
                               int32_t status, const std::vector<uint8_t>& data, bool in) {
    Connection& c = *cp;
    if (c.fd < 0)
        return;
    // From here an unlink for this number finds nothing and is answered with status 0.
    c.pending.erase(seqnum);
    auto& o = c.out;
    put32(o, kRetSubmit);
    put32(o, seqnum);
    put32(o, 0); // devid, direction, ep: 0 in a reply
    put32(o, 0);
    put32(o, 0);
    put32(o, static_cast<uint32_t>(status));
    put32(o, static_cast<uint32_t>(data.size())); // actual_length, either way
    put32(o, 0);                                  // start_frame
    put32(o, 0);                                  // number_of_packets
    put32(o, 0);                                  // error_count
    for (int i = 0; i < 8; ++i)
        o.push_back(0);
    if (in)
        o.insert(o.end(), data.begin(), data.end());
}

// One URB command after an import; false when more bytes are needed.
bool UsbipServer::handle_urb(Connection& c) {
    if (c.in.size() < 48)
        return false;
    const uint8_t* h = c.in.data();
    const uint32_t command = get32(h), seqnum = get32(h + 4), direction = get32(h + 12),
                   ep = get32(h + 16);
    // The callback needs shared ownership, and `c` is a plain reference, so the owning pointer is
    // looked up.
    std::shared_ptr<Connection> self;
    for (auto& p : connections_)
        if (p.get() == &c)
            self = p;
    if (command == kCmdUnlink) {
        // Read before the erase, which leaves `h` pointing at bytes that have moved.
        const uint32_t victim = get32(h + 20);
        c.in.erase(c.in.begin(), c.in.begin() + 48);
        int32_t status = 0;
        if (auto it = c.pending.find(victim); it != c.pending.end()) {
            const uint64_t id = it->second;
            // Removed before the cancel, so that the callback finds no entry and stays silent.
            c.pending.erase(it);
            // The URB ends without a RET_SUBMIT of its own.
            host_.cancel(id);
            status = kEconnreset;
        }
        put32(c.out, kRetUnlink);
        put32(c.out, seqnum);
        put32(c.out, 0);
        put32(c.out, 0);
        put32(c.out, 0);
        put32(c.out, static_cast<uint32_t>(status));
        // Fills the six words above up to the 48 bytes of a URB header.
        for (int i = 0; i < 24; ++i)
            c.out.push_back(0);
        return true;
    }
    if (command != kCmdSubmit) {
        c.closed = true;
        return false;
    }
    const uint32_t length = get32(h + 24);
    // Signed, so that 0xffffffff, which a client may send for a URB that is not isochronous, reads
    // as -1 and counts as no packets.
    const auto packets = static_cast<int32_t>(get32(h + 32));
    const bool in = direction == 1;
    if (length > kMaxTransfer || packets > kMaxPackets) {
        c.closed = true; // not a sane client
        return false;
    }
    // For an IN transfer `length` is what the client wants back; no data follows the header.
    const size_t out_bytes = in ? 0 : length;
    // Each isochronous descriptor takes 16 bytes. They are consumed although the URB is refused,
    // or the next command would be read from the middle of them.
    const size_t iso_bytes = packets > 0 ? 16u * static_cast<uint32_t>(packets) : 0;
    if (c.in.size() < 48 + out_bytes + iso_bytes)
        return false;
    // Copied out before the erase below invalidates `h`.
    std::array<uint8_t, 8> setup{};
    std::copy(h + 40, h + 48, setup.begin());
    std::vector<uint8_t> data(c.in.begin() + 48, c.in.begin() + 48 + static_cast<long>(out_bytes));
    c.in.erase(c.in.begin(), c.in.begin() + 48 + static_cast<long>(out_bytes + iso_bytes));
    if (packets > 0) {
        reply_submit(self, seqnum, kExdev, {}, in); // isochronous: not served
        return true;
    }
    const uint8_t number = static_cast<uint8_t>(ep & 0x0F);
    // Answered with success but not passed on, so the device keeps the address the board's host
    // already uses for it.
    if (number == 0 && setup[0] == 0x00 && setup[1] == 5) { // SET_ADDRESS
        reply_submit(self, seqnum, 0, {}, in);
        return true;
    }
    // SET_CONFIGURATION and clearing an endpoint's halt make the device start again at DATA0, so
    // the host's toggles have to follow or the two sides would disagree.
    const bool resets_toggles =
        number == 0 && ((setup[0] == 0x00 && setup[1] == 9) ||
                        (setup[0] == 0x02 && setup[1] == 1 && setup[2] == 0 && setup[3] == 0));
    // The endpoint address from the request's index, such as 0x81, or -1 when the request names no
    // endpoint.
    const int toggle_ep = setup[0] == 0x02 ? setup[4] : -1;
    // A placeholder, entered first because submit() may run the callback before it returns the id.
    c.pending[seqnum] = 0;
    const uint64_t id =
        host_.submit(number, in, number == 0 ? &setup : nullptr, std::move(data), length,
                     [this, self, seqnum, in, resets_toggles, toggle_ep](UsbHost::Status s,
                                                                         std::vector<uint8_t> d) {
                         if (s == UsbHost::Status::Cancelled && !self->pending.count(seqnum))
                             return; // unlinked: answered by RET_UNLINK
                         if (s == UsbHost::Status::Ok && resets_toggles)
                             host_.reset_toggles(toggle_ep);
                         reply_submit(self, seqnum, status_of(s), d, in);
                     });
    // The entry is gone if the callback has already replied; storing the id then would leave a
    // finished URB listed as pending.
    if (c.pending.count(seqnum))
        c.pending[seqnum] = id;
    return true;
}

} // namespace sim::run
