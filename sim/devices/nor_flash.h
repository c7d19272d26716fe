// Parallel NOR flash on the FSMC: the board's 16 MB M29W128-class part
// (x16, 128 uniform blocks of 128 KB, AMD-compatible command set) on chip
// select NE2.
//
// What is modelled
//   - Array reads: 23 address lines A[22:0] (half-word address); the FSMC's
//     higher lines are not connected, so the part repeats every 16 MB through
//     its region. The array is a byte image in the CPU's order: the byte at
//     offset n of the image is the byte the CPU reads at 0x64000000 + n.
//   - The command interface. A command cycle is a write; its command code is
//     on DQ7..DQ0 (the upper byte is ignored, as the part does in x16 mode)
//     and only A10..A0 are decoded for the unlock addresses 0x555 and 0x2AA
//     (half-word addresses: byte offsets 0xAAA and 0x554 from the bank).
//       F0 (any address)              read/reset: back to reading the array
//       AA@555 55@2AA 90@555          auto select (ID read), see below
//       98@55                         CFI query (also from auto select)
//       AA@555 55@2AA A0@555 data@PA  word program
//       AA@555 55@2AA 80@555 AA@555 55@2AA 30@BA   block erase
//       AA@555 55@2AA 80@555 AA@555 55@2AA 10@555  chip erase
//     A write that does not continue a sequence aborts it: the part goes
//     back to reading the array, and the model reports a guest error.
//   - Auto select, at half-word address (A7..A0) within any block:
//       0x00 manufacturer code 0x0020 (ST/Numonyx)
//       0x01 device code, first cycle 0x227E
//       0x0E device code, second cycle 0x2221
//       0x0F device code, third cycle 0x2201 (M29W128G, uniform blocks)
//       0x02 block protection status of the block: 0x0000, unprotected
//       0x03 extended block indicator: 0x0000 (not factory locked)
//     anything else reads 0x0000.
//   - CFI query (see kCfi in nor_flash.cpp for every field): "QRY" at 0x10,
//     AMD/Fujitsu standard command set (0x0002), Vcc 2.7..3.6 V, Vpp 11.5..12.5
//     V, typical word program 2^4 us, block erase 2^10 ms, chip erase 2^17 ms
//     (maxima 2^4, 2^2, 2^2 times those), size 2^24 bytes, x8/x16
//     asynchronous interface, no buffered program, one erase region of 128
//     blocks of 128 KB (0x2D..0x30 = 0x007F, 0x0000, 0x0000, 0x0002), and the
//     primary extended table "PRI" version 1.3 at 0x40. Addresses are decoded
//     on A7..A0; outside the table the part reads 0x0000.
//   - Word program: bits can only go from 1 to 0 (the new half-word is the old
//     one AND the data). Programming a 1 into a bit that is 0 fails: after the
//     program time the part reports an error (DQ5) and stays in status mode
//     until a read/reset command; the bits that could be cleared are.
//   - Block erase: more blocks can be added with further 30@BA cycles within
//     50 us of the previous one (the erase time-out, DQ3 = 0 meanwhile; each
//     cycle restarts it); then every selected block is erased, one block
//     erase time each. Chip erase erases every block. Erased bytes read 0xFF.
//   - Status while the part is busy (program, erase time-out, erase, error):
//     every read returns the status instead of the array:
//       DQ7 data polling: during a program the complement of bit 7 of the data
//           being programmed, during an erase 0;
//       DQ6 toggle bit: changes on every read;
//       DQ5 error: 1 after a failed program;
//       DQ3 erase timer: 0 while more blocks can be added, 1 once erasing;
//       DQ2 alternative toggle: changes on every read of a block being erased
//           (also during the time-out); constant elsewhere and in a program;
//     the other bits read 0. When the operation ends the part reads the array
//     again by itself (after an error: only after F0). Writes while busy are
//     ignored and reported; erase suspend (B0) is not modelled and reported.
//   - Times on the virtual clock (NorTiming): word program 10 us, block erase
//     0.8 s, chip erase 80 s, the typical figures of the M29W128 class. The
//     change to the array happens when the operation ends, so a power-on reset
//     in between leaves the array as it was.
//   - A byte write (one byte lane) reaches the part as a whole half-word with
//     the other byte 0: the part has no byte enables. Reported as a guest
//     error; command cycles work, as only DQ7..DQ0 carry the command.
//   - Power-on (power_on()): back to reading the array, any operation
//     abandoned. The chip's system reset is not wired to the part: it keeps
//     its state (the board's reset line is not modelled as reaching RP#).
//
// What is not modelled: block protection and the extended block, unlock
// bypass (20), write to buffer (25), program/erase suspend and resume (B0,
// 30), the 8-word page read mode, x8 mode (BYTE#), RP#/WP#/Vpp, and the
// part's access time against the FSMC timing the firmware programs. The
// unmodelled commands are reported as such and abort the sequence.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/memory_bus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct NorTiming {
    Picoseconds word_program = 10 * kMicrosecond;
    Picoseconds block_erase = 800 * kMillisecond;
    Picoseconds chip_erase = 80 * kSecond;
    Picoseconds erase_timeout = 50 * kMicrosecond; // window to add blocks
};

