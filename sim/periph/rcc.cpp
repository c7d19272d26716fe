/*
 * Models a clock tree behind a register file: oscillators and a PLL that become ready after a
 * delay, the choice of SYSCLK, the bus prescalers, peripheral resets and the backup domain's clock
 * bits. A write goes through write_reg() to a handler that refuses illegal changes and stores the
 * rest, and then update() brings everything that depends on the registers into line. Start-up
 * delays are clock events whose callbacks set a ready bit and call update() as well. The interrupt
 * level, the frequencies and the RTC clock are cached, so that listeners hear only of changes.
 */
#include "sim/periph/rcc.h"
#include "sim/core/hex.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

// CR
constexpr uint32_t kHsiOn = 1u << 0;
constexpr uint32_t kHsiRdy = 1u << 1;
constexpr uint32_t kHsiTrim = 0x1Fu << 3;
constexpr uint32_t kHsiTrimReset = 0x10u << 3;
constexpr uint32_t kHseOn = 1u << 16;
constexpr uint32_t kHseRdy = 1u << 17;
constexpr uint32_t kHseByp = 1u << 18;
constexpr uint32_t kCssOn = 1u << 19;
constexpr uint32_t kPllOn = 1u << 24;
constexpr uint32_t kPllRdy = 1u << 25;
// HSIRDY, HSERDY and PLLRDY are left out: guest writes cannot alter them directly.
constexpr uint32_t kCrWritable = kHsiOn | kHsiTrim | kHseOn | kHseByp | kCssOn | kPllOn;

// CFGR
constexpr uint32_t kSw = 3u << 0;
constexpr uint32_t kSws = 3u << 2;
constexpr uint32_t kPllSrc = 1u << 16;
constexpr uint32_t kPllXtpre = 1u << 17;
constexpr uint32_t kPllMul = 0xFu << 18;
constexpr uint32_t kPllConfig = kPllSrc | kPllXtpre | kPllMul;
constexpr uint32_t kMco = 7u << 24;
// Leaves out SWS (bits 3:2), which follows SW in update() once the new source is ready.
constexpr uint32_t kCfgrWritable = 0x07FFFFF3;

// CIR: flags in 4:0 and 7, enables in 12:8, clear bits in 20:16 and 23.
constexpr uint32_t kCirFlags = 0x1F;
constexpr uint32_t kCssF = 1u << 7;
constexpr uint32_t kCirEnables = 0x1Fu << 8;
constexpr uint32_t kCssC = 1u << 23;
constexpr uint32_t kHsiRdyF = 1u << 2;
constexpr uint32_t kHseRdyF = 1u << 3;
constexpr uint32_t kPllRdyF = 1u << 4;

// Bits that exist in the high-density line's enable and reset registers.
constexpr uint32_t kApb2Valid = 0x0000FFFD;
constexpr uint32_t kApb1Valid = 0x3AFEC83F;
constexpr uint32_t kAhbValid = 0x00000557;

// BDCR, CSR
constexpr uint32_t kBdcrWritable = 0x00018305;
constexpr uint32_t kLseOn = 1u << 0;
constexpr uint32_t kLseRdy = 1u << 1;
constexpr uint32_t kLseByp = 1u << 2;
constexpr uint32_t kRtcSel = 3u << 8;
constexpr uint32_t kRtcEn = 1u << 15;
constexpr uint32_t kBdrst = 1u << 16;
constexpr uint32_t kBackupBits = kLseOn | kLseByp | kRtcSel | kRtcEn;
constexpr uint32_t kLseRdyF = 1u << 1;
constexpr uint32_t kLsiOn = 1u << 0;
constexpr uint32_t kLsiRdy = 1u << 1;
constexpr uint32_t kLsiRdyF = 1u << 0;
constexpr uint32_t kRmvf = 1u << 24;
constexpr uint32_t kResetFlags = 0xFC000000;

// The register bits that an access touches: one byte at offset 2 gives 0x00FF0000, a half-word
// there 0xFFFF0000.
uint32_t lane_mask(uint32_t offset, unsigned size) {
    if (size >= 4)
        return 0xFFFFFFFF;
    const uint32_t m = size == 2 ? 0xFFFFu : 0xFFu;
    return m << (8 * (offset & 3));
}

