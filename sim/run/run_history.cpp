// The run's outputs under a debugger's reverse execution
// (sim/gdb/output_history.h, sim/gdb/history.h).
//
// Muted, the run writes nothing of what the board sends (serial bytes, log
// lines, VCD edges, semihosting text, HID reports): the board is
// re-executing a stretch the outputs already hold. A mark is where each
// output stands: the length of each file (flushed first), the VCD writer's
// open time step, the length of each text the run keeps. Rewinding cuts
// each file back to its mark and puts the rest back as it was, so that
// re-executing from there writes the same bytes again, or the bytes of a new
// history.
//
// Standard output (a serial port, ITM or semihosting sent to "-") cannot be
// cut back when it is a terminal or a pipe: what a replaced history wrote
// there stays, and rewind() says so in one line. Outputs that cannot be cut
// back at all (GIF, pictures at times, traces, coverage, the profile, the
// LCD and CAN logs, audio, ptys) are refused with --reverse-window before
// the run starts (setup.cpp).
#include "sim/output/vcd_writer.h"
#include "sim/run/run.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::run {

namespace {

// The file's length, or -1 for one that cannot be cut back: not a regular
// file, or standard output shared with standard error (boardsim's own lines
// would be cut with it).
long file_mark(std::FILE* f) {
    std::fflush(f);
    struct stat st, err;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (f == stdout && ::fstat(2, &err) == 0 && err.st_dev == st.st_dev && err.st_ino == st.st_ino)
        return -1;
    return std::ftell(f);
}

bool cut_back(std::FILE* f, long at) {
    std::fflush(f);
    return at >= 0 && ::ftruncate(::fileno(f), at) == 0 && std::fseek(f, at, SEEK_SET) == 0;
}

} // namespace

class RunOutputs : public gdb::OutputHistory {
public:
    explicit RunOutputs(Run& run) : run_(run) {}

    Mark mark() override {
        auto m = std::make_shared<State>();
        for (std::FILE* f : files())
            m->files.push_back(file_mark(f));
        for (const auto& t : run_.serial_text_)
            m->serial_text.push_back(t.size());
        m->semihosting = run_.semihosting_text_.size();
        m->hid = run_.hid_reports_.size();
        if (run_.vcd_)
            m->vcd = run_.vcd_->mark();
        m->vcd_last = run_.vcd_last_;
        return m;
    }

    std::string rewind(const Mark& mark) override {
        const auto& m = *static_cast<const State*>(mark.get());
        std::string problem;
        // What went to standard output since the mark (semihosting, a
        // serial port sent to "-").
        bool to_stdout = run_.semihosting_text_.size() > m.semihosting;
        for (const auto& f : run_.setup_.serial_out)
            to_stdout = to_stdout ||
                        (f.path == "-" && run_.serial_text_[static_cast<size_t>(f.port)].size() >
                                              m.serial_text[static_cast<size_t>(f.port)]);
        const auto fs = files();
        for (size_t i = 0; i < fs.size() && i < m.files.size(); ++i) {
            if (cut_back(fs[i], m.files[i]))
                continue;
            if (fs[i] != stdout)
                problem = "an output file could not be cut back to the point the debugger changed";
            else if (to_stdout && problem.empty())
                problem = "what went to standard output after the point the debugger changed "
                          "was shown already";
        }
        for (size_t i = 0; i < run_.serial_text_.size() && i < m.serial_text.size(); ++i)
            run_.serial_text_[i].resize(m.serial_text[i]);
        run_.semihosting_text_.resize(std::min(run_.semihosting_text_.size(), m.semihosting));
        run_.hid_reports_.resize(m.hid);
        if (run_.vcd_ && m.vcd && !run_.vcd_->rewind(*m.vcd) && problem.empty())
            problem = "--vcd: the dump could not be cut back";
        run_.vcd_last_ = m.vcd_last;
        return problem;
    }

    void mute(bool on) override { run_.muted_ = on; }

private:
    struct State {
        std::vector<long> files;
        std::vector<size_t> serial_text;
        size_t semihosting = 0, hid = 0;
        std::optional<VcdWriter::Mark> vcd;
        Picoseconds vcd_last = 0;
    };
    // The streams the run writes as the board sends, in a fixed order.
    // Standard output is among them (once): semihosting goes there too.
    std::vector<std::FILE*> files() const {
        std::vector<std::FILE*> out{stdout};
        const auto add = [&out](std::FILE* f) {
            if (f && std::find(out.begin(), out.end(), f) == out.end())
                out.push_back(f);
        };
        for (std::FILE* f : run_.serial_files_)
            add(f);
        for (std::FILE* f : {run_.i2c_log_, run_.usb_log_, run_.itm_file_})
            add(f);
        return out;
    }
    Run& run_;
};

gdb::OutputHistory* Run::output_history() {
    if (!output_history_)
        output_history_ = std::make_unique<RunOutputs>(*this);
    return output_history_.get();
}

} // namespace sim::run
