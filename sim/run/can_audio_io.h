// The run's side of the CAN bus and of the audio output: the other node's
// frames read from --can-in, the bus written to --can in candump's log
// format, the frames kept for scenario steps and the live page, and the
// audio DAC's input written to --audio as a WAV file.
//
// --can-in lines are candump log lines, "(SECONDS.MICROSECONDS) IFACE
// ID#DATA"; the time is the virtual time at which the peer sends the frame
// (it waits while the bus is busy), the interface name is not looked at.
// Empty lines and lines starting with '#' are skipped. --can writes one line
// per frame that ended on the bus without error, stamped with the virtual
// time of its end (in microseconds, truncated), interface "can0".
#pragma once

#include "sim/board/board.h"
#include "sim/output/wav_writer.h"
#include "sim/run/setup.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::run {

struct CanRecord {
    Picoseconds time; // the end of the frame
    CanFrame frame;
    bool from_board;
};

class CanAudioIo {
public:
    CanAudioIo(Board& board, const Setup& setup);
    ~CanAudioIo();
    CanAudioIo(const CanAudioIo&) = delete;
    CanAudioIo& operator=(const CanAudioIo&) = delete;

    bool load_inputs(std::string& error);
    bool open_outputs(std::string& error);
    bool finish(std::string& error, std::vector<std::string>& warnings);

    const std::vector<CanRecord>& frames() const { return frames_; }
    // Called after each frame is recorded.
    std::function<void()> on_frame;

    // Reads a candump log (for --can-in; exposed for tests): the frames with
    // their times in picoseconds. False with "LINE: why".
    static bool parse_log(const std::string& text,
                          std::vector<std::pair<Picoseconds, CanFrame>>& out, std::string& error);

private:
    Board& board_;
    const Setup& setup_;
    std::vector<CanRecord> frames_;
    std::FILE* can_file_ = nullptr;
    std::unique_ptr<WavWriter> wav_;
};

} // namespace sim::run
