// boardsim given what it cannot run: broken or foreign images and option
// values out of their range. Each must end the program with status 2 and a
// single line on stderr that says what is wrong, before any simulation starts.
// Under the sanitizer build the same cases also prove that the refusal paths
// neither touch memory they should not nor leak.
//
// The damaged images are made here from the real vistaro.elf, so they stay
// in step with the firmware's layout. Waits are bounded: a boardsim that hangs
// fails the case after a minute; nothing is timed.
#include <gtest/gtest.h>

#include <elf.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kGiveUp = std::chrono::seconds(60);

struct Outcome {
    bool finished = false; // exited on its own within the bound
    int status = -1;       // exit status, or -signal if it was killed by one
    std::string err;       // everything it wrote to stderr
};

// Runs boardsim with `args`; stdin and stdout are /dev/null, stderr is kept.
// As root, a case about file permissions runs boardsim as the unprivileged
// user nobody (setpriv, util-linux), who is refused what the mode refuses.
const char* const kSetpriv = "/usr/bin/setpriv";

Outcome run_boardsim(const std::vector<std::string>& args, bool as_nobody = false) {
    Outcome r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all;
    if (as_nobody)
        all = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    all.push_back(BOARDSIM);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return r;
    }

    const auto deadline = Clock::now() + kGiveUp;
    bool open = true;
    while (open && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            r.err.append(buf, static_cast<size_t>(n));
        else
            open = false;
    }
    close(fds[0]);
    int ws = 0;
    if (open) {
        // Still writing (or silent) after the bound: a hang.
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        return r;
    }
    waitpid(pid, &ws, 0);
    r.finished = true;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    return r;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program headers of a 32-bit ELF held in `bytes`. The images are ours
// and well-formed; the checks only keep a changed layout from going unseen.
Elf32_Phdr* program_headers(std::vector<uint8_t>& bytes, size_t& count) {
    count = 0;
    Elf32_Ehdr eh;
    if (bytes.size() < sizeof eh) {
        ADD_FAILURE() << "vistaro.elf is shorter than an ELF header";
        return nullptr;
    }
    std::memcpy(&eh, bytes.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_phentsize != sizeof(Elf32_Phdr) ||
        eh.e_phoff + size_t{eh.e_phnum} * sizeof(Elf32_Phdr) > bytes.size()) {
        ADD_FAILURE() << "vistaro.elf has no 32-bit program header table";
        return nullptr;
    }
    count = eh.e_phnum;
    return reinterpret_cast<Elf32_Phdr*>(bytes.data() + eh.e_phoff);
}

// The first loadable segment whose bytes come from the file (`with_bytes`)
// or that is only zero-filled space (`!with_bytes`).
Elf32_Phdr* load_segment(std::vector<uint8_t>& bytes, bool with_bytes) {
    size_t count = 0;
    Elf32_Phdr* ph = program_headers(bytes, count);
    for (size_t i = 0; i < count; ++i)
        if (ph[i].p_type == PT_LOAD && ph[i].p_memsz > 0 && (ph[i].p_filesz > 0) == with_bytes)
            return &ph[i];
    ADD_FAILURE() << "vistaro.elf has no such loadable segment";
    return nullptr;
}

