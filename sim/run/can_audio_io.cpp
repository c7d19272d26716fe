/*
 * Connects a board to CAN log files and a WAV recording. The constructor hooks the board's CAN
 * frames, load_inputs queues a recorded log for the simulated peer, and open_outputs starts the
 * files that the callbacks then fill. Frames seen before open_outputs are kept in memory but do
 * not reach the log file, so it belongs before the run; finish belongs after it, as it closes the
 * outputs and gathers errors and warnings.
 */
#include "sim/run/can_audio_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim::run {

namespace {
// A CAN log is read whole before the run; 64 MB is some 800 000 frames.
constexpr std::streamoff kMaxCanInput = std::streamoff{64} << 20;
} // namespace

CanAudioIo::CanAudioIo(Board& board, const Setup& setup) : board_(board), setup_(setup) {
    // An explicit can_peer setting wins, even when it is false; otherwise the peer is present if
    // there is an input log or can_sends is set.
    board_.can_peer().set_present(
        setup_.can_peer.value_or(!setup_.can_in.empty() || setup_.can_sends));
    // The callback captures this, so the object must stay alive as long as the board can deliver
    // frames. Each frame is stored whether or not a log file is open.
    board_.on_can_frame([this](Picoseconds t, const CanFrame& f, bool mine) {
        frames_.push_back({t, f, mine});
        if (can_file_) {
            // The division drops anything below a whole microsecond, so a frame at 1.9 us is
            // logged at 1 us.
            const std::string line = can_log_line(t / kMicrosecond, "can0", f) + "\n";
            std::fputs(line.c_str(), can_file_);
        }
        if (on_frame)
            on_frame();
    });
}

CanAudioIo::~CanAudioIo() {
    // finish() sets the pointer to null, so this closes the file only when finish() did not get to
    // it.
    if (can_file_)
        std::fclose(can_file_);
}

// On a bad line the frames parsed before it remain in out, so a caller must discard them on
// failure. Blank and comment lines count towards the line number in the error.
bool CanAudioIo::parse_log(const std::string& text,
                           std::vector<std::pair<Picoseconds, CanFrame>>& out, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // Including the carriage return makes an empty line of a CRLF file count as blank.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::string why;
        const auto l = parse_can_log_line(std::string_view(line).substr(first), &why);
        if (!l) {
            error = "line " + std::to_string(n) + ": " + why;
            return false;
        }
        out.emplace_back(l->time_us * kMicrosecond, l->frame);
    }
    return true;
}

bool CanAudioIo::load_inputs(std::string& error) {
    if (setup_.can_in.empty())
        return true;
    // Opening at the end lets tellg() give the size before anything is read; the seek back to 0 is
    // then needed to read the text.
    std::ifstream file(setup_.can_in, std::ios::binary | std::ios::ate);
    if (!file) {
        error = "--can-in: cannot read " + setup_.can_in + ": " + std::strerror(errno);
        return false;
    }
    if (file.tellg() > kMaxCanInput) {
        error = "--can-in: " + setup_.can_in + " holds more than 64 MB";
        return false;
    }
    file.seekg(0);
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<std::pair<Picoseconds, CanFrame>> frames;
    std::string why;
    if (!parse_log(text.str(), frames, why)) {
        error = "--can-in: " + setup_.can_in + ": " + why;
        return false;
    }
    // A log recorded by candump on a real bus carries wall-clock times
    // (seconds since 1970): here they are virtual times from the start of
    // the run, and a log none of whose frames comes before the end would
    // have no effect.
    if (!frames.empty() && setup_.run_for < kMaxDuration) {
        // Takes the minimum over all frames, since the log need not be in time order. A first
        // frame exactly at run_for is accepted.
        Picoseconds first = frames.front().first;
        for (const auto& fr : frames)
            first = std::min(first, fr.first);
        if (first > setup_.run_for) {
            error = "--can-in: " + setup_.can_in + ": its first frame, at " +
                    format_duration(first) + ", is after the end of the run (--run-for " +
                    format_duration(setup_.run_for) +
                    "); the times are virtual times from the start of the run";
            return false;
        }
    }
    // Frames are queued only after the whole log has passed the checks, so a rejected log sends
    // none.
    for (const auto& [t, f] : frames)
        board_.can_peer().send(t, f);
    return true;
}

bool CanAudioIo::open_outputs(std::string& error) {
    if (!setup_.can_log.empty()) {
        can_file_ = std::fopen(setup_.can_log.c_str(), "w");
        if (!can_file_) {
            error = "--can: cannot open " + setup_.can_log + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!setup_.audio.empty()) {
        wav_ = std::make_unique<WavWriter>(setup_.audio);
        std::string why;
        if (!wav_->open(&why)) {
            error = "--audio: " + why;
            return false;
        }
        // The callback holds a plain pointer to the writer, so wav_ must not be replaced or
        // destroyed while the board can still deliver samples.
        board_.on_audio([w = wav_.get()](Picoseconds, const I2sFormat& fmt, const int32_t* samples,
                                         unsigned count) {
            w->frame(samples, count, fmt.data_bits, fmt.sample_rate_hz);
        });
    }
    return true;
}

bool CanAudioIo::finish(std::string& error, std::vector<std::string>& warnings) {
    bool ok = true;
    if (can_file_) {
        // Buffered lines may reach the disk only at the close, so a full disk can first show up
        // here.
        if (std::fclose(can_file_) != 0) {
            error = "--can: cannot write " + setup_.can_log + ": " + std::strerror(errno);
            ok = false;
        }
        // Cleared even after a failed close, because the stream may not be used again; the
        // destructor and the frame callback both test this pointer.
        can_file_ = nullptr;
    }
    if (wav_) {
        std::string why;
        // The writer is finished even if the CAN log failed, because the call stands before the
        // test of ok. The first error is the one reported.
        if (!wav_->finish(&why) && ok) {
            error = "--audio: " + why;
            ok = false;
        }
        // An empty recording or a change of format only adds a warning and leaves the result as it
        // is.
        if (wav_->frames() == 0)
            warnings.push_back("--audio: I2S2 sent nothing to the audio DAC; " + setup_.audio +
                               " holds no samples");
        if (wav_->format_changes())
            warnings.push_back("--audio: the firmware changed the audio format during the run; " +
                               std::to_string(wav_->format_changes()) +
                               " frames are written in the first format (" +
                               std::to_string(wav_->rate()) + " Hz, " +
                               std::to_string(wav_->bits()) + " bits)");
    }
    return ok;
}

} // namespace sim::run
