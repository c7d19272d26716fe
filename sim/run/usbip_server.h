// The board's USB device served over USB/IP (boardsim --usbip PORT), so that
// a Linux host's usbip tools can list it (`usbip --tcp-port PORT list -r
// 127.0.0.1`) and, with the vhci-hcd module, attach it and use it with the
// kernel's own drivers.
//
// The protocol (Linux Documentation/usb/usbip_protocol.rst), all fields big
// endian: OP_REQ_DEVLIST / OP_REP_DEVLIST list the one device once the
// board's host has it configured (bus id "1-1"); OP_REQ_IMPORT /
// OP_REP_IMPORT hand it to the connection, which then carries
// USBIP_CMD_SUBMIT / USBIP_RET_SUBMIT and USBIP_CMD_UNLINK /
// USBIP_RET_UNLINK. While a connection has the device imported, the board
// host's class drivers let go of it (UsbHost::claim) and take it back when
// the connection closes. As the Linux server's stub does, SET_ADDRESS is
// answered here (the device keeps the address the board's host gave it),
// and a SET_CONFIGURATION or CLEAR_FEATURE(ENDPOINT_HALT) that succeeds
// starts the endpoints' data toggles again at DATA0. Isochronous transfers
// are answered with an error (the device model has no isochronous
// endpoints).
//
// Determinism: the server only listens on 127.0.0.1 and is polled by the
// run between its slices: a request takes effect at the virtual time of the
// slice boundary at which it is read, as the live page's inputs do; replies
// are written as the transfers complete, at the next poll. What the network
// does therefore only chooses when inputs come, never how the simulation
// treats them.
#pragma once

#include "sim/devices/usb_host.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::run {

class UsbipServer {
public:
    explicit UsbipServer(UsbHost& host);
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port). False with a reason.
    bool listen(int port, std::string& error);
    int port() const { return port_; }
    // Accepts connections, reads what they sent, hands complete requests to
    // the host and writes the replies that are ready. Never blocks.
    void poll();

private:
    struct Connection {
        int fd = -1;
        std::vector<uint8_t> in, out;
        bool imported = false;
        bool closed = false;
        // Submitted URBs not yet answered: seqnum -> the host's transfer id.
        std::map<uint32_t, uint64_t> pending;
    };
    void handle(Connection& c);
    bool handle_op(Connection& c);
    bool handle_urb(Connection& c);
    void device_record(std::vector<uint8_t>& out, bool interfaces) const;
    void reply_submit(const std::shared_ptr<Connection>& c, uint32_t seqnum, int32_t status,
                      const std::vector<uint8_t>& data, bool in);
    void close(Connection& c);

    UsbHost& host_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
};

} // namespace sim::run
