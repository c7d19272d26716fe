// The microSD card from the command line and a scenario, as a user works
// with a card image: made with mkfs.fat and mtools, taken out of and put
// back into the socket, read with mtools afterwards; and an image the
// firmware does not change is left as it was.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace clitest;

fs::path scratch(const std::string& name) {
    return scratch_dir("storage_cli_test", name);
}

std::string probe(const std::string& name) {
    return std::string(PROBES_DIR) + "/" + name + ".elf";
}

// A 16 MB FAT16 card image with 4-sector clusters, as the SD probe expects.
fs::path make_card(const fs::path& dir) {
    const auto image = dir / "card.img";
    spill(dir / "hello.txt", "hello\n");
    // The size counts 1 KiB blocks, so 16384 gives 16 MiB; 4 sectors of 512 bytes make 2 KiB
    // clusters, roughly 8,000 of them, which lies within FAT16's range. mkfs.fat -C creates the
    // file itself, so the image must not exist beforehand.
    const auto r = shell(dir, "mkfs.fat -C -F 16 -s 4 " + quoted(image.string()) +
                                  " 16384 && mcopy -i " + quoted(image.string()) + " " +
                                  quoted((dir / "hello.txt").string()) + " ::HELLO.TXT");
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed mkfs.fat or mcopy
    // is recorded here and the calling test still goes on.
    EXPECT_EQ(r.status, 0) << r.err;
    return image;
}

TEST(StorageCli, CardOutAndBackInFromAScenarioThenReadWithMtools) {
    const auto dir = scratch("scenario");
    const auto image = make_card(dir);
    // probe_done must still be 0 while the card is out: that ties the 1 after insert-sd to the
    // reinserted card, not to work finished before the removal. PF11 reads 1 with the socket empty
    // and 0 with a card in it.
    spill(dir / "sd.yaml", "name: sd card\n"
                           "board: {sd: card.img}\n"
                           "steps:\n"
                           "  - remove-sd\n"
                           "  - wait: 20ms\n"
                           "  - expect-pin: {pin: PF11, level: 1}\n"
                           "  - expect-memory: {symbol: probe_done, value: 0}\n"
                           "  - insert-sd\n"
                           "  - wait: 1s\n"
                           "  - expect-pin: {pin: PF11, level: 0}\n"
                           "  - expect-memory: {symbol: probe_done, value: 1}\n");
    const auto r =
        shell(dir, quoted(BOARDSIM) + " --no-progress --quiet --scenario " +
                       quoted((dir / "sd.yaml").string()) + " " + quoted(probe("sd_fat")));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto listing = shell(dir, "mdir -b -i " + quoted(image.string()) + " ::");
    // make_card puts only HELLO.TXT on the card, so PROBE.TXT can only have come from the run.
    EXPECT_NE(listing.out.find("PROBE.TXT"), std::string::npos) << listing.out << listing.err;
    // With -n fsck.fat repairs nothing, so status 0 means the file system was consistent as the
    // run left it.
    EXPECT_EQ(shell(dir, "fsck.fat -n " + quoted(image.string())).status, 0);
}

TEST(StorageCli, AnImageTheFirmwareLeavesAloneIsNotRewritten) {
    const auto dir = scratch("untouched");
    const auto image = make_card(dir);
    // The struct keyword is required, because the function stat hides the type of the same name.
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    // The removal at 5ms falls inside the 10ms run, so taking the card out is covered too.
    const auto r = shell(dir, quoted(BOARDSIM) + " --no-progress --run-for 10ms --sd " +
                                  quoted(image.string()) + " --sd-remove 5ms " +
                                  quoted(probe("core_systick")));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // no rename over it
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(image.string() + ".part"));
}

TEST(StorageCli, BadCardImagesAndOptionsAreRefused) {
    const auto dir = scratch("refused");
    // 1000 bytes are one 512-byte block and 488 bytes over.
    spill(dir / "odd.img", std::string(1000, '\0'));
    struct Case {
        std::string args;
        std::string message;
    };
    // The last case has two faults, the odd size and a removal at 2s in a 1s run; the message
    // expected is the one about the time.
    const Case cases[] = {
        {"--sd " + quoted((dir / "odd.img").string()), "512-byte blocks"},
        {"--sd " + quoted((dir / "missing.img").string()), "missing.img"},
        {"--sd-insert 1s", "--sd-insert has no effect without --sd"},
        {"--sd " + quoted((dir / "odd.img").string()) + " --sd-remove 2s",
         "after the end of the run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = shell(dir, quoted(BOARDSIM) + " --no-progress --run-for 1s " + c.args + " " +
                                      quoted(probe("core_systick")));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
