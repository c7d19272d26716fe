// ARM semihosting: the calls a program makes with BKPT 0xAB for a debugger
// to serve (r0 the operation, r1 its argument or a block of arguments, the
// result back in r0), as the "Semihosting for AArch32 and AArch64"
// standard defines them. Test programs and C libraries built for it
// (newlib's rdimon) print through it and end with SYS_EXIT.
//
// Served: the console (SYS_OPEN of ":tt", with standard error as the
// "stdout/stderr" extension has it), the extension feature file
// ":semihosting-features" (SYS_EXIT_EXTENDED and that one, so that a C
// library passes its exit status), SYS_WRITEC, SYS_WRITE0,
// SYS_WRITE, SYS_READ and SYS_READC at end of input, SYS_ISTTY, SYS_CLOSE,
// SYS_FLEN), the clocks (SYS_CLOCK, SYS_TIME, SYS_ELAPSED, SYS_TICKFREQ)
// in virtual time, so that a run stays deterministic (SYS_TIME counts
// virtual seconds from the start, not the host's date), SYS_ERRNO,
// SYS_GET_CMDLINE (empty), SYS_HEAPINFO (zeros: the C library keeps its
// own layout), SYS_EXIT and SYS_EXIT_EXTENDED.
//
// Refused (-1, errno EACCES or ENOENT): every host file (SYS_OPEN of
// anything but ":tt", SYS_REMOVE, SYS_RENAME, SYS_TMPNAM) and SYS_SYSTEM.
// A program on the simulated board does not reach into the host's files
// or run its commands: the image may come from anywhere.
#include "sim/core/hex.h"
#include "sim/core/machine.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
enum Op : uint32_t {
    kOpen = 0x01,
    kClose = 0x02,
    kWriteC = 0x03,
    kWrite0 = 0x04,
    kWrite = 0x05,
    kRead = 0x06,
    kReadC = 0x07,
    kIsError = 0x08,
    kIsTty = 0x09,
    kSeek = 0x0A,
    kFlen = 0x0C,
    kTmpnam = 0x0D,
    kRemove = 0x0E,
    kRename = 0x0F,
    kClock = 0x10,
    kTime = 0x11,
    kSystem = 0x12,
    kErrno = 0x13,
    kGetCmdline = 0x15,
    kHeapInfo = 0x16,
    kExit = 0x18,
    kExitExtended = 0x20,
    kElapsed = 0x30,
    kTickFreq = 0x31,
};
constexpr uint32_t kApplicationExit = 0x20026; // ADP_Stopped_ApplicationExit
constexpr uint32_t kEnoent = 2, kEbadf = 9, kEacces = 13;
constexpr uint32_t kFailed = 0xFFFFFFFF;
// Handles of the console as SYS_OPEN(":tt") gives them: by the mode, read
// (0..3) is standard input, write (4..7) standard output, append (8..11)
// standard error.
constexpr uint32_t kStdin = 1, kStdout = 2, kStderr = 3, kFeatures = 4;
// The feature file: its magic and one byte of feature bits,
// SH_EXT_EXIT_EXTENDED (bit 0) and SH_EXT_STDOUT_STDERR (bit 1).
constexpr uint8_t kFeatureFile[] = {'S', 'H', 'F', 'B', 0x03};
constexpr uint32_t kMaxText = 1 << 20;  // longest string or write served at once
constexpr uint64_t kTickHz = 1'000'000; // SYS_ELAPSED counts microseconds
} // namespace

bool Machine::read_word(uint32_t address, uint32_t& value) {
    return debug_read(address, &value, 4);
}

void Machine::semihosting_output(uint32_t handle, const std::string& text) {
    if (on_semihosting_output && !text.empty())
        on_semihosting_output(handle == kStderr ? 2 : 1, text);
}

