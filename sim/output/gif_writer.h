// The panel as an animated GIF.
//
// GifAnimation writes frames of the 320x240 panel into a looping GIF89a file
// (NETSCAPE2.0 application extension, loop count 0 = for ever). Each frame
// carries only the rectangle that changed since the frame before, drawn over
// it ("do not dispose"), with its own local colour table:
//   - a rectangle with at most 256 distinct RGB565 colours (text, fills,
//     dials) gets an exact palette: every pixel is the colour the panel shows,
//     widened the same way as in the PNG output;
//   - a rectangle with more colours (the photographs) gets a 256-colour palette
//     by giflib's median cut (GifQuantizeBuffer), refined by four rounds of
//     k-means over the rectangle's colours (the cut works on 5 bits per
//     channel and leaves sparse shadows and highlights far off), and the
//     pixels are mapped to it with Floyd-Steinberg error diffusion.
// Both paths are integer arithmetic over the picture alone, so the same frames
// give the same bytes.
//
// Delays are in centiseconds, the GIF unit. A frame's delay field holds at
// most 65535; a longer delay is continued by one-pixel frames that repeat the
// pixel already shown. Viewers show delays of 0 and 1 as about 10 cs, so
// GifRecorder never writes a frame shorter than 2 cs.
//
// GifRecorder turns samples of the panel at virtual times into frames: a new
// frame only when the panel changed, each lasting the virtual time until the
// next change, rounded so that the delays add up to the recorded run.
#pragma once

#include "sim/core/time.h"
#include "sim/devices/picture.h"

#include <cstdint>
#include <string>

struct GifFileType;

namespace sim {

class GifAnimation {
public:
    static constexpr uint32_t kMaxFrameDelay = 65535;

    GifAnimation() = default;
    GifAnimation(const GifAnimation&) = delete;
    GifAnimation& operator=(const GifAnimation&) = delete;
    ~GifAnimation();

    // Creates `path` and writes the screen descriptor and the loop extension.
    bool open(const std::string& path, std::string* error);
    bool is_open() const { return gif_ != nullptr; }

    // Appends `pic`, shown for `delay_centiseconds`. Write errors are kept and
    // reported by close(); frames after an error are dropped.
    void add_frame(const Picture& pic, uint32_t delay_centiseconds);

    // Writes the trailer and closes the file; false (with a one-line reason)
    // if anything since open() failed.
    bool close(std::string* error = nullptr);

    // Image blocks written so far (a long delay's continuation frames count).
    int frames_written() const { return frames_; }

private:
    bool put_image(int left, int top, int width, int height, const Picture& pic, uint32_t delay);
    void fail(const std::string& what, int gif_error);

    GifFileType* gif_ = nullptr;
    std::string path_;
    std::string error_;
    Picture previous_;
    bool have_previous_ = false;
    int frames_ = 0;
};

class GifRecorder {
public:
    // `interval` is how often the caller means to sample (--gif-interval); the
    // recorder itself accepts samples at any time, in time order.
    GifRecorder(std::string path, Picoseconds interval);

    bool open(std::string* error);
    Picoseconds interval() const { return interval_; }
    // When the next sample is due: the last sample's time plus the interval
    // (0 before the first sample).
    Picoseconds next_sample_at() const { return sampled_ ? last_sample_ + interval_ : resume_at_; }
    // Where the recording stands (a snapshot keeps it): the time line's
    // origin and the next sample's time; 0 and 0 before the first sample.
    Picoseconds origin() const { return sampled_ ? first_sample_ : resume_origin_; }
    // A run restored from a snapshot goes on with the recording of the run
    // that took it: its first sample at `next`, the time line from `origin`,
    // so that the frames from the first change on are that run's.
    void resume(Picoseconds origin, Picoseconds next) {
        resume_origin_ = origin;
        resume_at_ = next;
    }

    // The panel showed `pic` at virtual time `now`. A picture equal to the one
    // being shown extends it; a different one ends it. The GIF's time line
    // starts at the first sample.
    void sample(Picoseconds now, const Picture& pic);

    // The run ended at `end`: writes the last frame (at least 2 cs) and closes.
    bool finish(Picoseconds end, std::string* error = nullptr);

    int frames_written() const { return gif_.frames_written(); }

private:
    // Centiseconds from the first sample to `t`, rounded to nearest.
    uint64_t centiseconds_at(Picoseconds t) const;

    std::string path_;
    Picoseconds interval_;
    GifAnimation gif_;
    Picture shown_;
    bool sampled_ = false;
    Picoseconds first_sample_ = 0;
    Picoseconds last_sample_ = 0;
    Picoseconds resume_origin_ = 0, resume_at_ = 0;
    uint64_t written_cs_ = 0; // sum of the delays already written
};

} // namespace sim
