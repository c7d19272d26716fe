// A CAN 2.0 frame as it travels on the bus, its length in bits, and its text
// form in the log format of Linux's candump (`candump -l`, read back by
// canplayer and log2asc):
//
//   (0000000001.000250) can0 123#DEADBEEF
//   (0000000001.002000) can0 1ABCDE00#0102     extended identifier: 8 digits
//   (0000000001.003000) can0 123#R             remote frame (DLC 0)
//   (0000000001.003000) can0 123#R4            remote frame, DLC 4
//
// The time in parentheses is seconds and microseconds; boardsim writes the
// bus's virtual time there. An identifier of three hex digits is a standard
// (11-bit) one, of eight digits an extended (29-bit) one, as candump writes
// them.
//
// Frame length (ISO 11898-1): start of frame, arbitration and control
// fields, data and the 15-bit CRC are bit-stuffed (after five equal bits
// the transmitter inserts one of the opposite level); the CRC delimiter,
// the acknowledge slot and delimiter and the seven end-of-frame bits are
// not. bits_on_bus() counts all of them from the real bit pattern (the CRC
// is computed), so the frame's duration follows its content as on a wire.
// The three bits of intermission that follow every frame are not included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct CanFrame {
    uint32_t id = 0;       // 11 or 29 bits
    bool extended = false; // IDE
    bool remote = false;   // RTR
    uint8_t dlc = 0;       // 0..15 as sent; more than 8 carries 8 data bytes
    std::array<uint8_t, 8> data{};

    unsigned data_bytes() const { return remote ? 0u : (dlc > 8 ? 8u : dlc); }
    bool operator==(const CanFrame& o) const;
};

// The frame's bits from start of frame to the end of the end-of-frame field,
// stuff bits included.
unsigned can_bits_on_bus(const CanFrame& frame);
// The 15-bit CRC over the unstuffed bits from SOF to the end of the data.
uint16_t can_crc15(const CanFrame& frame);

// "123#DEADBEEF" (no time, no interface).
std::string can_frame_text(const CanFrame& frame);
// Parses "123#DEADBEEF", "12345678#", "123#R", "123#R4". Nothing with a
// reason for anything else.
std::optional<CanFrame> parse_can_frame(std::string_view text, std::string* error = nullptr);

// One line of a candump log: "(sec.usec) IFACE FRAME". The time is in
// microseconds.
struct CanLogLine {
    uint64_t time_us = 0;
    std::string interface;
    CanFrame frame;
};
std::string can_log_line(uint64_t time_us, std::string_view interface, const CanFrame& frame);
std::optional<CanLogLine> parse_can_log_line(std::string_view line, std::string* error = nullptr);

} // namespace sim