bool Machine::semihost(uint32_t pc) {
    uint16_t insn = 0;
    if (!semihosting_ || !debug_read(pc, &insn, 2) || insn != 0xBEAB)
        return false;
    const uint32_t op = cpu_->reg(Reg::R0);
    const uint32_t arg = cpu_->reg(Reg::R1);
    uint32_t result = kFailed;
    uint32_t a[4] = {};
    const auto args = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (!read_word(arg + 4u * static_cast<uint32_t>(i), a[i]))
                return false;
        return true;
    };
    const auto fail = [&](uint32_t error) {
        semihosting_errno_ = error;
        result = kFailed;
    };
    switch (op) {
    case kOpen: {
        if (!args(3))
            break;
        std::string name(std::min(a[2], 256u), '\0');
        if (!debug_read(a[0], name.data(), static_cast<uint32_t>(name.size()))) {
            fail(kEnoent);
            break;
        }
        if (name == ":semihosting-features") {
            semihosting_features_at_ = 0;
            result = kFeatures;
            break;
        }
        if (name != ":tt") {
            fail(kEacces);
            diag_.info("semihosting: SYS_OPEN of \"" + name +
                       "\" refused (the program gets no host files)");
            break;
        }
        result = a[1] < 4 ? kStdin : a[1] < 8 ? kStdout : kStderr;
        break;
    }
    case kClose:
    case kIsTty:
        if (!args(1))
            break;
        if (a[0] >= kStdin && a[0] <= kFeatures)
            result = op == kClose ? 0 : a[0] != kFeatures;
        else if (op == kClose)
            fail(kEbadf);
        else
            result = 0;
        break;
    case kWriteC: {
        char c = 0;
        if (debug_read(arg, &c, 1))
            semihosting_output(kStdout, std::string(1, c));
        result = 0;
        break;
    }
    case kWrite0: {
        std::string text;
        for (uint32_t p = arg; text.size() < kMaxText; ++p) {
            char c = 0;
            if (!debug_read(p, &c, 1) || c == '\0')
                break;
            text += c;
        }
        semihosting_output(kStdout, text);
        result = 0;
        break;
    }
    case kWrite: {
        if (!args(3))
            break;
        if (a[0] != kStdout && a[0] != kStderr) {
            fail(kEbadf);
            result = a[2]; // nothing written
            break;
        }
        std::string text(std::min(a[2], kMaxText), '\0');
        if (!debug_read(a[1], text.data(), static_cast<uint32_t>(text.size()))) {
            result = a[2];
            break;
        }
        semihosting_output(a[0], text);
        result = a[2] - static_cast<uint32_t>(text.size()); // bytes not written
        break;
    }
    case kRead: {
        if (!args(3))
            break;
        if (a[0] != kFeatures) {
            result = a[2]; // no input: end of file at once (nothing read)
            break;
        }
        uint32_t n = 0;
        while (n < a[2] && semihosting_features_at_ < sizeof kFeatureFile) {
            if (!debug_write(a[1] + n, &kFeatureFile[semihosting_features_at_], 1))
                break;
            ++n;
            ++semihosting_features_at_;
        }
        result = a[2] - n;
        break;
    }
    case kReadC:
        result = kFailed;
        break;
    case kIsError:
        result = args(1) && static_cast<int32_t>(a[0]) < 0 ? 1 : 0;
        break;
    case kSeek:
        if (args(2) && a[0] == kFeatures) {
            semihosting_features_at_ = std::min<uint32_t>(a[1], sizeof kFeatureFile);
            result = 0;
        } else {
            fail(kEbadf);
        }
        break;
    case kFlen:
        if (args(1) && a[0] >= kStdin && a[0] <= kFeatures)
            result = a[0] == kFeatures ? sizeof kFeatureFile : 0;
        else
            fail(kEbadf);
        break;
    case kTmpnam:
    case kRemove:
    case kRename:
    case kSystem:
        fail(kEacces);
        diag_.info("semihosting: operation " + hex(op) +
                   " refused (the program gets no host files or commands)");
        break;
    case kClock:
        result = static_cast<uint32_t>(clock_.now() / (10 * kMillisecond));
        break;
    case kTime:
        result = static_cast<uint32_t>(clock_.now() / kSecond);
        break;
    case kErrno:
        result = semihosting_errno_;
        break;
    case kGetCmdline: {
        if (!args(2))
            break;
        const char empty = '\0';
        if (a[1] >= 1 && debug_write(a[0], &empty, 1)) {
            const uint32_t zero = 0;
            debug_write(arg + 4, &zero, 4);
            result = 0;
        }
        break;
    }
    case kHeapInfo: {
        uint32_t block = 0;
        const uint32_t zeros[4] = {};
        if (debug_read(arg, &block, 4) && debug_write(block, zeros, sizeof zeros))
            result = 0;
        break;
    }
    case kElapsed: {
        const uint64_t ticks = clock_.now() / (kSecond / kTickHz);
        if (debug_write(arg, &ticks, 8))
            result = 0;
        break;
    }
    case kTickFreq:
        result = static_cast<uint32_t>(kTickHz);
        break;
    case kExit:
    case kExitExtended: {
        // AArch32 SYS_EXIT passes the reason in r1; only SYS_EXIT_EXTENDED
        // (and a 64-bit caller) has a block with a status.
        uint32_t reason = arg, status = 0;
        if (op == kExitExtended) {
            if (!args(2))
                break;
            reason = a[0];
            status = a[1];
        }
        const int code = reason == kApplicationExit ? static_cast<int>(status & 0xFF) : 1;
        exit_status_ = code;
        stop_request_ = true;
        cpu_->set_reg(Reg::PC, pc + 2);
        return true;
    }
    default:
        diag_.unimplemented("semihosting: operation " + hex(op) + " is not served");
        break;
    }
    cpu_->set_reg(Reg::R0, result);
    cpu_->set_reg(Reg::PC, pc + 2);
    return true;
}

} // namespace sim