class NorFlash : public MemoryBus, public SnapshotPart {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kBytes = 16 * 1024 * 1024;
    static constexpr uint32_t kWords = kBytes / 2;
    static constexpr uint32_t kBlocks = 128;
    static constexpr uint32_t kBlockWords = kWords / kBlocks; // 64K half-words, 128 KB
    static constexpr uint16_t kManufacturerCode = 0x0020;
    static constexpr uint16_t kDeviceCode[3] = {0x227E, 0x2221, 0x2201};

    NorFlash(VirtualClock& clock, Diagnostics* diag, NorTiming timing = {});
    ~NorFlash() override;
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;

    uint16_t bus_read(uint32_t address) override;
    void bus_write(uint32_t address, uint16_t value, unsigned lanes) override;

    // Power-on: reading the array, any operation abandoned.
    void power_on();

    // The array as a byte image (see above); writable for preloading.
    std::vector<uint8_t>& contents() { return bytes(); }
    const std::vector<uint8_t>& contents() const { return bytes(); }
    uint16_t word(uint32_t address) const;
    // True once a program or erase has changed the array since the last
    // clear_modified().
    bool modified() const { return modified_; }
    void clear_modified() { modified_ = false; }

    enum class Mode { ReadArray, AutoSelect, Cfi, Program, EraseTimeout, Erase, Error };
    Mode mode() const { return mode_; }
    bool busy() const { return mode_ >= Mode::Program; }
    const NorTiming& timing() const { return timing_; }

    // The CFI query table: half-word at address 0x10 + n (n < kCfiWords).
    static constexpr uint32_t kCfiFirst = 0x10;
    static uint16_t cfi(uint32_t address);

private:
    void set_word(uint32_t address, uint16_t value);
    void command(uint32_t address, uint8_t code);
    void abort_sequence(const std::string& why);
    uint16_t status(uint32_t address);
    void start_program(uint32_t address, uint16_t data);
    void add_erase_block(uint32_t block);
    void start_erase();
    void finish();
    void cancel_event();
    bool erasing(uint32_t address) const;

    VirtualClock& clock_;
    Diagnostics* diag_;
    NorTiming timing_;
    // The array, erased, made when first used: most runs never touch the
    // part, and filling megabytes for every board would cost every test.
    mutable std::vector<uint8_t> bytes_;
    std::vector<uint8_t>& bytes() const {
        if (bytes_.empty())
            bytes_.assign(kBytes, 0xFF);
        return bytes_;
    }
    Mode mode_ = Mode::ReadArray;
    int step_ = 0; // position in a command sequence
    bool modified_ = false;
    // The operation in progress.
    uint32_t program_address_ = 0;
    uint16_t program_data_ = 0;
    bool program_fails_ = false;
    std::vector<bool> erase_blocks_;
    bool chip_erase_ = false;
    uint8_t toggle_ = 0;     // DQ6
    uint8_t alt_toggle_ = 0; // DQ2
    void program_done();
    VirtualClock::EventId event_ = 0;
};

} // namespace sim
