/*
 * Models the flash controller: access settings, key-locked programming and erasing, and the time
 * these take. write_cr() starts erases and cpu_store() programs half-words. Both change the memory
 * at once through write_memory, then call begin_operation(), which sets BSY and schedules
 * end_operation() to clear it and set EOP. Separately, check_clock() and ACR writes compare the
 * wait states with SYSCLK and report a shortage as a guest error.
 */
#include "sim/periph/flash_interface.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sim {

namespace {

constexpr uint32_t kLatency = 7u << 0;
constexpr uint32_t kHlfcya = 1u << 3;
constexpr uint32_t kPrftbe = 1u << 4;
constexpr uint32_t kPrftbs = 1u << 5;

// PGERR, WRPRTERR and EOP, together 0x34. BSY is left out so that software cannot clear it.
constexpr uint32_t kSrClearable = (1u << 2) | (1u << 4) | (1u << 5);

constexpr uint32_t kCrOperations = 0x77; // PG, PER, MER, OPTPG, OPTER, STRT
constexpr uint32_t kPg = 1u << 0;
constexpr uint32_t kPer = 1u << 1;
constexpr uint32_t kMer = 1u << 2;
constexpr uint32_t kOptpg = 1u << 4;
constexpr uint32_t kOpter = 1u << 5;
constexpr uint32_t kStrt = 1u << 6;
constexpr uint32_t kErrie = 1u << 10;
constexpr uint32_t kEopie = 1u << 12;
constexpr uint32_t kBsy = 1u << 0;
constexpr uint32_t kPgerr = 1u << 2;
constexpr uint32_t kWrprterr = 1u << 4;
constexpr uint32_t kEop = 1u << 5;
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kCrLock = 1u << 7;
constexpr uint32_t kCrOptwre = 1u << 9;
// OPTWRE is missing here because a CR write may clear it but not set it. The last two bits are
// ERRIE and EOPIE.
constexpr uint32_t kCrWritable = kCrOperations | kCrLock | (1u << 10) | (1u << 12);

uint32_t lane_mask(uint32_t offset, unsigned size) {
    if (size >= 4)
        return 0xFFFFFFFF;
    const uint32_t m = size == 2 ? 0xFFFFu : 0xFFu;
    return m << (8 * (offset & 3));
}

std::string mhz(uint32_t f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g MHz", f / 1e6);
    return buf;
}

} // namespace

FlashInterface::FlashInterface(VirtualClock& clock, Diagnostics* diag)
    : clock_(clock), diag_(diag) {}

FlashInterface::~FlashInterface() {
    // The scheduled callback holds this, so it must not outlive the object.
    clock_.cancel(event_);
}

void FlashInterface::reset() {
    // Without the cancel, an operation from before the reset would later set EOP in the fresh
    // registers. sysclk_ and hclk_ are kept, as they are told from outside by check_clock().
    clock_.cancel(event_);
    event_ = 0;
    busy_until_ = 0;
    s_ = State{};
    update_irq();
}

void FlashInterface::update_irq() {
    irq_.set(((s_.sr & kEop) && (s_.cr & kEopie)) ||
             ((s_.sr & (kPgerr | kWrprterr)) && (s_.cr & kErrie)));
}

void FlashInterface::begin_operation(Picoseconds duration) {
    const Picoseconds now = clock_.event_now();
    // Work begun while busy is added to the end: an operation of length D started at 0 and another
    // at D/4 finish at 2D. Replacing the event keeps BSY set throughout, and EOP comes once, after
    // the last one.
    busy_until_ = std::max(busy_until_, now) + duration;
    s_.sr |= kBsy;
    clock_.cancel(event_);
    event_ = clock_.schedule_at(busy_until_, [this] {
        event_ = 0;
        end_operation();
    });
}

void FlashInterface::end_operation() {
    s_.sr = (s_.sr & ~kBsy) | kEop;
    // Clearing STRT makes the next erase possible, since write_cr() starts one only when STRT goes
    // from 0 to 1.
    s_.cr &= ~kStrt;
    update_irq();
}