std::string hz(uint32_t f) {
    return std::to_string(f) + " Hz";
}

} // namespace

Rcc::Rcc(VirtualClock& clock, Diagnostics* diag, RccOptions options)
    : clock_(clock), diag_(diag), opt_(options) {
    // Fills the cache without telling anyone, so the first update() reports a frequency only if it
    // differs from this one.
    freq_ = compute();
}

Rcc::~Rcc() {
    // The callbacks of these events capture this, so none may stay scheduled.
    clock_.cancel(hse_event_);
    clock_.cancel(pll_event_);
    clock_.cancel(lsi_event_);
    clock_.cancel(lse_event_);
}

void Rcc::guest_error(const char* text) {
    if (diag_)
        diag_->guest_error(std::string("RCC: ") + text);
}

void Rcc::reserved_bits(const char* text) {
    if (diag_)
        diag_->reserved(std::string("RCC: ") + text);
}

void Rcc::unimplemented(const char* text) {
    if (diag_)
        diag_->unimplemented(std::string("RCC: ") + text);
}

// The LSE belongs to the backup domain, so a crystal that is starting up there carries on through
// a system reset.
void Rcc::clear_events(bool keep_backup_domain) {
    clock_.cancel(hse_event_);
    clock_.cancel(pll_event_);
    clock_.cancel(lsi_event_);
    hse_event_ = pll_event_ = lsi_event_ = 0;
    if (!keep_backup_domain) {
        clock_.cancel(lse_event_);
        lse_event_ = 0;
    }
}

// Clears the backup domain too. The cached interrupt level and frequencies are left alone, so that
// update() can see what changed and tell the listeners.
void Rcc::reset() {
    clear_events(false);
    s_ = State{};
    update();
}

void Rcc::system_reset(uint32_t csr_flags) {
    // Has to be read before s_ is replaced. Earlier reset flags are kept and the new ones added,
    // so they pile up until the guest writes RMVF.
    const uint32_t flags = (s_.csr & kResetFlags) | csr_flags;
    const uint32_t bdcr = s_.bdcr;
    clear_events(true);
    s_ = State{};
    s_.bdcr = bdcr;
    s_.csr = (s_.csr & ~kResetFlags) | flags;
    update();
}

void Rcc::exit_stop() {
    clock_.cancel(hse_event_);
    clock_.cancel(pll_event_);
    hse_event_ = pll_event_ = 0;
    // HSI is made ready at once, without its ready flag, while HSE and PLL go off and must be
    // started again by the guest.
    s_.cr = (s_.cr | kHsiOn | kHsiRdy) & ~(kHseOn | kHseRdy | kPllOn | kPllRdy);
    // SWS is cleared along with SW, so SYSCLK is back on HSI before update() works out the
    // frequencies. The prescalers and the PLL settings stay.
    s_.cfgr &= ~(kSw | kSws);
    update();
}

bool Rcc::lse_ready() const {
    return s_.bdcr & kLseRdy;
}

// Gives 0 whenever the RTC has no running clock: RTCEN clear, BDRST held, no source selected, or a
// source that is not ready yet. update() compares the result with the last one to notice a start
// or stop.
uint32_t Rcc::rtc_clock_hz() const {
    if (!(s_.bdcr & kRtcEn) || (s_.bdcr & kBdrst))
        return 0;
    switch ((s_.bdcr & kRtcSel) >> 8) {
    case 1:
        return lse_ready() ? kLseHz : 0;
    case 2:
        return (s_.csr & kLsiRdy) ? lsi_hz_ : 0;
    case 3:
        return hse_ready() ? kHseHz / 128 : 0;
    default:
        return 0;
    }
}

bool Rcc::in_reset(int bus, uint32_t mask) const {
    if (bus == 1)
        return (s_.apb1rstr & mask) != 0;
    if (bus == 2)
        return (s_.apb2rstr & mask) != 0;
    // Only the two APB buses have reset registers here.
    return false;
}

uint32_t Rcc::read(uint32_t offset, unsigned size) {
    const uint32_t word = read_reg(offset & ~3u);
    // A byte read at offset 2 of CR takes bits 23:16 and shifts them down, so HSEON arrives in bit
    // 0 and HSERDY in bit 1.
    return (word & lane_mask(offset, size)) >> (size < 4 ? 8 * (offset & 3) : 0);
}

