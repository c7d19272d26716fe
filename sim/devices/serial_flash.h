// SPI serial flash: the board's 8 MB M25P64-class part (128 sectors of
// 64 KB, 256-byte pages) on SPI1, selected by a GPIO output (active low).
//
// What is modelled
//   - Chip select (select()): a transaction runs from S# falling to S# rising;
//     the first byte is the instruction. Write instructions are carried out
//     when S# rises, and only if it rises after the right number of bytes
//     (otherwise the part does nothing; reported as a guest error).
//   - Instructions (bytes after the instruction, in order):
//       06 WREN   sets WEL
//       04 WRDI   clears WEL
//       9F RDID   out: 0x20 (manufacturer), 0x20 (memory type), 0x17
//                 (capacity, 2^23 bytes), then 0x00
//       05 RDSR   out: the status register, again and again (WIP live)
//       01 WRSR   in: the new status; BP2..BP0 and SRWD are written
//       03 READ   in: 3 address bytes (A23..A0, MSB first); out: the data from
//                 there on, wrapping from the top of the array to 0
//       0B FAST_READ  in: 3 address bytes and a dummy byte; out: as READ
//       02 PP     in: 3 address bytes, then 1..256 data bytes; they go to
//                 the page of the address, wrapping within the page (more
//                 than 256 bytes: the last 256 are kept); bits only go from
//                 1 to 0
//       D8 SE     in: 3 address bytes; erases the 64 KB sector to 0xFF
//       C7 BE     erases the whole array (only with no block protected)
//       B9 DP     deep power-down: every instruction but RES is ignored
//       AB RES    leaves deep power-down; in: 3 dummy bytes; out: the
//                 electronic signature 0x16, repeatedly
//     PP, SE, BE and WRSR need WEL (set by WREN); without it they are
//     ignored and reported. WEL is cleared when such an operation ends.
//   - Status register: bit 0 WIP (a write in progress), 1 WEL, 4:2 BP2..BP0,
//     7 SRWD. BP protects the top of the array (M25P64 table): 001 the upper
//     1/64, 010 1/32, 011 1/16, 100 1/8, 101 1/4, 110 1/2, 111 everything.
//     A PP or SE on protected sectors, or a BE with any BP bit set, is not
//     carried out (reported). BP and SRWD are non-volatile: they survive
//     power_on() (not the image file). W# is taken as high (SRWD then has
//     no effect).
//   - While WIP is set only RDSR is decoded; other instructions are
//     ignored (reported).
//   - Times (SerialFlashTiming), the typical figures of the M25P64 class:
//     page program 1.4 ms, sector erase 1 s, bulk erase 68 s, write status
//     register 1.3 ms. The array changes when the operation ends.
//   - MISO is driven only while the part shifts data out; during the
//     instruction, address and dummy bytes and while deselected it floats
//     (SpiReply::driven).
//   - SPI modes 0 and 3 only: a frame in mode 1 or 2 is reported as a guest
//     error and taken as if the mode were right. Clock limits: READ (03) up
//     to 20 MHz (fR), everything else up to 50 MHz (fC): faster is reported.
//   - 16-bit frames are two bytes, the first one on the wire first.
//   - Power-on (power_on()): deselected, WEL cleared, any operation
//     abandoned, out of deep power-down.
//
// What is not modelled: the HOLD# input, the power-up delay tPUW, the
// deep-power-down entry and release delays (tDP, tRES1, tRES2: instant
// here), the W# pin.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/spi_bus.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SerialFlashTiming {
    Picoseconds page_program = 1400 * kMicrosecond;
    Picoseconds sector_erase = 1 * kSecond;
    Picoseconds bulk_erase = 68 * kSecond;
    Picoseconds write_status = 1300 * kMicrosecond;
};

class SerialFlash : public SpiDevice, public SnapshotPart {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kBytes = 8 * 1024 * 1024;
    static constexpr uint32_t kSectorBytes = 64 * 1024;
    static constexpr uint32_t kPageBytes = 256;
    static constexpr std::array<uint8_t, 3> kJedecId = {0x20, 0x20, 0x17};
    static constexpr uint8_t kSignature = 0x16;
    static constexpr uint32_t kMaxReadHz = 20'000'000;
    static constexpr uint32_t kMaxHz = 50'000'000;
    // Status register bits.
    static constexpr uint8_t kWip = 1u << 0;
    static constexpr uint8_t kWel = 1u << 1;
    static constexpr uint8_t kBp = 7u << 2;
    static constexpr uint8_t kSrwd = 1u << 7;

    SerialFlash(VirtualClock& clock, Diagnostics* diag, SerialFlashTiming timing = {});
    ~SerialFlash() override;
    SerialFlash(const SerialFlash&) = delete;
    SerialFlash& operator=(const SerialFlash&) = delete;

    SpiReply exchange(const SpiFrame& frame) override;
    // S# low (true) or high (false).
    void select(bool selected);
    bool selected() const { return selected_; }

    void power_on();

    std::vector<uint8_t>& contents() { return bytes(); }
    const std::vector<uint8_t>& contents() const { return bytes(); }
    bool modified() const { return modified_; }
    void clear_modified() { modified_ = false; }
    uint8_t status() const { return static_cast<uint8_t>(status_ | (busy() ? kWip : 0)); }
    bool busy() const { return event_ != 0; }
    bool deep_power_down() const { return deep_power_down_; }
    const SerialFlashTiming& timing() const { return timing_; }

private:
    uint8_t byte(uint8_t in, bool& driven);
    void execute();
    bool protected_sector(uint32_t address) const;
    // A write or erase in progress, as data (snapshots save it).
    struct Operation {
        enum Kind : uint8_t { None, WriteStatus, PageProgram, SectorErase, BulkErase } kind = None;
        uint8_t status = 0;   // WriteStatus: the new status register
        uint32_t address = 0; // PageProgram: the page; SectorErase: the sector
        std::array<uint8_t, kPageBytes> data{};
        std::array<bool, kPageBytes> written{};
    };
    void start(Picoseconds duration, Operation op);
    void finish();
    void report(const std::string& text);

    VirtualClock& clock_;
    Diagnostics* diag_;
    SerialFlashTiming timing_;
    // The array, erased, made when first used: most runs never touch the
    // part, and filling megabytes for every board would cost every test.
    mutable std::vector<uint8_t> bytes_;
    std::vector<uint8_t>& bytes() const {
        if (bytes_.empty())
            bytes_.assign(kBytes, 0xFF);
        return bytes_;
    }
    uint8_t status_ = 0; // WEL, BP, SRWD (WIP comes from busy())
    bool selected_ = false;
    bool deep_power_down_ = false;
    bool modified_ = false;
    // The transaction in progress.
    uint8_t instruction_ = 0;
    uint32_t count_ = 0; // bytes so far, the instruction included
    uint32_t address_ = 0;
    bool ignored_ = false; // the instruction is not decoded; wait for S# high
    uint8_t new_status_ = 0;
    std::array<uint8_t, kPageBytes> page_{};
    std::array<bool, kPageBytes> page_written_{};
    Operation op_;
    VirtualClock::EventId event_ = 0;
};

} // namespace sim
