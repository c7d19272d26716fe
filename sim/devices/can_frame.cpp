/*
 * Turns CAN frames into wire bits, a checksum and a bus length, and converts frames and
 * timestamped log lines to and from candump-style text. Checksum and length both start from the
 * same unstuffed bit list, so they agree on the frame layout. In the text direction, the log-line
 * functions handle time and interface and leave the ID#DATA part to the frame functions. The
 * parsers return nothing at the first malformed part and put the reason in the caller's optional
 * error string, which stays untouched on success. No state is kept between calls.
 */
#include "sim/devices/can_frame.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace sim {

bool CanFrame::operator==(const CanFrame& o) const {
    if (id != o.id || extended != o.extended || remote != o.remote || dlc != o.dlc)
        return false;
    // Only the bytes the frame carries count, so leftovers in the rest of the array do not make
    // two frames differ.
    for (unsigned i = 0; i < data_bytes(); ++i)
        if (data[i] != o.data[i])
            return false;
    return true;
}

namespace {

// The unstuffed bits from SOF to the end of the data field.
std::vector<bool> header_and_data(const CanFrame& f) {
    std::vector<bool> bits;
    // Appends the low `width` bits, most significant first, which is the order CAN sends them;
    // higher bits of `value` are dropped.
    auto put = [&](uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i)
            bits.push_back((value >> i) & 1);
    };
    put(0, 1); // SOF, dominant
    if (f.extended) {
        // The 29-bit identifier goes out in two parts, top 11 bits first: 0x12345678 gives 0x48D
        // here and 0x05678 after IDE.
        put(f.id >> 18, 11);
        put(1, 1); // SRR, recessive
        put(1, 1); // IDE
        put(f.id & 0x3FFFF, 18);
        put(f.remote, 1);
        put(0, 2); // r1, r0
    } else {
        put(f.id & 0x7FF, 11);
        put(f.remote, 1);
        put(0, 1); // IDE
        put(0, 1); // r0
    }
    put(f.dlc & 0xF, 4);
    for (unsigned i = 0; i < f.data_bytes(); ++i)
        put(f.data[i], 8);
    return bits;
}

// Bitwise CRC with CAN's polynomial 0x4599, starting from zero. Each input bit is XORed with the
// register's top bit (bit 14) before the shift, and the mask keeps the register at 15 bits. A
// first 1 bit on a zero register leaves 0x4599.
uint16_t crc15(const std::vector<bool>& bits) {
    uint16_t crc = 0;
    for (const bool b : bits) {
        const bool next = b ^ ((crc >> 14) & 1);
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
        if (next)
            crc ^= 0x4599;
    }
    return crc;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Stores the reason if the caller wants one. The parsers ignore the result and return nullopt
// themselves.
bool fail(std::string* error, std::string why) {
    if (error)
        *error = std::move(why);
    return false;
}

} // namespace

uint16_t can_crc15(const CanFrame& frame) {
    return crc15(header_and_data(frame));
}

// Length in bit times, stuff bits included. A standard frame without data has 19 header bits, 15
// CRC bits and 10 trailing bits: 44 before stuffing; an extended one has 64.
unsigned can_bits_on_bus(const CanFrame& frame) {
    std::vector<bool> bits = header_and_data(frame);
    const uint16_t crc = crc15(bits);
    // The CRC joins the list before the stuffing pass because stuffing covers it too; the
    // fixed-form bits after it are never stuffed and are added as constants at the end.
    for (int i = 14; i >= 0; --i)
        bits.push_back((crc >> i) & 1);
    unsigned stuffed = 0;
    unsigned run = 0;
    bool last = false;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (i > 0 && bits[i] == last) {
            ++run;
        } else {
            run = 1;
            last = bits[i];
        }
        // Since the stuff bit counts towards the next run, 00000 followed by 1111 needs two: a 1
        // after the zeros, then a 0 after that 1 and the four ones.
        if (run == 5) {
            // The stuff bit has the other level and starts the next run.
            ++stuffed;
            last = !last;
            run = 1;
        }
    }
    // CRC delimiter, ACK slot, ACK delimiter, end of frame.
    return static_cast<unsigned>(bits.size()) + stuffed + 1 + 1 + 1 + 7;
}

