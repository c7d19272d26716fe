// The SD bus between the SDIO host and a card, as the host's state machines
// use it: a command with its response, and data blocks on DAT[3:0].
//
// The host calls command() when the command's end bit has been sent, and the
// card answers at once with the response it puts on the CMD line (the host
// times the response's bits itself). Data blocks go whole: the card says
// when its next block to the host can start and hands the bytes over; the
// host hands a received block to the card at the block's end bit and is told
// whether the card took it (a CRC status token) and until when the card
// holds DAT0 low (busy) while it programs.
#pragma once

#include "sim/core/time.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

struct SdResponse {
    enum class Kind : uint8_t { None, Short, Long };
    Kind kind = Kind::None;
    // Short: the command index the card sends back (0x3F for R3, whose
    // index and CRC fields are all ones) and the 32 bits of the response's
    // payload in bits[0]. Long (R2): the register's bits 127..1 with bit 0
    // read as 0, bits[0] holding bits 127..96.
    uint8_t index = 0;
    bool crc_valid = true; // R3 carries no CRC: its field is all ones
    uint32_t bits[4] = {0, 0, 0, 0};
};

// The next block a card sends to the host.
struct SdReadBlock {
    bool sending = false;   // false: the card sends nothing (the host times out)
    Picoseconds ready = 0;  // when its start bit can come, at the earliest
    size_t length = 0;      // bytes in the block, as the card sends it
    unsigned bus_width = 1; // DAT lines the card drives (1 or 4)
};

// What the card made of a block the host sent.
struct SdWriteResult {
    bool token = false;         // a CRC status token came back (the card was receiving)
    bool crc_ok = false;        // the token says the block's CRC was right
    Picoseconds busy_until = 0; // DAT0 held low until then
};

class SdCardBus {
public:
    virtual ~SdCardBus() = default;
    // `clock_hz` is SDIO_CK, for the card's clock limits.
    virtual SdResponse command(uint8_t index, uint32_t argument, uint32_t clock_hz) = 0;
    virtual SdReadBlock next_read_block() const = 0;
    // The bytes of the block next_read_block() announced; the card moves on
    // to its next block (or back to the transfer state).
    virtual void take_read_block(std::span<uint8_t> out) = 0;
    // A block the host sent with `bus_width` DAT lines, at the block's end.
    virtual SdWriteResult write_block(std::span<const uint8_t> data, unsigned bus_width) = 0;
};

} // namespace sim
