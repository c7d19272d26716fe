// A memory part's image file written back as a careful editor writes a file:
// the link's target updated, mode, owner and hard links kept, a temporary
// file of our own (never the user's), leftovers of a killed run removed,
// and anything but a regular file refused when it is read, before a run.
#include "sim/devices/memory_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

namespace fs = std::filesystem;

// Each test works in its own directory, with `contents` as the memory part's bytes: `save` writes
// them to an image file and `load` reads one into them. Tests typically change `contents[0]`,
// save, then check the file's bytes and metadata and compare `names()` with an exact list, so a
// stray temporary file fails the test too.
struct MemoryImage : ::testing::Test {
    fs::path dir;
    std::vector<uint8_t> contents = std::vector<uint8_t>(64, 0xFF);

    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's directories.
        dir = fs::temp_directory_path() /
              ("memory_image_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& text) {
        const auto p = (dir / name).string();
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool load(const std::string& path, std::string& error) {
        bool missing = false;
        return load_memory_image(path, contents, "NOR flash", missing, error);
    }
    bool save(const std::string& path) {
        std::string error;
        const bool ok = save_memory_image(path, contents, "NOR flash", error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir))
            n.push_back(e.path().filename().string());
        // Directory iteration has no set order; sorting lets tests compare with a literal list, in
        // which names starting with a dot come before "n.bin".
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(MemoryImage, SymlinkKeepsBeingALinkAndItsTargetIsUpdated) {
    const auto target = write("n.bin", "old");
    // The relative target resolves against the link's own directory, not the working directory.
    fs::create_symlink("n.bin", dir / "link.bin");
    contents[0] = 'A';
    ASSERT_TRUE(save((dir / "link.bin").string()));
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_EQ(read(target)[0], 'A');
    EXPECT_EQ(names(), (std::vector<std::string>{"link.bin", "n.bin"}));
}

TEST_F(MemoryImage, ModeOwnerAndHardLinksAreKept) {
    const auto path = write("n.bin", "old");
    ::chmod(path.c_str(), 0600);
    // A root-run boardsim must not take the file from its owner.
    const bool root = ::geteuid() == 0;
    // Changing the owner needs privilege, so ownership is checked only when running as root.
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    contents[0] = 'B';
    ASSERT_TRUE(save(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
    }

    // Both names share one inode. Renaming a new file over `path` would leave the count at 1 and
    // 'B' under the other name.
    fs::create_hard_link(path, dir / "other-name.bin");
    contents[0] = 'C';
    ASSERT_TRUE(save(path));
    EXPECT_EQ(fs::hard_link_count(path), 2u);
    EXPECT_EQ(read(dir / "other-name.bin")[0], 'C');
    EXPECT_EQ(names(), (std::vector<std::string>{"n.bin", "other-name.bin"}));
}

TEST_F(MemoryImage, UsersFilesBesideTheImageAreNotTouched) {
    const auto path = write("n.bin", "old");
    write("n.bin.part", "mine");
    write("n.bin.tmp", "mine too");
    ASSERT_TRUE(save(path));
    EXPECT_EQ(read(dir / "n.bin.part"), "mine");
    EXPECT_EQ(read(dir / "n.bin.tmp"), "mine too");
    // The 3-byte "old" has grown to the full 64 bytes.
    EXPECT_EQ(contents.size(), fs::file_size(path));
}

TEST_F(MemoryImage, LeftoversOfAKilledSaveAreRemovedWhenTheImageIsRead) {
    const auto path = write("n.bin", "old");
    write(".n.bin.boardsim-a1B2c3", "half an image");
    // One that a save running now holds (locked) stays.
    const auto busy = write(".n.bin.boardsim-zzzzzz", "being written");
    // A flock lock belongs to this open file description, so a separate open conflicts with it
    // even inside one process. The descriptor stays open until `load` returns, because closing it
    // drops the lock.
    const int fd = ::open(busy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::string error;
    ASSERT_TRUE(load(path, error)) << error;
    ::close(fd);
    EXPECT_EQ(names(), (std::vector<std::string>{".n.bin.boardsim-zzzzzz", "n.bin"}));
}

TEST_F(MemoryImage, OnlyRegularFilesAreTaken) {
    fs::create_directory(dir / "sub");
    fs::create_symlink("nothing-here", dir / "dangling.bin");
    // A plain blocking open of a FIFO for reading waits for a writer, and none exists here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::string path, says;
    } cases[] = {
        {"/dev/null", "is a character device"},
        {(dir / "sub").string(), "is a directory"},
        {(dir / "fifo").string(), "is a FIFO"},
        {(dir / "dangling.bin").string(), "symbolic link to a file that does not exist"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(load(c.path, error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The refusal must fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(MemoryImage, AnImageThatCannotBeWrittenBackIsRefusedBeforeTheRun) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    const auto path = write("n.bin", "old");
    ::chmod(dir.c_str(), 0555);
    std::string error;
    // The file's own mode is untouched; only its directory denies writing. These checks are EXPECT
    // so that a failure still reaches the chmod that lets TearDown delete the files.
    EXPECT_FALSE(load(path, error));
    EXPECT_NE(error.find("is not writable"), std::string::npos) << error;
    ::chmod(dir.c_str(), 0755);
}

} // namespace
} // namespace sim
