// The live page's HTTP server (cpp-httplib), on the loopback interface only.
//
// It serves the page's own files, built into the program (assets.h), and a
// small API over the Hub; nothing else, and nothing from the file system:
//
//   GET  /                   the page (also /app.js, /style.css, /favicon.svg)
//   GET  /api/info           what runs: image, panel, end of the run, ports
//   GET  /api/events         server-sent events: "state" with the status and
//                            the serial output since the last event
//   GET  /api/frame?have=V   the panel's picture after version V (long poll;
//                            204 when none came): binary, see below
//   GET  /api/text?font=F    the panel's text as boardsim reads it back
//   GET  /api/screenshot.png the panel now, the bytes --screenshot writes
//   POST /api/command        a command as JSON (hub.h: parse_command)
//
// A frame is a 12-byte header (little-endian u32 version, u16 x, y, w, h)
// and the w x h RGB565 pixels of the rectangle that changed since version V,
// row by row, little-endian; the whole panel when the page's version is no
// longer kept. The page widens them as the PNG writer does.
//
// Safe by default, since any web page the user opens can make the browser
// send requests to 127.0.0.1:
//   - bound to 127.0.0.1, and any peer outside 127.0.0.0/8 is refused;
//   - a Host header that is not a loopback name (127.0.0.1, localhost, [::1],
//     with any port) is refused with 403, so a foreign name that resolves to
//     127.0.0.1 (DNS rebinding) cannot read or drive the board;
//   - commands must be POSTed as application/json (a cross-site form cannot
//     send that without a CORS preflight, which is never granted), and an
//     Origin header, when the browser sends one, must be a loopback origin;
//   - an API request the browser marks as coming from another site's page
//     (Sec-Fetch-Site: cross-site or same-site) is refused;
//   - the page's scripts and styles come from the server only (a strict
//     Content-Security-Policy), and the page may not be framed;
//   - bodies are at most 16 KiB (chunked ones too: 413), a serial text at
//     most 4 KiB, the command queue, event streams (32 pages) and waiting
//     frame requests are bounded; a repeated Host header is refused (400);
//   - every connection has a thread of its own (at most kMaxConnections),
//     each read of a request waits at most kReadTimeoutSeconds and an idle
//     kept-alive connection is closed after kKeepAliveSeconds, so slow or
//     idle clients never keep the page's own requests waiting.
#pragma once

#include "sim/web/hub.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace sim::web {

// What /api/info tells; fixed for the run.
struct RunInfo {
    std::string image;   // the image's file name (without its directory)
    std::string panel;   // the controller's name
    std::string version; // boardsim's
    Picoseconds end = 0; // kMaxDuration: no end
    bool gdb = false;
};

// A Host header naming the loopback interface: 127.0.0.1, localhost or
// [::1], optionally with a port.
bool loopback_host(std::string_view host);
// An Origin header of a page served from the loopback interface
// ("http://127.0.0.1:8080"); "null" and every other origin are not.
bool loopback_origin(std::string_view origin);
// A peer address (as the socket gives it) on the loopback interface.
bool loopback_peer(std::string_view address);

class WebServer {
public:
    static constexpr size_t kMaxBody = 16 * 1024;
    // Connections served at once (one thread each); more wait their turn.
    static constexpr size_t kMaxConnections = 256;
    static constexpr int kReadTimeoutSeconds = 2;
    static constexpr int kKeepAliveSeconds = 2;
    static constexpr int kMaxStreams = 32;
    static constexpr int kMaxFrameWaiters = 8;

    WebServer(Hub& hub, RunInfo info);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds 127.0.0.1:port (0: a free port). False and a one-line reason.
    bool listen(int port, std::string& error);
    int port() const { return port_; }
    // Serves on a thread of its own until stop().
    void start();
    void stop();

private:
    void routes();

    Hub& hub_;
    RunInfo info_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> streams_{0};
    std::atomic<int> frame_waiters_{0};
};

} // namespace sim::web