void Rcc::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    uint32_t word = value;
    if (size < 4) {
        // Only the addressed byte lanes change. The write-only clear bits of
        // CIR read as 0, so merging never clears a flag by accident.
        const uint32_t lanes = lane_mask(offset, size);
        const uint32_t shifted = value << (8 * (offset & 3));
        // The other lanes are written back with the values they read as, so the handlers must
        // accept an unchanged value without side effects.
        word = (read_reg(word_offset) & ~lanes) | (shifted & lanes);
    }
    write_reg(word_offset, word);
}

uint32_t Rcc::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return s_.cr;
    case 0x04:
        return s_.cfgr;
    case 0x08:
        return s_.cir & (kCirFlags | kCssF | kCirEnables);
    case 0x0C:
        return s_.apb2rstr;
    case 0x10:
        return s_.apb1rstr;
    case 0x14:
        return s_.ahbenr;
    case 0x18:
        return s_.apb2enr;
    case 0x1C:
        return s_.apb1enr;
    case 0x20:
        return s_.bdcr;
    case 0x24:
        return s_.csr;
    default:
        if (diag_)
            diag_->guest_error("RCC: read of unknown offset " + hex(offset));
        return 0;
    }
}

void Rcc::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x00:
        write_cr(value);
        break;
    case 0x04:
        write_cfgr(value);
        break;
    case 0x08:
        write_cir(value);
        break;
    case 0x0C:
        write_rstr(2, s_.apb2rstr, value, kApb2Valid);
        break;
    case 0x10:
        write_rstr(1, s_.apb1rstr, value, kApb1Valid);
        break;
    case 0x14:
        if (value & ~kAhbValid)
            reserved_bits("AHBENR write sets reserved bits");
        s_.ahbenr = value & kAhbValid;
        break;
    case 0x18:
        if (value & ~kApb2Valid)
            reserved_bits("APB2ENR write sets reserved bits");
        s_.apb2enr = value & kApb2Valid;
        break;
    case 0x1C:
        if (value & ~kApb1Valid)
            reserved_bits("APB1ENR write sets reserved bits");
        s_.apb1enr = value & kApb1Valid;
        break;
    case 0x20:
        write_bdcr(value);
        break;
    case 0x24:
        // RMVF acts at once and is not stored. LSION in the same write is still handled below.
        if (value & kRmvf)
            s_.csr &= ~kResetFlags;
        write_lsion(value & kLsiOn);
        break;
    default:
        if (diag_)
            diag_->guest_error("RCC: write to unknown offset " + hex(offset));
        return;
    }
    // Runs after the handler has stored its register, because it derives everything from s_. An
    // unknown offset returns before this.
    update();
}

void Rcc::write_cr(uint32_t value) {
    const uint32_t old = s_.cr;
    uint32_t next = (old & ~kCrWritable) | (value & kCrWritable);

    // The refusals below put single bits back; the rest of the write still takes effect.
    // uses_hsi() also covers a PLL fed from HSI, so switching off both at once while that PLL
    // drives SYSCLK keeps both on.
    if (!(next & kHsiOn) && uses_hsi()) {
        guest_error("HSION cannot be cleared while HSI drives SYSCLK (kept on)");
        next |= kHsiOn;
    }
    if ((old & kHseOn) && !(next & kHseOn) && uses_hse()) {
        guest_error("HSEON cannot be cleared while HSE drives SYSCLK (kept on)");
        next |= kHseOn;
    }
    if ((old & kPllOn) && !(next & kPllOn) && sysclk_source() == Source::Pll) {
        guest_error("PLLON cannot be cleared while the PLL drives SYSCLK (kept on)");
        next |= kPllOn;
    }
    if ((old & kHseOn) && ((old ^ next) & kHseByp)) {
        guest_error("HSEBYP can only be written while HSE is off (kept)");
        next = (next & ~kHseByp) | (old & kHseByp);
    }
    if ((next & kCssOn) && !(old & kCssOn))
        unimplemented("clock security system (CSSON) is not modelled");
    // Reported only when the trim changes to something other than its reset value, so later writes
    // that carry it along stay quiet.
    if ((next & kHsiTrim) != kHsiTrimReset && (next & kHsiTrim) != (old & kHsiTrim))
        unimplemented("HSI trimming is stored only; HSI stays at 8 MHz");

    // HSI: ready as soon as it is on (start-up is a microsecond or two).
    if (next & kHsiOn) {
        // Only the change to ready raises the flag; a write that leaves HSI on must not raise it
        // again.
        if (!(old & kHsiRdy))
            set_ready_flag(kHsiRdyF);
        next |= kHsiRdy;
    } else
        next &= ~kHsiRdy;

    // HSE: start-up through an event; off drops the ready bit at once.
    if ((next & kHseOn) && !(old & kHseOn)) {
        if (next & kHseByp)
            unimplemented("HSE bypass: no external clock on OSC_IN, HSE never becomes ready");
        else if (opt_.crystal_present)
            hse_event_ = clock_.schedule_in(opt_.hse_startup, [this] { hse_became_ready(); });
    }
    if (!(next & kHseOn)) {
        // Without the cancel, a start-up still under way would set HSERDY on an oscillator that is
        // off.
        clock_.cancel(hse_event_);
        hse_event_ = 0;
        next &= ~kHseRdy;
    }
    // PLLON is only stored here; update() starts the lock or drops it.
    s_.cr = next;
}

