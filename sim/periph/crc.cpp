#include "sim/periph/crc.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

namespace sim {

uint32_t Crc::feed(uint32_t crc, uint32_t word) {
    crc ^= word;
    // One step per bit, top bit first: feed(0, 1) shifts the 1 up for 31 steps, and the 32nd
    // shifts it out and leaves kPolynomial.
    for (int i = 0; i < 32; ++i)
        crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
    return crc;
}

uint32_t Crc::read(uint32_t offset, unsigned size) {
    uint32_t word = 0;
    switch (offset & ~3u) {
    case 0x00:
        word = s_.dr;
        break;
    case 0x04:
        word = s_.idr;
        break;
    case 0x08:
        word = 0;
        break;
    default:
        if (diag_)
            diag_->guest_error("CRC: read of unknown offset " + hex(offset));
        return 0;
    }
    return read_lanes(word, offset, size);
}

void Crc::write(uint32_t offset, unsigned size, uint32_t value) {
    switch (offset & ~3u) {
    case 0x00:
        if (size != 4) {
            if (diag_)
                diag_->guest_error("CRC: " + std::to_string(8 * size) +
                                   "-bit write to DR (the unit takes 32-bit words only; not fed)");
            return;
        }
        s_.dr = feed(s_.dr, value);
        return;
    case 0x04:
        // IDR is the low byte; a wider write puts it on byte lane 0.
        if ((offset & 3) == 0)
            s_.idr = static_cast<uint8_t>(value);
        return;
    case 0x08:
        if ((offset & 3) == 0 && (value & 1))
            s_.dr = kInitial;
        return;
    default:
        if (diag_)
            diag_->guest_error("CRC: write to unknown offset " + hex(offset));
        return;
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Crc::save(SnapshotWriter& out) const {
    out.pod(s_);
}

void Crc::restore(SnapshotReader& in) {
    in.pod(s_);
}

} // namespace sim
