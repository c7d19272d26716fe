// The board's storage: the microSD socket on SDIO with its card-detect
// switch (PF11, low while a card is in; the board pulls it up otherwise),
// and the NAND flash on FSMC bank 2 with its R/B# on PG6 (INT2) and PD6
// (NWAIT), high while the part is ready.
#include "sim/board/board.h"
#include "sim/devices/memory_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sim {

namespace {
constexpr char kDetectPort = 'F';
constexpr int kDetectPin = 11;
constexpr int kReadyPin = 6; // PG6 (INT2) and PD6 (NWAIT)
} // namespace

void Board::wire_storage() {
    install("SDIO", sdio_);
    install("FSMC bank 2 (NAND)", fsmc_.bank2(), true);
    fsmc_.bank2().attach(&nand_, &machine_.clock());
    // The level passed in is ignored: apply_storage_inputs() asks the part again, so both R/B#
    // pins and INT2 get one and the same value.
    nand_.on_ready = [this](bool) {
        apply_storage_inputs();
        machine_.wake();
    };
    apply_storage_inputs();
}

// Sets levels from the current state, not from what changed, so it can be repeated at any time;
// callers must update sd_in_ first. The detect switch is inverted: sd_in_ = true drives PF11 low.
void Board::apply_storage_inputs() {
    gpio(kDetectPort).set_input(kDetectPin, !sd_in_);
    const bool ready = nand_.ready();
    gpio('G').set_input(kReadyPin, ready);
    gpio('D').set_input(kReadyPin, ready);
    fsmc_.bank2().set_int2(ready);
}

// Puts the board's own level back on PF11, PG6 or PD6; for any other pin it does nothing.
void Board::release_storage_input(char port, int pin) {
    if ((port == kDetectPort && pin == kDetectPin) ||
        ((port == 'G' || port == 'D') && pin == kReadyPin))
        apply_storage_inputs();
}

// False means only that no card image is configured. Asking for the state the socket is already in
// succeeds without powering the card up again.
bool Board::set_sd_inserted(bool inserted) {
    if (options_.sd_image.empty())
        return false;
    if (inserted == sd_in_)
        return true;
    sd_in_ = inserted;
    if (inserted)
        sd_card_.power_on();
    sdio_.attach(inserted ? &sd_card_ : nullptr);
    apply_storage_inputs();
    machine_.wake();
    return true;
}

// The socket returns to what the options say, so a card inserted or removed during the run does
// not carry over. The pins come last because they depend on both sd_in_ and the NAND's ready
// state.
void Board::power_on_storage() {
    nand_.power_on();
    sd_in_ = !options_.sd_image.empty() && options_.sd_inserted;
    sd_card_.power_on();
    sdio_.attach(sd_in_ ? &sd_card_ : nullptr);
    apply_storage_inputs();
}

bool Board::load_storage_images(std::string& error) {
    if (!options_.nand_image.empty()) {
        bool missing = false;
        if (!load_memory_image(options_.nand_image, nand_.contents(), "NAND flash", missing, error))
            return false;
        if (missing)
            diag_.info("NAND flash image " + options_.nand_image +
                       " does not exist: the part starts erased");
        // Loading does not count as a change: save_storage_images() then writes the file back only
        // if the contents change later.
        nand_.clear_modified();
    }
    if (!options_.sd_image.empty()) {
        const std::string& path = options_.sd_image;
        std::error_code ec;
        // The file's length sets the card's size, so it is needed before the contents are read. A
        // file that does not exist fails here, whereas a missing NAND image is accepted.
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) {
            error = "SD card image " + path + ": " + ec.message();
            return false;
        }
        std::string why;
        if (!sd_card_.set_size(size, why)) {
            error = "SD card image " + path + ": " + why;
            return false;
        }
        bool missing = false;
        if (!load_memory_image(path, sd_card_.contents(), "SD card", missing, error))
            return false;
        if (missing) {
            error = "SD card image " + path + " vanished while it was read";
            return false;
        }
        sd_card_.clear_modified();
        if (sd_card_.capacity() < size)
            diag_.info("SD card image " + path + ": the card's CSD describes " +
                       std::to_string(sd_card_.capacity()) + " of its " + std::to_string(size) +
                       " bytes; the rest cannot be addressed");
    }
    return true;
}

// Each flag is cleared only after its write succeeded, so a failed save can be tried again. A NAND
// failure returns before the card is tried.
bool Board::save_storage_images(std::string& error) {
    if (!options_.nand_image.empty() && nand_.modified()) {
        if (!save_memory_image(options_.nand_image, nand_.contents(), "NAND flash", error))
            return false;
        nand_.clear_modified();
    }
    if (!options_.sd_image.empty() && sd_card_.modified()) {
        if (!save_memory_image(options_.sd_image, sd_card_.contents(), "SD card", error))
            return false;
        sd_card_.clear_modified();
    }
    return true;
}

} // namespace sim
