// The byte level of the GDB remote serial protocol: framing, checksums,
// hexadecimal and binary encodings. Pure functions and one small state
// machine, no I/O, so that every byte a debugger (or a fuzzer) can send is
// handled here without a socket.
//
// A packet is `$payload#cc`: cc is the modulo-256 sum of the payload bytes in
// two hex digits. Outside a packet the debugger sends `+` (ack), `-` (please
// retransmit) and the single byte 0x03 (interrupt, the user's Ctrl-C). Binary
// data (the X packet, qXfer replies) escapes `$`, `#`, `}` and `*` as `}`
// followed by the byte XOR 0x20.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// The largest payload the server accepts, and what it advertises as
// PacketSize. Replies are kept within it as well.
constexpr size_t kMaxPacket = 4096;

uint8_t checksum(std::string_view payload);
// `$payload#cc`. The payload is sent as it is; binary replies escape first.
std::string frame(std::string_view payload);

std::string hex_encode(const uint8_t* data, size_t length);
inline std::string hex_encode(std::string_view text) {
    return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// False for an odd number of digits or a character that is not a hex digit.
bool hex_decode(std::string_view hex, std::vector<uint8_t>& out);
// One to eight hex digits, nothing else.
bool parse_hex_u32(std::string_view text, uint32_t& value);
// A register value on the wire: exactly eight hex digits, least significant
// byte first.
std::string hex_u32_le(uint32_t value);
bool parse_hex_u32_le(std::string_view text, uint32_t& value);

// `}`-escaping of binary data.
std::string escape_binary(const uint8_t* data, size_t length);
// False for a `}` at the very end (an escape with nothing to escape).
bool unescape_binary(std::string_view data, std::vector<uint8_t>& out);

// Splits the byte stream from the debugger into events.
class FrameDecoder {
public:
    struct Event {
        enum class Kind {
            Packet,      // a complete packet with a correct checksum
            BadChecksum, // complete, but the checksum does not match (or is not hex)
            Overlong,    // complete, but the payload was longer than kMaxPacket
            Ack,         // `+`
            Nack,        // `-`
            Interrupt,   // 0x03 outside a packet
        };
        Kind kind;
        std::string payload; // Packet and BadChecksum; empty otherwise
    };

    // Feeds one byte; true if it completed an event, stored in `out`. Bytes
    // outside a packet that mean nothing are dropped.
    bool feed(uint8_t byte, Event& out);
    bool inside_packet() const { return state_ != State::Idle; }

private:
    enum class State { Idle, Payload, Check1, Check2 };
    State state_ = State::Idle;
    std::string payload_;
    bool overlong_ = false;
    uint8_t sum_ = 0;
    int check_high_ = 0;
};

} // namespace sim::gdb