// Returns a message when the store is no valid programming access. nullopt means the interface has
// dealt with it, which includes errors reported here with nothing programmed. offset counts from
// the start of the flash.
std::optional<std::string> FlashInterface::cpu_store(uint32_t offset, unsigned size,
                                                     uint32_t value) {
    const std::string where = hex8(kFlashBase + offset);
    if (!(s_.cr & kPg))
        return "write to flash at " + where +
               " with FLASH_CR.PG clear (not programmed through "
               "the flash interface)";
    if (size != 2 || (offset & 1))
        return std::to_string(8 * size) + "-bit write to flash at " + where +
               " with PG set (the flash is programmed a half-word at a time)";
    if (s_.cr & (kPer | kMer)) {
        if (diag_)
            diag_->guest_error("FLASH: half-word written with PG and PER or MER set in CR "
                               "(not programmed)");
        return std::nullopt;
    }
    const uint16_t v = static_cast<uint16_t>(value);
    // Without a read_memory hook the half-word counts as erased.
    const uint16_t old = read_memory ? read_memory(offset) : 0xFFFF;
    // Example: over 0x12FF, the value 0x1200 is refused although it only turns ones into zeros. No
    // operation begins in that case, so neither BSY nor EOP follows from this store.
    if (old != 0xFFFF && v != 0) {
        // Only an erased half-word can take a value; 0x0000 can always be
        // written.
        s_.sr |= kPgerr;
        update_irq();
        if (diag_)
            diag_->guest_error("FLASH: " + where + " is not erased (" + hex4(old) + "): PGERR, " +
                               hex4(v) + " not programmed");
        return std::nullopt;
    }
    // Low byte first: 0x1234 is stored as 0x34, 0x12.
    const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    if (write_memory)
        write_memory(offset, bytes, 2);
    begin_operation(kProgramTime);
    return std::nullopt;
}

void FlashInterface::start_erase() {
    const bool page = s_.cr & kPer, mass = s_.cr & kMer;
    // The two are equal when both or neither are set. STRT is cleared here because no operation
    // will end to do it; left set, it would block later erases.
    if (page == mass) {
        if (diag_)
            diag_->guest_error(page ? "FLASH: STRT with both PER and MER set (nothing erased)"
                                    : "FLASH: STRT without PER or MER (nothing erased)");
        s_.cr &= ~kStrt;
        return;
    }
    uint32_t start = 0, length = kMemorySize;
    if (page) {
        // The subtraction is unsigned, so an AR below the flash wraps to a large value (0x07FFFFFF
        // gives 0xFFFFFFFF) and one comparison rejects both sides.
        const uint32_t off = s_.ar - kFlashBase;
        if (off >= kMemorySize) {
            if (diag_)
                diag_->guest_error("FLASH: page erase of " + hex8(s_.ar) +
                                   ", outside the main memory (AR; nothing erased)");
            s_.cr &= ~kStrt;
            return;
        }
        // Any address within a page selects that page. The mask needs kPageSize to be a power of
        // two.
        start = off & ~(kPageSize - 1);
        length = kPageSize;
    }
    if (write_memory) {
        // Bytes of 0xFF make each half-word read 0xFFFF, the value cpu_store() takes as erased.
        const std::string erased(length, '\xFF');
        write_memory(start, reinterpret_cast<const uint8_t*>(erased.data()), length);
    }
    begin_operation(kEraseTime);
}

// The limits are inclusive: exactly 24 MHz needs 0 wait states, exactly 48 MHz needs 1, and 72 MHz
// needs 2.
unsigned FlashInterface::required_wait_states(uint32_t sysclk) {
    if (sysclk <= 24'000'000)
        return 0;
    if (sysclk <= 48'000'000)
        return 1;
    return 2;
}

void FlashInterface::check_latency(const char* when) {
    const unsigned need = required_wait_states(sysclk_);
    if (wait_states() < need && diag_)
        diag_->guest_error(std::string("FLASH: ") + when + ": " + std::to_string(wait_states()) +
                           " wait state(s) at SYSCLK " + mhz(sysclk_) + " (needs " +
                           std::to_string(need) + "); the CPU would fetch garbage");
}

void FlashInterface::check_clock(uint32_t sysclk, uint32_t hclk) {
    // The comparison needs the old frequency, while check_latency() needs the new one already
    // stored. A clock that falls or stays the same cannot cause a shortage, so it is not checked.
    const bool raised = sysclk > sysclk_;
    sysclk_ = sysclk;
    hclk_ = hclk;
    if (raised)
        check_latency("clock raised");
}

uint32_t FlashInterface::read(uint32_t offset, unsigned size) {
    const uint32_t word = read_reg(offset & ~3u);
    return (word & lane_mask(offset, size)) >> (size < 4 ? 8 * (offset & 3) : 0);
}

void FlashInterface::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    uint32_t word = value;
    if (size < 4) {
        const uint32_t lanes = lane_mask(offset, size);
        // Example: byte 0x14 written at offset 0x11 becomes 0x1400 in CR, which sets ERRIE and
        // EOPIE, while the low byte with PG and PER is written back as it was.
        word = (read_reg(word_offset) & ~lanes) | ((value << (8 * (offset & 3))) & lanes);
    }
    write_reg(word_offset, word);
}

uint32_t FlashInterface::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return s_.acr;
    case 0x04:
    case 0x08:
        return 0; // key registers are write-only
    case 0x0C:
        return s_.sr;
    case 0x10:
        return s_.cr;
    case 0x14:
        return s_.ar;
    case 0x1C:
        return s_.obr;
    case 0x20:
        return s_.wrpr;
    default:
        if (diag_)
            diag_->guest_error("FLASH: read of unknown offset " + hex(offset));
        return 0;
    }
}