void Rcc::write_cfgr(uint32_t value) {
    const uint32_t old = s_.cfgr;
    uint32_t next = (old & ~kCfgrWritable) | (value & kCfgrWritable);
    // Tests PLLON rather than PLLRDY, so the settings are already frozen while the PLL is locking.
    // The other fields of the same write are still taken.
    if (((old ^ next) & kPllConfig) && (s_.cr & kPllOn)) {
        guest_error("PLLSRC/PLLXTPRE/PLLMUL can only be written while the PLL is off (kept)");
        next = (next & ~kPllConfig) | (old & kPllConfig);
    }
    // The value is stored and reads back, but update() skips it and SYSCLK stays on its present
    // source.
    if ((next & kSw) == kSw)
        guest_error("SW = 11 is not allowed (no clock switch)");
    if (next & kMco)
        unimplemented("MCO clock output is not modelled");
    s_.cfgr = next;
}

void Rcc::write_cir(uint32_t value) {
    s_.cir = (s_.cir & ~kCirEnables) | (value & kCirEnables);
    // Clear bit 16 + n clears flag n, for example bit 18 clears HSIRDYF in bit 2. Ones written to
    // the flags themselves do nothing.
    s_.cir &= ~((value >> 16) & kCirFlags);
    if (value & kCssC)
        s_.cir &= ~kCssF;
}