std::string write_file(const fs::path& dir, const char* name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// A case builds the arguments (writing any file it needs into `dir`) and
// names a word the message must contain, so that a refusal for the wrong
// reason fails too.
using MakeArgs = std::function<std::vector<std::string>(const fs::path& dir)>;
struct Case {
    const char* name;
    MakeArgs args;
    const char* mentions;
    bool needs_file_permissions = false; // meaningless for root, who reads any file
};

// An image made from vistaro.elf by `change`.
MakeArgs derived(const char* file, std::function<void(std::vector<uint8_t>&)> change) {
    return [file, change](const fs::path& dir) {
        auto bytes = read_file(VISTARO_ELF);
        change(bytes);
        return std::vector<std::string>{write_file(dir, file, bytes)};
    };
}

// The first two loadable segments that carry bytes (vistaro's code and its
// initialised data).
std::pair<Elf32_Phdr*, Elf32_Phdr*> two_segments_with_bytes(std::vector<uint8_t>& bytes) {
    size_t count = 0;
    Elf32_Phdr* ph = program_headers(bytes, count);
    std::vector<Elf32_Phdr*> found;
    for (size_t i = 0; i < count; ++i)
        if (ph[i].p_type == PT_LOAD && ph[i].p_filesz > 0)
            found.push_back(&ph[i]);
    if (found.size() < 2) {
        ADD_FAILURE() << "vistaro.elf has fewer than two segments with bytes";
        return {nullptr, nullptr};
    }
    return {found[0], found[1]};
}

// An image path that is not a file of bytes, made in `dir` by `make`.
MakeArgs special(std::function<std::string(const fs::path& dir)> make) {
    return [make](const fs::path& dir) { return std::vector<std::string>{make(dir)}; };
}

// The real image with bad option values.
MakeArgs options(std::vector<std::string> extra) {
    return [extra](const fs::path&) {
        std::vector<std::string> args{VISTARO_ELF};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
}

// The real image with a memory-part option naming a sparse file of `size`
// bytes made in the scratch directory.
MakeArgs memory_image(const char* option, uintmax_t size) {
    return [option, size](const fs::path& dir) {
        const std::string path = write_file(dir, "memory.bin", {});
        fs::resize_file(path, size);
        return std::vector<std::string>{option, path, VISTARO_ELF};
    };
}

const Case kCases[] = {
    {"EmptyFile", derived("empty.elf", [](auto& b) { b.clear(); }), "empty"},
    {"First100Bytes", derived("head.elf", [](auto& b) { b.resize(100); }), "program header"},
    {"CutInsideASegment",
     derived("cut.elf",
             [](auto& b) {
                 const Elf32_Phdr* code = load_segment(b, true);
                 ASSERT_NE(code, nullptr);
                 b.resize(code->p_offset + code->p_filesz / 2);
             }),
     "truncated"},
    {"CodeOutsideFlash",
     derived("moved-code.elf",
             [](auto& b) {
                 Elf32_Phdr* code = load_segment(b, true);
                 ASSERT_NE(code, nullptr);
                 code->p_paddr = code->p_vaddr = 0x30000000;
             }),
     "0x30000000"},
    {"DataRunningOutsideRam",
     derived("moved-data.elf",
             [](auto& b) {
                 const auto [code, data] = two_segments_with_bytes(b);
                 ASSERT_NE(data, nullptr);
                 data->p_vaddr = 0x30000000;
             }),
     "outside flash and RAM"},
    // Cut after the loadable bytes: everything runs, the symbols are gone.
    {"CutAfterTheLoadableBytes",
     derived("cut-symbols.elf",
             [](auto& b) {
                 const auto [code, data] = two_segments_with_bytes(b);
                 ASSERT_NE(data, nullptr);
                 b.resize(
                     std::max(code->p_offset + code->p_filesz, data->p_offset + data->p_filesz));
             }),
     "truncated"},
    {"LastByteMissing", derived("short.elf", [](auto& b) { b.pop_back(); }), "truncated"},
    {"ProgramHeadersOutOfRange",
     derived("phoff.elf",
             [](auto& b) {
                 Elf32_Ehdr eh;
                 std::memcpy(&eh, b.data(), sizeof eh);
                 eh.e_phoff = static_cast<Elf32_Off>(b.size() - 8);
                 std::memcpy(b.data(), &eh, sizeof eh);
             }),
     "program header"},
    {"SectionPastTheEnd",
     derived("section.elf",
             [](auto& b) {
                 Elf32_Ehdr eh;
                 std::memcpy(&eh, b.data(), sizeof eh);
                 auto* sh = reinterpret_cast<Elf32_Shdr*>(b.data() + eh.e_shoff);
                 sh[1].sh_size = static_cast<Elf32_Word>(b.size());
             }),
     "section 1"},
    {"HostProgram", [](const fs::path&) { return std::vector<std::string>{"/bin/true"}; }, "ARM"},
    {"MissingFile",
     [](const fs::path&) { return std::vector<std::string>{"/nonexistent/vistaro.elf"}; },
     "cannot open"},
    {"Directory", special([](const fs::path& dir) { return dir.string(); }), "directory"},
    {"OwnMemoryFile", special([](const fs::path&) { return std::string("/proc/self/mem"); }),
     "cannot read"},
    {"EndlessDevice", special([](const fs::path&) { return std::string("/dev/zero"); }), "device"},
    {"NamedPipeWithoutWriter", special([](const fs::path& dir) {
         const std::string path = (dir / "image.fifo").string();
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return path;
     }),
     "is a FIFO"},
    {"UnreadableFile", special([](const fs::path& dir) {
         const std::string path = write_file(dir, "locked.elf", read_file(VISTARO_ELF));
         fs::permissions(path, fs::perms::none);
         return path;
     }),
     "cannot open", true},
    // A sparse file: refused by its size, before a byte of it is read.
    {"FileLargerThanAnyImage", special([](const fs::path& dir) {
         const std::string path = write_file(dir, "huge.elf", read_file(VISTARO_ELF));
         fs::resize_file(path, 600u << 20);
         return path;
     }),
     "too large"},
    {"DataSegmentOverTheVectorTable",
     derived("overlap.elf",
             [](auto& b) {
                 const auto [code, data] = two_segments_with_bytes(b);
                 ASSERT_NE(data, nullptr);
                 data->p_paddr = code->p_paddr + 0x10;
             }),
     "overlap"},
    {"DuplicateSegment",
     derived("duplicate.elf",
             [](auto& b) {
                 const auto [code, data] = two_segments_with_bytes(b);
                 ASSERT_NE(data, nullptr);
                 *data = *code;
             }),
     "duplicates"},
    {"UnknownPanel", options({"--panel", "foo"}), "--panel"},
    {"RunForUnknownUnit", options({"--run-for", "5parsecs"}), "--run-for"},
    {"PanelIdOver16Bits", options({"--panel-id", "0x12345"}), "--panel-id"},
    {"TemperatureOutOfRange", options({"--temp", "200"}), "--temp"},
    // Values that once meant something else, or nothing.
    {"EmptyTemperature", options({"--temp", ""}), "empty"},
    {"HexTemperature", options({"--temp", "0x10"}), "not a decimal"},
    {"RunForWrapsRound", options({"--run-for", "10000000s"}), "too long"},
    {"DurationFinerThanPicoseconds", options({"--run-for", "0.0001ns"}), "picosecond"},
    {"OptionGivenTwice", options({"--panel", "generic", "--panel", "hx8347d"}), "given twice"},
    {"PotOutOfRange", options({"--pot", "3.5"}), "--pot"},
    {"UnknownButton", options({"--press", "pedal@1s"}), "not a button"},
    {"PressWithoutTime", options({"--press", "key"}), "NAME@TIME"},
    {"UnknownPin", options({"--vcd", "/tmp/x.vcd", "--trace", "PH3"}), "PH3"},
    {"UnknownSerialPort", options({"--serial", "USART7=/tmp/out.txt"}), "USART7"},
    {"MissingSerialInput", options({"--serial-in", "/nonexistent/in.txt"}), "--serial-in"},
    {"BadVcdTimescale", options({"--vcd", "/tmp/x.vcd", "--vcd-timescale", "3ns"}), "3ns"},
    {"BadGdbPort", options({"--gdb", "70000"}), "--gdb"},
    // Options that would have no effect with the others given.
    {"ScreenshotAfterTheEnd", options({"--run-for", "2s", "--screenshot-at", "5s=/tmp/f.png"}),
     "after the end"},
    {"PressAfterTheEnd", options({"--run-for", "2s", "--press", "key@3s"}), "after the end"},
    {"GifIntervalWithoutGif", options({"--gif-interval", "50ms"}), "without --gif"},
    {"TraceWithoutVcd", options({"--trace", "PA9"}), "without --vcd"},
    {"TextFontWithoutReadText", options({"--text-font", "8x8"}), "without --read-text"},
    {"GdbWaitWithoutGdb", options({"--gdb-wait"}), "without --gdb"},
    {"SensorAfterOnAPresentSensor", options({"--sensor-after", "1s"}), "absent sensor"},
    {"TemperatureOfAnAbsentSensor", options({"--sensor", "absent", "--temp", "30"}),
     "never answers"},
    {"PanelIdOfAnotherController", options({"--panel", "hx8347d", "--panel-id", "0x47"}),
     "generic controller only"},
    {"JunitWithoutScenario", options({"--junit", "/tmp/r.xml"}), "without --scenario"},
    {"StdoutTwice", options({"--stats", "--stats-json", "-"}), "standard output"},
    // Outputs that would overwrite what the run reads, or cannot be written.
    {"OutputOverTheImage", options({"--lcd-log", VISTARO_ELF}), "is the image"},
    {"OutputOfAnotherFormat", options({"--screenshot", "/tmp/title.jpg"}),
     "--screenshot: /tmp/title.jpg: the file is written as PNG, its name ends in .jpg"},
    {"UnknownOptionNearAKnownOne", options({"--run-fro", "3s"}),
     "unknown option --run-fro (did you mean --run-for?)"},
    {"OutputInAMissingDirectory", options({"--gif", "/nonexistent/a.gif"}), "no directory"},
    {"OutputIsADirectory", options({"--lcd-log", "/tmp"}), "a directory"},
    {"ReadTextFileAsSeparateWord", options({"--read-text", "/tmp/text.txt"}), "--read-text=FILE"},
    // The serial ports.
    {"SerialPortMisspelt", options({"--serial", "UART1=/tmp/out.txt"}), "'UART1' is not a serial"},
    {"SerialInputOnAMissingPort", options({"--serial-in", "USART6=/dev/null"}), "USART6"},
    {"SerialPortWithoutPath", options({"--serial", "USART2="}), "empty file name"},
    {"SerialOutputOverTheImage", options({"--serial", VISTARO_ELF}), "is the image"},
    {"SerialOutputOverItsInput",
     [](const fs::path& dir) {
         const std::string path = write_file(dir, "line.txt", bytes_of("AT\r\n"));
         return std::vector<std::string>{"--serial-in", path, "--serial", path, VISTARO_ELF};
     },
     "is the USART1 input"},
    {"SerialInputTwiceForOnePort",
     options({"--serial-in", "USART2=/dev/null", "--serial-in", "usart2=/dev/null"}),
     "USART2 is given twice"},
    {"StandardInputForTwoPorts", options({"--serial-in", "-", "--serial-in", "USART3=-"}),
     "standard input can feed only one port"},
    {"SerialAndStatsOnStandardOutput", options({"--serial", "-", "--stats-json", "-"}),
     "standard output"},
    {"SerialInputIsADirectory",
     [](const fs::path& dir) {
         return std::vector<std::string>{"--serial-in", "USART2=" + dir.string(), VISTARO_ELF};
     },
     "is a directory"},
    {"SerialInputEndlessDevice", options({"--serial-in", "/dev/zero"}),
     "/dev/zero is neither a file, a FIFO nor a terminal"},
    // Presses, the potentiometer and traced pins.
    {"PressOfNoLength", options({"--press", "key@500ms+0s"}), "no press"},
    {"PressAtNoTime", options({"--press", "tamper@soon"}), "not a duration"},
    {"PressAfterTheDefaultEnd", options({"--press", "wakeup@1.5s"}), "(--run-for 1s)"},
    {"PotBelowZero", options({"--pot", "-0.1"}), "0..3.3 V"},
    {"PotEmpty", options({"--pot", ""}), "empty value"},
    {"PotWithItsUnit", options({"--pot", "1.2V"}), "not a decimal"},
    {"TracedPinAbove15", options({"--vcd", "/tmp/x.vcd", "--trace", "PA16"}),
     "'PA16' is not a pin"},
    {"TraceListEndingInAComma", options({"--vcd", "/tmp/x.vcd", "--trace", "PA9,"}),
     "'' is not a pin"},
    {"PinTracedTwice", options({"--vcd", "/tmp/x.vcd", "--trace", "PA9,PC12", "--trace", "PA9"}),
     "PA9 is traced twice"},
    // The memory parts' image files.
    {"NorIsADirectory",
     [](const fs::path& dir) {
         return std::vector<std::string>{"--nor", dir.string(), VISTARO_ELF};
     },
     "is a directory"},
    {"NorLargerThanThePart", memory_image("--nor", 17u << 20), "longer than the 16 MB device"},
    {"SpiFlashLargerThanThePart", memory_image("--spi-flash", 9u << 20),
     "longer than the 8 MB device"},
    {"SpiFlashEndlessDevice", options({"--spi-flash", "/dev/zero"}), "/dev/zero"},
    {"NorAndSpiFlashInOneFile",
     [](const fs::path& dir) {
         const std::string path = (dir / "memory.bin").string();
         return std::vector<std::string>{"--nor", path, "--spi-flash", path, VISTARO_ELF};
     },
     "is written by --nor too"},
    {"NorOverTheImage", options({"--nor", VISTARO_ELF}), "is the image"},
    {"NorEmptyName", options({"--nor", ""}), "empty file name"},
    {"NorIsADevice", options({"--nor", "/dev/null"}),
     "NOR flash image /dev/null: is a character device; a memory image must be a regular file"},
    {"SpiFlashIsAFifo",
     [](const fs::path& dir) {
         const std::string path = (dir / "flash.fifo").string();
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return std::vector<std::string>{"--spi-flash", path, VISTARO_ELF};
     },
     "is a FIFO; a memory image must be a regular file"},
    // "--nor=" names no file; the next word is the image or another file,
    // which the part's contents would overwrite.
    {"NorEmptyAfterEquals",
     [](const fs::path& dir) {
         const std::string path = write_file(dir, "notes.txt", bytes_of("keep me\n"));
         return std::vector<std::string>{"--nor=", path, VISTARO_ELF};
     },
     "--nor=: empty value"},
    {"UnreadableNor",
     [](const fs::path& dir) {
         const std::string path = write_file(dir, "locked.bin", bytes_of("\xff\xff"));
         fs::permissions(path, fs::perms::none);
         return std::vector<std::string>{"--nor", path, VISTARO_ELF};
     },
     "permission denied", true},
    {"BadScenarioFile",
     [](const fs::path& dir) {
         write_file(dir, "bad.yaml", bytes_of("steps:\n - fly\n"));
         return std::vector<std::string>{"--scenario", (dir / "bad.yaml").string(), VISTARO_ELF};
     },
     "bad.yaml:2: unknown step 'fly'"},
    {"ScenarioWithRunOptions",
     [](const fs::path& dir) {
         write_file(dir, "ok.yaml", bytes_of("steps:\n - wait: 1s\n"));
         return std::vector<std::string>{"--scenario", (dir / "ok.yaml").string(), "--vcd",
                                         (dir / "x.vcd").string(), VISTARO_ELF};
     },
     "--vcd does not go with --scenario"},
    // Going back re-executes the board: an output that cannot be cut back
    // to a point of the run, or live input, is refused with it.
    {"ReverseWindowWithGif",
     [](const fs::path& dir) {
         return std::vector<std::string>{"--gdb",    "0",     "--reverse-window",
                                         "1s",       "--gif", (dir / "x.gif").string(),
                                         VISTARO_ELF};
     },
     "--reverse-window does not go with --gif"},
    {"ReverseWindowWithAPty",
     [](const fs::path&) {
         return std::vector<std::string>{"--gdb",    "0",   "--reverse-window", "1s",
                                         "--serial", "pty", VISTARO_ELF};
     },
     "--reverse-window does not go with --serial pty"},
};

// One scratch directory per process, so that cases run in parallel do not
// meet.
class BadInput : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("boardsim-bad-input-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

} // namespace

TEST_P(BadInput, RefusedWithOneLineAndStatus2) {
    const Case& c = GetParam();
    const bool as_nobody = c.needs_file_permissions && geteuid() == 0;
    if (as_nobody && access(kSetpriv, X_OK) != 0)
        GTEST_SKIP() << "running as root, who may read a file without read permission, and "
                     << kSetpriv << " is not there to run as another user";
    // nobody must be able to reach boardsim, the image and the scratch
    // directory (a build under /root is out of its reach).
    const auto nobody_runs = [&] {
        const std::string ok = write_file(dir_, "probe.txt", bytes_of("x"));
        return run_boardsim({"--quiet", "--run-for", "1ms", "--serial-in", ok, VISTARO_ELF}, true)
                   .status == 0;
    };
    if (as_nobody && !nobody_runs())
        GTEST_SKIP() << "running as root, who may read a file without read permission, and the "
                        "user nobody cannot run boardsim from this build directory";
    const auto args = c.args(dir_);
    if (HasFatalFailure())
        return;
    const Outcome r = run_boardsim(args, as_nobody);
    ASSERT_TRUE(r.finished) << "boardsim did not finish; stderr so far:\n" << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n') << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
    EXPECT_EQ(r.err.rfind("boardsim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos)
        << "the message does not mention '" << c.mentions << "':\n"
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Boardsim, BadInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