void FlashInterface::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x00:
        write_acr(value);
        break;
    case 0x04:
        // The FPEC unlocks on KEY1 followed by KEY2; anything else locks it
        // until the next reset.
        if (!s_.key_failed && s_.key_step == 0 && value == kKey1) {
            s_.key_step = 1;
        } else if (!s_.key_failed && s_.key_step == 1 && value == kKey2) {
            s_.key_step = 0;
            s_.cr &= ~kCrLock;
        } else {
            // No register write clears key_failed, so after one wrong value even the right pair is
            // refused until reset() replaces s_.
            s_.key_failed = true;
            s_.cr |= kCrLock;
            if (diag_)
                diag_->guest_error("FLASH: wrong FPEC key sequence; FPEC locked until reset");
        }
        break;
    case 0x08:
        if (s_.cr & kCrLock) {
            if (diag_)
                diag_->guest_error("FLASH: OPTKEYR written while the FPEC is locked");
        } else if (s_.opt_key_step == 0 && value == kKey1) {
            s_.opt_key_step = 1;
        } else if (s_.opt_key_step == 1 && value == kKey2) {
            s_.opt_key_step = 0;
            s_.cr |= kCrOptwre;
        } else {
            // Unlike a wrong FPEC key, this only restarts the sequence: KEY1 followed by KEY2
            // still works afterwards.
            s_.opt_key_step = 0;
            if (diag_)
                diag_->guest_error("FLASH: wrong option-byte key sequence");
        }
        break;
    case 0x0C:
        s_.sr &= ~(value & kSrClearable);
        update_irq();
        break;
    case 0x10:
        write_cr(value);
        break;
    case 0x14:
        s_.ar = value;
        break;
    case 0x1C:
    case 0x20:
        if (diag_)
            diag_->guest_error("FLASH: write to read-only register " + hex(offset));
        break;
    default:
        if (diag_)
            diag_->guest_error("FLASH: write to unknown offset " + hex(offset));
        break;
    }
}

void FlashInterface::write_acr(uint32_t value) {
    const uint32_t old = s_.acr;
    // PRFTBS is dropped from the written value, as it is derived from PRFTBE below.
    uint32_t next = value & (kLatency | kHlfcya | kPrftbe);
    if ((next & kLatency) > 2 && diag_)
        diag_->guest_error("FLASH: LATENCY " + std::to_string(next & kLatency) +
                           " is reserved (0..2 wait states)");
    // The XOR finds a change of PRFTBE, so writing the same setting again reports nothing.
    if (((old ^ next) & kPrftbe) && (sysclk_ >= 24'000'000 || hclk_ != sysclk_) && diag_)
        diag_->guest_error("FLASH: prefetch buffer switched while SYSCLK is not below 24 MHz or "
                           "the AHB prescaler is not 1");
    if ((next & kHlfcya) && !(old & kHlfcya) && diag_)
        diag_->unimplemented("FLASH: half-cycle flash access (HLFCYA) timing is not modelled");
    // The prefetch status follows the enable once the buffer has switched.
    if (next & kPrftbe)
        next |= kPrftbs;
    s_.acr = next;
    // Raising LATENCY cannot cause a shortage, so only a lower value is checked.
    if ((next & kLatency) < (old & kLatency))
        check_latency("LATENCY lowered");
}

void FlashInterface::write_cr(uint32_t value) {
    if (s_.cr & kCrLock) {
        if (diag_)
            diag_->guest_error("FLASH: CR written while the FPEC is locked (ignored)");
        return;
    }
    uint32_t next = (s_.cr & kCrOptwre) | (value & kCrWritable);
    // OPTWRE: written as 0 by software to clear it; only the key sets it.
    if (!(value & kCrOptwre))
        next &= ~kCrOptwre;
    if ((value & (kOptpg | kOpter)) && diag_)
        diag_->unimplemented("FLASH: option-byte programming and erasing are not modelled");
    // STRT is set by software and cleared by the hardware at the end of the
    // erase; writing it 0 meanwhile does not stop it.
    const bool start = (next & kStrt) && !(s_.cr & kStrt);
    // start was taken before the old STRT is merged in, so a CR write during an erase does not
    // begin a second one.
    if (s_.cr & kStrt)
        next |= kStrt;
    // start_erase() reads PER and MER from s_.cr and may clear STRT there, so the new value has to
    // be stored first.
    s_.cr = next;
    if (start)
        start_erase();
    // EOPIE or ERRIE may have been switched on over a flag that is already set.
    update_irq();
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void FlashInterface::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.pod(busy_until_);
    out.pod(sysclk_);
    out.pod(hclk_);
    out.boolean(irq_.level());
    clock_.save_event(out, event_);
}

void FlashInterface::restore(SnapshotReader& in) {
    in.pod(s_);
    in.pod(busy_until_);
    in.pod(sysclk_);
    in.pod(hclk_);
    irq_.restore_level(in.boolean());
    // The callback is built anew because it refers to this object; it has to do the same as the
    // one in begin_operation().
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        end_operation();
    });
}

} // namespace sim