// The backup domain's bits (LSEON, LSEBYP, RTCSEL, RTCEN) change only with
// PWR_CR.DBP set and outside a backup-domain reset; BDRST always.
void Rcc::write_bdcr(uint32_t value) {
    // Works in two steps: first settle which of the guest's bits are accepted into `next`, then
    // start or stop the crystal by comparing `next` with the old value.
    const uint32_t old = s_.bdcr;
    if (value & ~(kBdcrWritable | kLseRdy))
        reserved_bits("BDCR write sets reserved bits");
    const bool bdrst = value & kBdrst;
    uint32_t next = old & kBackupBits;
    const uint32_t want = value & kBackupBits;
    if (bdrst) {
        if (old & kBdrst) {
            if (want)
                guest_error("BDCR written while BDRST holds the backup domain in reset "
                            "(ignored)");
        }
        // The reset clears the bits without asking backup_writable().
        next = 0;
    } else if (want != next) {
        if (backup_writable && !backup_writable()) {
            guest_error("BDCR's LSEON/LSEBYP/RTCSEL/RTCEN written while the backup domain is "
                        "write-protected (PWR_CR.DBP = 0; ignored)");
        } else {
            uint32_t accepted = want;
            // Judged by the old LSEON, so setting LSEBYP and LSEON together from off is accepted.
            if (((want ^ next) & kLseByp) && (next & kLseOn)) {
                guest_error("LSEBYP can only be written while LSE is off (kept)");
                accepted = (accepted & ~kLseByp) | (next & kLseByp);
            }
            // Only the step from 00 is free: with 01 stored, both 10 and 00 are refused and 01
            // stays, while the other bits of the write go through.
            if ((next & kRtcSel) && ((want ^ next) & kRtcSel)) {
                guest_error("RTCSEL cannot be changed once set, only by a backup-domain reset "
                            "(BDRST; kept)");
                accepted = (accepted & ~kRtcSel) | (next & kRtcSel);
            }
            next = accepted;
        }
    }
    // The crystal: started by LSEON, ready after its start-up time; off at
    // once with LSEON = 0 (or a backup-domain reset).
    const bool was_on = (old & kLseOn) && !(old & kBdrst);
    uint32_t ready = old & kLseRdy;
    // If LSEON simply stays set, neither branch is taken: LSERDY and a start-up under way are left
    // as they are.
    if (!(next & kLseOn) || ((next ^ old) & kLseByp)) {
        clock_.cancel(lse_event_);
        lse_event_ = 0;
        ready = 0;
    }
    if ((next & kLseOn) && (!was_on || ((next ^ old) & kLseByp))) {
        if (next & kLseByp)
            guest_error("LSE bypass (LSEBYP): the board has a crystal on OSC32_IN, not an "
                        "external clock; LSE never becomes ready");
        else
            lse_event_ = clock_.schedule_in(opt_.lse_startup, [this] { lse_became_ready(); });
    }
    s_.bdcr = next | ready | (bdrst ? kBdrst : 0);
    // Called only when BDRST goes from 0 to 1, and after bdcr is stored, so the listener already
    // sees the cleared domain.
    if (bdrst && !(old & kBdrst) && on_backup_domain_reset)
        on_backup_domain_reset();
}

void Rcc::write_rstr(int bus, uint32_t& reg, uint32_t value, uint32_t valid) {
    if (value & ~valid)
        reserved_bits(bus == 1 ? "APB1RSTR write sets reserved bits"
                               : "APB2RSTR write sets reserved bits");
    value &= valid;
    // Only bits going from 0 to 1 reset a peripheral: with 0x04 stored, writing 0x14 reports 0x10.
    // The register is stored before the call, so in_reset() already answers true inside it.
    const uint32_t rising = value & ~reg;
    reg = value;
    if (rising && on_reset)
        on_reset(bus, rising);
}

bool Rcc::hsi_ready() const {
    return s_.cr & kHsiRdy;
}
bool Rcc::hse_ready() const {
    return s_.cr & kHseRdy;
}
bool Rcc::pll_ready() const {
    return s_.cr & kPllRdy;
}

bool Rcc::source_ready(Source s) const {
    switch (s) {
    case Source::Hsi:
        return hsi_ready();
    case Source::Hse:
        return hse_ready();
    case Source::Pll:
        return pll_ready();
    }
    return false;
}

bool Rcc::pll_input_running() const {
    return (s_.cfgr & kPllSrc) ? hse_ready() : hsi_ready();
}

bool Rcc::uses_hsi() const {
    const Source s = sysclk_source();
    // With PLLSRC = 0 the PLL runs from HSI / 2, so HSI is needed then as well.
    return s == Source::Hsi || (s == Source::Pll && !(s_.cfgr & kPllSrc));
}

bool Rcc::uses_hse() const {
    const Source s = sysclk_source();
    return s == Source::Hse || (s == Source::Pll && (s_.cfgr & kPllSrc));
}

void Rcc::set_ready_flag(uint32_t flag_bit) {
    // RM0008: a ready flag is set only while its interrupt enable is set.
    if (s_.cir & (flag_bit << 8))
        s_.cir |= flag_bit;
}

// The 40 kHz RC oscillator: ready a start-up time after LSION, not ready at
// once when LSION is cleared. (The independent watchdog forces it on by
// itself; that does not show in CSR.)
void Rcc::write_lsion(bool on) {
    const bool was = s_.csr & kLsiOn;
    // Every CSR write comes through here, so a repeated LSION must not start the delay again.
    if (on == was)
        return;
    if (on) {
        s_.csr |= kLsiOn;
        lsi_event_ = clock_.schedule_in(opt_.lsi_startup, [this] { lsi_became_ready(); });
    } else {
        clock_.cancel(lsi_event_);
        lsi_event_ = 0;
        s_.csr &= ~(kLsiOn | kLsiRdy);
    }
}