std::string can_frame_text(const CanFrame& f) {
    char buf[64];
    int n = f.extended ? std::snprintf(buf, sizeof buf, "%08" PRIX32 "#", f.id & 0x1FFFFFFF)
                       : std::snprintf(buf, sizeof buf, "%03" PRIX32 "#", f.id & 0x7FF);
    std::string s(buf, static_cast<size_t>(n));
    if (f.remote) {
        s += 'R';
        // A zero DLC is left out, so the text is a bare "R", which the parser reads back as DLC 0.
        if (f.dlc)
            s += static_cast<char>(f.dlc < 10 ? '0' + f.dlc : 'A' + f.dlc - 10);
        return s;
    }
    for (unsigned i = 0; i < f.data_bytes(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
        s += buf;
    }
    return s;
}

std::optional<CanFrame> parse_can_frame(std::string_view t, std::string* error) {
    const size_t hash = t.find('#');
    if (hash == std::string_view::npos) {
        fail(error, "'" + std::string(t) + "' is not a frame (ID#DATA)");
        return std::nullopt;
    }
    const std::string_view id = t.substr(0, hash);
    std::string_view rest = t.substr(hash + 1);
    CanFrame f;
    if (id.size() != 3 && id.size() != 8) {
        fail(error, "identifier '" + std::string(id) +
                        "' must have 3 hex digits (standard) or 8 (extended)");
        return std::nullopt;
    }
    // The number of digits, not the value, selects the format: "00000123" is an extended frame,
    // "123" a standard one.
    f.extended = id.size() == 8;
    for (const char c : id) {
        const int d = hex_digit(c);
        if (d < 0) {
            fail(error, "identifier '" + std::string(id) + "' is not hexadecimal");
            return std::nullopt;
        }
        f.id = (f.id << 4) | static_cast<uint32_t>(d);
    }
    // Three or eight hex digits can hold 12 or 32 bits, more than the 11 or 29 of an identifier,
    // so "800" is rejected.
    if ((f.extended && f.id > 0x1FFFFFFF) || (!f.extended && f.id > 0x7FF)) {
        fail(error, "identifier '" + std::string(id) + "' is out of range (" +
                        (f.extended ? "29" : "11") + " bits)");
        return std::nullopt;
    }
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        f.remote = true;
        rest.remove_prefix(1);
        if (rest.size() == 1 && hex_digit(rest[0]) >= 0 && hex_digit(rest[0]) <= 8) {
            f.dlc = static_cast<uint8_t>(hex_digit(rest[0]));
        } else if (!rest.empty()) {
            fail(error, "remote frame '" + std::string(t) + "': R may be followed by a DLC 0..8");
            return std::nullopt;
        }
        return f;
    }
    std::string digits;
    for (const char c : rest)
        if (c != '.') // candump -l may separate bytes with dots on input
            digits += c;
    // Checked after the dots are gone, so "11.22" and "1122" both give two bytes; no digits at all
    // is a valid frame with DLC 0.
    if (digits.size() % 2 || digits.size() > 16) {
        fail(error, "data '" + std::string(rest) + "' must be 0..8 bytes as hex pairs");
        return std::nullopt;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            fail(error, "data '" + std::string(rest) + "' is not hexadecimal");
            return std::nullopt;
        }
        f.data[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    f.dlc = static_cast<uint8_t>(digits.size() / 2);
    return f;
}

// Seconds are zero-padded to ten digits and microseconds to six: 12000345 becomes
// "(0000000012.000345) ".
std::string can_log_line(uint64_t time_us, std::string_view interface, const CanFrame& frame) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%010" PRIu64 ".%06" PRIu64 ") ", time_us / 1000000,
                  time_us % 1000000);
    return std::string(buf) + std::string(interface) + " " + can_frame_text(frame);
}

std::optional<CanLogLine> parse_can_log_line(std::string_view line, std::string* error) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    CanLogLine out;
    if (line.size() < 3 || line[0] != '(') {
        fail(error, "expected '(SECONDS.MICROSECONDS) INTERFACE ID#DATA'");
        return std::nullopt;
    }
    const size_t close = line.find(')');
    // A distance of 7 means exactly six digits between dot and bracket, as in "(12.000345)" with
    // the dot at 3 and the bracket at 10. A dot at 1 would mean no seconds.
    const size_t dot = line.find('.');
    if (close == std::string_view::npos || dot == std::string_view::npos || dot > close ||
        close - dot != 7 || dot == 1) {
        fail(error, "the time must be (SECONDS.MICROSECONDS) with six digits of microseconds");
        return std::nullopt;
    }
    uint64_t sec = 0, usec = 0;
    for (size_t i = 1; i < dot; ++i) {
        // The limit is tested before each digit is added, so `sec` ends at 10^13 + 9 at most, and
        // its product with 1000000 below still fits in 64 bits.
        if (line[i] < '0' || line[i] > '9' || sec > 1'000'000'000'000ull) {
            fail(error, "the time's seconds are not a number");
            return std::nullopt;
        }
        sec = sec * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    for (size_t i = dot + 1; i < close; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            fail(error, "the time's microseconds are not a number");
            return std::nullopt;
        }
        usec = usec * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    out.time_us = sec * 1000000 + usec;
    std::string_view rest = line.substr(close + 1);
    const size_t a = rest.find_first_not_of(' ');
    if (a == std::string_view::npos) {
        fail(error, "no interface and frame after the time");
        return std::nullopt;
    }
    rest = rest.substr(a);
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) {
        fail(error, "no frame after the interface name");
        return std::nullopt;
    }
    out.interface = std::string(rest.substr(0, sp));
    std::string_view frame = rest.substr(sp + 1);
    const size_t b = frame.find_first_not_of(' ');
    frame = b == std::string_view::npos ? std::string_view{} : frame.substr(b);
    const size_t end = frame.find(' ');
    if (end != std::string_view::npos)
        frame = frame.substr(0, end); // candump may add a flag column (T/R)
    auto f = parse_can_frame(frame, error);
    if (!f)
        return std::nullopt;
    out.frame = *f;
    return out;
}

} // namespace sim
