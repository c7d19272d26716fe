// The board's audio output as a WAV file (RIFF WAVE, integer PCM): what
// I2S2 sends to the audio DAC, sample for sample.
//
// The format is fixed by the first frame: its channel count (2, or 1 for
// the PCM standards), its sample size (16, 24 or 32 bits: the data length
// the firmware set) and its rate (the Fs the firmware set, rounded to whole
// hertz, which is all a WAV header can hold). Frames in another format
// later are written in the first one (their samples scaled to its size)
// and counted in format_changes(), so that a player still reads one
// stream. The header's sizes are written at finish(); a run without a
// single frame leaves a valid file without samples (16-bit stereo at
// 8000 Hz).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

class WavWriter {
public:
    explicit WavWriter(std::string path) : path_(std::move(path)) {}
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    bool open(std::string* error);
    // One frame: `count` samples (1 or 2) of `bits` bits, sign-extended.
    void frame(const int32_t* samples, unsigned count, unsigned bits, double rate_hz);
    bool finish(std::string* error);

    uint64_t frames() const { return frames_; }
    uint64_t format_changes() const { return format_changes_; }
    unsigned rate() const { return rate_; }
    unsigned bits() const { return bits_; }
    unsigned channels() const { return channels_; }

private:
    void header(uint32_t data_bytes);
    std::string path_;
    std::FILE* f_ = nullptr;
    bool started_ = false;
    unsigned channels_ = 2, bits_ = 16, rate_ = 8000;
    double rate_hz_ = 0;
    uint64_t frames_ = 0;
    uint64_t format_changes_ = 0;
};

} // namespace sim