void Rcc::hse_became_ready() {
    hse_event_ = 0;
    s_.cr |= kHseRdy;
    set_ready_flag(kHseRdyF);
    // This is what lets a PLL waiting for HSE begin to lock, and a pending switch to HSE complete.
    update();
}

void Rcc::pll_locked() {
    pll_event_ = 0;
    s_.cr |= kPllRdy;
    set_ready_flag(kPllRdyF);
    update();
}

// The order matters: PLLRDY must be right before the clock switch looks at it, and SWS before the
// frequencies are computed. It may be called at any time, as it acts only on differences.
void Rcc::update() {
    // PLL: locks a lock time after it is on with a running input; loses lock
    // when it is switched off or its input stops.
    const bool pll_can_run = (s_.cr & kPllOn) && pll_input_running();
    if (!pll_can_run) {
        clock_.cancel(pll_event_);
        pll_event_ = 0;
        s_.cr &= ~kPllRdy;
    } else if (!pll_ready() && pll_event_ == 0 && opt_.pll_locks) {
        pll_event_ = clock_.schedule_in(opt_.pll_lock, [this] { pll_locked(); });
    }

    // Clock switch: completes only once the selected source is ready.
    const uint32_t sw = s_.cfgr & kSw;
    // Until the chosen source is ready SWS keeps the old one. A guest that selects the PLL too
    // early stays on its old clock, and the update() from pll_locked() completes the switch.
    if (sw != kSw && sw != ((s_.cfgr & kSws) >> 2) && source_ready(static_cast<Source>(sw)))
        s_.cfgr = (s_.cfgr & ~kSws) | (sw << 2);

    const bool irq = (s_.cir & kCirFlags & (s_.cir >> 8)) != 0;
    if (irq != irq_) {
        // Each cache is set before its listener is called, so a listener that calls back in finds
        // the new value and is not told twice.
        irq_ = irq;
        if (on_irq)
            on_irq(irq_);
    }

    const ClockFrequencies f = compute();
    // The limits are checked only on a change, so one bad setting is reported once and not on
    // every register write.
    if (!(f == freq_)) {
        freq_ = f;
        check_limits(f);
        if (on_clock_change)
            on_clock_change(freq_);
    }

    if (const uint32_t rtc = rtc_clock_hz(); rtc != rtc_hz_) {
        rtc_hz_ = rtc;
        if (on_rtc_clock_change)
            on_rtc_clock_change();
    }
}

ClockFrequencies Rcc::compute() const {
    uint32_t sysclk = kHsiHz;
    switch (sysclk_source()) {
    case Source::Hsi:
        sysclk = kHsiHz;
        break;
    case Source::Hse:
        sysclk = kHseHz;
        break;
    case Source::Pll: {
        uint32_t in = kHsiHz / 2;
        if (s_.cfgr & kPllSrc)
            in = (s_.cfgr & kPllXtpre) ? kHseHz / 2 : kHseHz;
        // PLLMUL 0 means x2, so 0111 gives x9: an 8 MHz input becomes 72 MHz. PLLXTPRE halves only
        // the HSE input.
        uint32_t mul = ((s_.cfgr & kPllMul) >> 18) + 2;
        if (mul > 16)
            mul = 16; // PLLMUL = 1111 is x16 as well
        sysclk = in * mul;
        break;
    }
    }
    const uint32_t hpre = (s_.cfgr >> 4) & 0xF;
    // There is no division by 32: HPRE 1011 shifts by 4 (/16) and 1100 by 6 (/64). Values below
    // 1000 do not divide.
    static constexpr unsigned kAhbShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    const uint32_t hclk = (hpre & 8) ? sysclk >> kAhbShift[hpre & 7] : sysclk;
    // PPRE 100 shifts by 1 (/2) and 111 by 4 (/16); values below 100 pass HCLK through.
    auto apb = [hclk](uint32_t ppre) { return (ppre & 4) ? hclk >> ((ppre & 3) + 1) : hclk; };
    return {sysclk, hclk, apb((s_.cfgr >> 8) & 7), apb((s_.cfgr >> 11) & 7)};
}

