/*
 * Turns payloads into framed packets and the incoming byte stream back into events, with the hex
 * and binary encodings used inside them. The encoders and parsers keep no state between calls;
 * only FrameDecoder does, because a packet may arrive split at any byte. Its feed() takes one byte
 * at a time through payload and two checksum digits, and reports an event when one is complete.
 * The decoder leaves escapes as they are, so binary data must still go through unescape_binary
 * afterwards.
 */
#include "sim/gdb/packet.h"

namespace sim::gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Takes both cases, although the encoders here write lower case only. The -1 must be tested before
// the result is shifted or combined.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first three have a meaning in the framing or the escaping itself; `*` marks run-length
// encoding in replies, so a plain one would be expanded by the debugger.
bool needs_escape(uint8_t b) {
    return b == '$' || b == '#' || b == '}' || b == '*';
}

} // namespace

uint8_t checksum(std::string_view payload) {
    uint8_t sum = 0;
    for (char c : payload)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

// For example "OK" sums to 0x4f + 0x4b = 0x9a and becomes `$OK#9a`. The four extra bytes reserved
// are `$`, `#` and the two digits.
std::string frame(std::string_view payload) {
    const uint8_t sum = checksum(payload);
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += kDigits[sum >> 4];
    out += kDigits[sum & 15];
    return out;
}

std::string hex_encode(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// An odd length leaves `out` untouched, but a bad digit leaves the bytes decoded before it, so
// `out` counts only when the result is true. Empty input succeeds with no bytes.
bool hex_decode(std::string_view hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool parse_hex_u32(std::string_view text, uint32_t& value) {
    // A ninth digit would push the first out of the top of the 32 bits. `value` is written only
    // after every digit has passed.
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

// 0x08000123 becomes "23010008".
std::string hex_u32_le(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return hex_encode(bytes, 4);
}

bool parse_hex_u32_le(std::string_view text, uint32_t& value) {
    std::vector<uint8_t> bytes;
    // The length test guarantees the four bytes indexed below.
    if (text.size() != 8 || !hex_decode(text, bytes))
        return false;
    value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

std::string escape_binary(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (needs_escape(data[i])) {
            out += '}';
            // `#` (0x23) goes out as `}` followed by 0x03.
            out += static_cast<char>(data[i] ^ 0x20);
        } else {
            out += static_cast<char>(data[i]);
        }
    }
    return out;
}

bool unescape_binary(std::string_view data, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(data[i]);
        if (b == '}') {
            // Steps onto the escaped byte, so that byte is never itself taken for the start of an
            // escape.
            if (++i == data.size())
                return false;
            b = static_cast<uint8_t>(static_cast<uint8_t>(data[i]) ^ 0x20);
        }
        out.push_back(b);
    }
    return true;
}

// `out` is written only when the result is true. 0x03, `+` and `-` are events only in Idle; inside
// a payload they are ordinary data.
bool FrameDecoder::feed(uint8_t byte, Event& out) {
    switch (state_) {
    case State::Idle:
        switch (byte) {
        case '$':
            state_ = State::Payload;
            payload_.clear();
            overlong_ = false;
            sum_ = 0;
            return false;
        case '+':
            out = {Event::Kind::Ack, {}};
            return true;
        case '-':
            out = {Event::Kind::Nack, {}};
            return true;
        case 0x03:
            out = {Event::Kind::Interrupt, {}};
            return true;
        default:
            return false; // line noise between packets
        }
    case State::Payload:
        if (byte == '#') {
            state_ = State::Check1;
        } else if (byte == '$') {
            // An unescaped '$' can only start a packet: the one before was
            // cut short. Start over with the new one.
            payload_.clear();
            overlong_ = false;
            sum_ = 0;
        } else {
            // The sum covers the bytes as sent, escapes included, and goes on past the size limit.
            // An overlong packet can therefore still be told from a damaged one.
            sum_ = static_cast<uint8_t>(sum_ + byte);
            if (payload_.size() < kMaxPacket)
                payload_ += static_cast<char>(byte);
            else
                overlong_ = true;
        }
        return false;
    case State::Check1:
        // A bad digit is kept as -1 and judged only after the second one, so both checksum
        // characters are consumed before the decoder returns to Idle.
        check_high_ = hex_value(static_cast<char>(byte));
        state_ = State::Check2;
        return false;
    case State::Check2: {
        state_ = State::Idle;
        const int low = hex_value(static_cast<char>(byte));
        // The sign tests come first, so a -1 is never shifted.
        const bool good = check_high_ >= 0 && low >= 0 && (check_high_ << 4 | low) == sum_;
        if (!good)
            out = {Event::Kind::BadChecksum, std::move(payload_)};
        else if (overlong_)
            out = {Event::Kind::Overlong, {}};
        else
            out = {Event::Kind::Packet, std::move(payload_)};
        // A moved-from string has no specified content, and an overlong payload was not moved at
        // all; both are dropped here.
        payload_.clear();
        return true;
    }
    }
    return false;
}

} // namespace sim::gdb
