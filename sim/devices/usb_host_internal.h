// What the host's two source files share: the bus-time constants, the
// pipes and transfers, little-endian helpers (usb_host.h has the model).
#pragma once

#include "sim/devices/usb_host.h"

#include <deque>
#include <optional>

namespace sim {

namespace usb_host_detail {
constexpr uint8_t kControlType = 0, kIsoType = 1, kBulkType = 2, kInterruptType = 3;

// Full speed: 12 Mbit/s, a bit every 1/12 us (83 333.33 ps).
constexpr Picoseconds bits(uint64_t n) {
    return (n * 250'000 + 1) / 3;
}
constexpr Picoseconds kFrameTime = kMillisecond;
constexpr Picoseconds kFrameGuard = 10 * kMicrosecond;
constexpr unsigned kSofBits = 35 + 8;
// Token 35, gap 8, data 35 (+ 8 per byte), gap 8, handshake 19, gap 8.
constexpr unsigned kTransactionBits = 35 + 8 + 35 + 8 + 19 + 8;
constexpr unsigned kHandshakeOnlyBits = 35 + 8 + 19 + 8;
constexpr unsigned kNoAnswerBits = 35 + 18 + 8;
constexpr Picoseconds kRetryGap = 50 * kMicrosecond;
constexpr int kRetries = 2;
constexpr Picoseconds kDebounce = 100 * kMillisecond;
constexpr Picoseconds kResetTime = 10 * kMillisecond;
constexpr Picoseconds kResetRecovery = 10 * kMillisecond;
constexpr Picoseconds kSetAddressRecovery = 2 * kMillisecond;
constexpr int kAttempts = 3;
// A control transfer the device keeps answering NAK fails after this long
// (Linux's USB_CTRL_GET_TIMEOUT).
constexpr Picoseconds kControlTimeout = 5 * kSecond;

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline std::array<uint8_t, 8> setup_packet(uint8_t type, uint8_t request, uint16_t value,
                                           uint16_t index, uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}
std::string hex_bytes(const std::vector<uint8_t>& data, size_t most = 64);
} // namespace usb_host_detail

struct UsbHost::Transfer {
    enum class Stage : uint8_t { Setup, Data, Status };
    uint64_t id = 0;
    bool control = false;
    std::array<uint8_t, 8> setup{};
    bool in = false;           // the data's direction
    uint32_t length = 0;       // IN: the most to read
    std::vector<uint8_t> data; // OUT: to send; IN: read so far
    size_t offset = 0;         // OUT: sent so far
    Stage stage = Stage::Setup;
    int errors = 0;
    std::optional<Picoseconds> started; // its first transaction
    Next then;                          // the host's own transfers: what follows
    TransferDone done;                  // another user's (submit()): its callback
};

struct UsbHost::Pipe {
    uint8_t ep = 0;
    bool in = false;
    uint8_t type = 0;
    uint16_t max_packet = 64;
    uint8_t interval = 1;
    bool toggle = false; // the next DATA0/DATA1
    Picoseconds ready_at = 0;
    std::deque<Transfer> queue;
};

} // namespace sim
