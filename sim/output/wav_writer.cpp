/*
 * Writes integer PCM samples to a WAV file as they come. open() writes a header with a data size
 * of 0 to reserve its place, the first frame() fixes the format, and finish() goes back and writes
 * the header again with the real format and size. This works because the header has the same
 * length each time.
 */
#include "sim/output/wav_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace sim {

namespace {
// Bytes are put out one by one, lowest first, so the file does not depend on the host's byte
// order.
void put16(std::FILE* f, uint32_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}
void put32(std::FILE* f, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}
} // namespace

WavWriter::~WavWriter() {
    if (f_)
        std::fclose(f_);
}

bool WavWriter::open(std::string* error) {
    f_ = std::fopen(path_.c_str(), "wb");
    if (!f_) {
        if (error)
            *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    header(0);
    return true;
}

void WavWriter::header(uint32_t data_bytes) {
    const uint32_t block = channels_ * (bits_ / 8);
    std::fwrite("RIFF", 1, 4, f_);
    // The RIFF size counts what follows it: 36 more header bytes and the data.
    put32(f_, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f_);
    put32(f_, 16);
    put16(f_, 1); // integer PCM
    put16(f_, channels_);
    put32(f_, rate_);
    put32(f_, rate_ * block);
    put16(f_, block);
    put16(f_, bits_);
    std::fwrite("data", 1, 4, f_);
    put32(f_, data_bytes);
}

void WavWriter::frame(const int32_t* samples, unsigned count, unsigned bits, double rate_hz) {
    if (!f_)
        return;
    if (!started_) {
        started_ = true;
        channels_ = count;
        bits_ = bits;
        rate_hz_ = rate_hz;
        rate_ = static_cast<unsigned>(std::lround(rate_hz));
    } else if (count != channels_ || bits != bits_ || rate_hz != rate_hz_) {
        ++format_changes_;
    }
    // Later frames are fitted to the first one's format: missing channels become 0, extra ones are
    // dropped. A 24-bit 0x123456 is stored in a 16-bit file as 0x1234.
    for (unsigned c = 0; c < channels_; ++c) {
        int64_t v = c < count ? samples[c] : 0;
        if (bits > bits_)
            v >>= (bits - bits_);
        else if (bits < bits_)
            v *= int64_t{1} << (bits_ - bits);
        const auto u = static_cast<uint32_t>(v);
        for (unsigned b = 0; b < bits_ / 8; ++b)
            std::fputc(static_cast<int>((u >> (8 * b)) & 0xFF), f_);
    }
    ++frames_;
}

bool WavWriter::finish(std::string* error) {
    if (!f_)
        return true;
    const uint64_t bytes = frames_ * channels_ * (bits_ / 8);
    // The size fields have 32 bits; a longer recording gets the largest size that fits and is
    // reported as failed.
    bool ok = bytes <= 0xFFFFFFFFu - 36;
    if (std::fseek(f_, 0, SEEK_SET) == 0)
        header(static_cast<uint32_t>(ok ? bytes : 0xFFFFFFFFu - 36));
    else
        ok = false;
    // The call stands before `&& ok` so that it runs even after an earlier failure.
    ok = std::fflush(f_) == 0 && ok;
    ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    if (!ok && error)
        *error = "cannot finish " + path_ + " (more than 4 GB of audio, or a write error)";
    return ok;
}

} // namespace sim