uint32_t Rcc::timer_clock(bool apb2) const {
    const uint32_t ppre = (s_.cfgr >> (apb2 ? 11 : 8)) & 7;
    const uint32_t bus = apb2 ? freq_.pclk2 : freq_.pclk1;
    // Timers get twice the bus clock once the APB prescaler divides: 72 MHz HCLK with PPRE1 = 100
    // gives PCLK1 36 MHz and timers at 72 MHz.
    return (ppre & 4) ? bus * 2 : bus;
}

uint32_t Rcc::usb_clock() const {
    // Follows the PLL itself, whether or not it drives SYSCLK.
    if (!pll_ready())
        return 0;
    uint32_t in = kHsiHz / 2;
    if (s_.cfgr & kPllSrc)
        in = (s_.cfgr & kPllXtpre) ? kHseHz / 2 : kHseHz;
    const uint32_t mul = std::min<uint32_t>(((s_.cfgr & kPllMul) >> 18) + 2, 16);
    const uint32_t pll = in * mul;
    // With bit 22 clear the PLL is divided by 1.5, so 72 MHz gives 48 MHz; with it set the PLL is
    // used undivided.
    return (s_.cfgr & (1u << 22)) ? pll : pll * 2 / 3;
}

uint32_t Rcc::adc_clock() const {
    const uint32_t adcpre = (s_.cfgr >> 14) & 3;
    // ADCPRE 0 to 3 divides PCLK2 by 2, 4, 6 or 8: 72 MHz with ADCPRE = 2 gives 12 MHz.
    return freq_.pclk2 / (2 * (adcpre + 1));
}

// Only reports; a frequency over its limit is still used and passed to the listeners.
void Rcc::check_limits(const ClockFrequencies& f) {
    if (!diag_)
        return;
    constexpr uint32_t kMax = 72'000'000;
    if (f.sysclk > kMax)
        diag_->guest_error("RCC: SYSCLK " + hz(f.sysclk) + " exceeds the 72 MHz maximum");
    if (f.hclk > kMax)
        diag_->guest_error("RCC: HCLK " + hz(f.hclk) + " exceeds the 72 MHz maximum");
    if (f.pclk2 > kMax)
        diag_->guest_error("RCC: PCLK2 " + hz(f.pclk2) + " exceeds the 72 MHz maximum");
    if (f.pclk1 > kMax / 2)
        diag_->guest_error("RCC: PCLK1 " + hz(f.pclk1) + " exceeds the 36 MHz maximum");
}

} // namespace sim

namespace sim {

void Rcc::lse_became_ready() {
    lse_event_ = 0;
    s_.bdcr |= kLseRdy;
    set_ready_flag(kLseRdyF);
    // If RTCSEL picks the LSE and RTCEN is set, the RTC clock goes from 0 to its rate here and the
    // listener is told.
    update();
}

void Rcc::lsi_became_ready() {
    lsi_event_ = 0;
    s_.csr |= kLsiRdy;
    set_ready_flag(kLsiRdyF);
    update();
}

// Snapshots: the registers, the frequencies as last worked out (their
// listeners keep their own copies, saved by them) and the oscillators and
// the PLL on their way to ready.
void Rcc::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.pod(freq_);
    out.boolean(irq_);
    out.u32(lsi_hz_);
    out.u32(rtc_hz_);
    // restore() has to read the events, like the fields before them, in this same order.
    clock_.save_event(out, hse_event_);
    clock_.save_event(out, pll_event_);
    clock_.save_event(out, lsi_event_);
    clock_.save_event(out, lse_event_);
}

void Rcc::restore(SnapshotReader& in) {
    // Does not call update(): the cached values come back together with the registers, so no
    // listener is called, and the next update() reports only what changes after the snapshot.
    in.pod(s_);
    in.pod(freq_);
    irq_ = in.boolean();
    lsi_hz_ = in.u32();
    rtc_hz_ = in.u32();
    // Each callback must match the one used where its event is first scheduled.
    hse_event_ = clock_.restore_event(in, [this] { hse_became_ready(); });
    pll_event_ = clock_.restore_event(in, [this] { pll_locked(); });
    lsi_event_ = clock_.restore_event(in, [this] { lsi_became_ready(); });
    lse_event_ = clock_.restore_event(in, [this] { lse_became_ready(); });
}

} // namespace sim
