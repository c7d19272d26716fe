/*
 * Turns I2C bus events into accesses to four sensor registers, and parses the text settings for
 * that sensor. A transfer runs from on_start through on_address to on_write or on_read, with
 * phase_ deciding what the next byte means and data_index_ which half of a 16-bit register it is.
 * The pointer in r_ outlives a transfer, so a write can choose the register that a later read
 * returns. The temperature is worked out from the clock when it is needed, so no event is
 * scheduled. save and restore carry the options along with the bus state.
 */
#include "sim/devices/lm75.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim {

Lm75::Lm75(const VirtualClock& clock, Lm75Options options)
    : clock_(clock), opt_(std::move(options)) {
    // Bit 7 of that byte belongs to the temperature itself (the 0.5 degC step), so it is dropped
    // here.
    opt_.low_bits &= 0x7F;
}

void Lm75::replace(Lm75Options options) {
    opt_ = std::move(options);
    opt_.low_bits &= 0x7F;
    // The new part starts with power-up registers and zero counts. clock_ stays, so times in the
    // new options are measured on the same virtual clock, not from the moment of the swap.
    r_ = Registers{};
    seen_ = Seen{};
    phase_ = Phase::Idle;
    data_index_ = 0;
    latched_ = 0;
    write_msb_ = 0;
}

double Lm75::temperature_at(Picoseconds t) const {
    double value = opt_.temperature_c;
    for (const auto& [when, celsius] : opt_.profile) {
        // Relies on the steps being in increasing time: the scan stops at the first later step and
        // the last value taken stands. With 0s=25 and 4s=-18.5, a call for 3 s gives 25 and one
        // for exactly 4 s gives -18.5.
        if (when > t)
            break;
        value = celsius;
    }
    return value;
}

uint16_t Lm75::temperature_register(double celsius, uint8_t low_bits) {
    const double t = std::clamp(celsius, -55.0, 125.0);
    const long half_degrees = std::lround(2.0 * t); // half away from zero
    // The mask keeps nine bits of two's complement. For -18.5 the count is -37, which becomes
    // 0x1DB and, shifted by 7, 0xED80; 125 gives 250 and 0x7D00.
    return static_cast<uint16_t>(((static_cast<uint32_t>(half_degrees) & 0x1FF) << 7) |
                                 (low_bits & 0x7F));
}

bool Lm75::on_bus() const {
    if (opt_.appear_after && clock_.now() < *opt_.appear_after)
        return false;
    return opt_.fault != SensorFault::Absent || opt_.appear_after.has_value();
}

void Lm75::on_start() {
    ++seen_.starts;
    // The pointer must survive a repeated START: the usual register read writes the pointer,
    // starts again and then addresses the part for reading.
    phase_ = Phase::Idle;
}

void Lm75::on_stop() {
    phase_ = Phase::Idle;
}

uint16_t Lm75::current_register() const {
    switch (r_.pointer) {
    case 0:
        return temperature_register(temperature_at(clock_.now()), opt_.low_bits);
    case 1:
        // on_read takes the configuration straight from r_, so this latched copy does not reach
        // the bus.
        return static_cast<uint16_t>(r_.config << 8);
    case 2:
        return r_.thyst;
    default:
        return r_.tos;
    }
}

bool Lm75::on_address(bool read) {
    if (!on_bus() || opt_.fault == SensorFault::StuckBusy)
        return false;
    ++seen_.addressed;
    data_index_ = 0;
    if (read) {
        phase_ = Phase::Read;
        latched_ = current_register();
    } else {
        phase_ = Phase::Pointer;
    }
    return true;
}

bool Lm75::on_write(uint8_t byte) {
    // Refused before anything changes: the pointer keeps its old value and the byte is not
    // counted.
    if (opt_.fault == SensorFault::NackData)
        return false;
    ++seen_.written;
    if (phase_ == Phase::Pointer) {
        r_.pointer = byte & 3;
        phase_ = Phase::Data;
        data_index_ = 0;
        return true;
    }
    if (phase_ != Phase::Data)
        return false;
    const int i = data_index_++;
    switch (r_.pointer) {
    case 0:
        break; // read-only
    case 1:
        r_.config = byte & 0x1F;
        break;
    default:
        if (i % 2 == 0) {
            // Held back until the low byte comes, so a write that ends here leaves the register as
            // it was.
            write_msb_ = byte;
        } else {
            // Keeps the nine temperature bits: bytes 0x4B and 0xFF store 0x4B80, which is 75.5
            // degC.
            const uint16_t v = static_cast<uint16_t>(((write_msb_ << 8) | byte) & 0xFF80);
            (r_.pointer == 2 ? r_.thyst : r_.tos) = v;
        }
        break;
    }
    return true;
}

uint8_t Lm75::on_read() {
    if (phase_ != Phase::Read)
        return 0xFF;
    ++seen_.read;
    const int i = data_index_++;
    if (r_.pointer == 1)
        return r_.config;
    return (i % 2 == 0) ? static_cast<uint8_t>(latched_ >> 8) : static_cast<uint8_t>(latched_);
}

Picoseconds Lm75::stretch_before_byte(int index) {
    if (opt_.fault == SensorFault::Stall && phase_ == Phase::Read && index == 1)
        return opt_.stall_time;
    return 0;
}

// ---------------------------------------------------------------------------
// Command-line forms

namespace {

std::optional<double> number(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "25C" fails. strtod also accepts "inf" and "nan" and
    // returns an infinity on overflow, which isfinite turns away.
    if (end != text.c_str() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// T cannot be deduced from the arguments, so callers name it. A null error is allowed and drops
// the message.
template <typename T> std::optional<T> fail(std::string* error, const std::string& why) {
    if (error)
        *error = why;
    return std::nullopt;
}

} // namespace

std::optional<double> parse_temperature(const std::string& text, std::string* error) {
    const auto v = number(text);
    if (!v)
        return fail<double>(error, "temperature '" + text + "' is not a number");
    // Rejects what temperature_register would silently clamp, so 1250 is an error and does not run
    // as 125.
    if (*v < -55.0 || *v > 125.0)
        return fail<double>(error, "temperature " + text + " is outside the sensor's -55..125 C");
    return v;
}

std::optional<TempProfile> parse_temp_profile(const std::string& text, std::string* error) {
    TempProfile steps;
    size_t pos = 0;
    // The test is <= so that an empty text or a trailing comma yields one empty item, which then
    // fails for want of '='. After the last item pos is size + 1 and the loop ends.
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return fail<TempProfile>(error, "profile step '" + item + "' is not TIME=C");
        const auto when = parse_duration(item.substr(0, eq));
        if (!when)
            return fail<TempProfile>(error, "profile step '" + item + "': bad time");
        std::string why;
        const auto celsius = parse_temperature(item.substr(eq + 1), &why);
        if (!celsius)
            return fail<TempProfile>(error, "profile step '" + item + "': " + why);
        // temperature_at stops at the first later step, so it needs this order; an equal time is
        // refused too.
        if (!steps.empty() && *when <= steps.back().first)
            return fail<TempProfile>(error, "profile step '" + item + "': times must increase");
        steps.emplace_back(*when, *celsius);
        pos = comma + 1;
    }
    return steps;
}

std::optional<SensorFault> parse_sensor_fault(const std::string& text, std::string* error) {
    if (text == "present")
        return SensorFault::Present;
    if (text == "absent")
        return SensorFault::Absent;
    if (text == "nack-data")
        return SensorFault::NackData;
    if (text == "stuck-busy")
        return SensorFault::StuckBusy;
    if (text == "stall")
        return SensorFault::Stall;
    return fail<SensorFault>(error, "sensor '" + text +
                                        "' is not one of present, absent, nack-data, "
                                        "stuck-busy, stall");
}

std::optional<Picoseconds> parse_sensor_after(const std::string& text, std::string* error) {
    const auto t = parse_duration(text);
    if (!t)
        return fail<Picoseconds>(error,
                                 "sensor-after '" + text + "' is not a time like 2s or 500ms");
    return t;
}

} // namespace sim

namespace sim {

// Snapshots: the registers, the transfer in progress, what the part has
// seen, and the conditions the run set (temperature and its profile, the
// fault), which change under a running board.
void Lm75::save(SnapshotWriter& out) const {
    // restore reads these fields back in exactly this order and width, so a change here needs the
    // same change there.
    out.f64(opt_.temperature_c);
    out.u64(opt_.profile.size());
    for (const auto& [t, c] : opt_.profile) {
        out.u64(t);
        out.f64(c);
    }
    out.u8(static_cast<uint8_t>(opt_.fault));
    out.boolean(opt_.appear_after.has_value());
    out.u64(opt_.appear_after.value_or(0));
    out.u64(opt_.stall_time);
    out.u8(opt_.low_bits);
    out.pod(r_);
    out.pod(seen_);
    out.u8(static_cast<uint8_t>(phase_));
    out.u32(static_cast<uint32_t>(data_index_));
    out.u16(latched_);
    out.u8(write_msb_);
}

void Lm75::restore(SnapshotReader& in) {
    opt_.temperature_c = in.f64();
    const uint64_t n = in.u64();
    // A step takes 16 bytes, a u64 and an f64. Checking the count first keeps a corrupt one from
    // driving the loop, and dividing avoids the overflow that n * 16 could have.
    if (n > in.left() / 16)
        throw SnapshotError("the snapshot's sensor section is corrupt");
    opt_.profile.clear();
    for (uint64_t i = 0; i < n; ++i) {
        const Picoseconds t = in.u64();
        opt_.profile.emplace_back(t, in.f64());
    }
    const uint8_t fault = in.u8();
    // Works because Stall is the last enumerator; one added after it must take its place here. The
    // phase check below depends on Read in the same way.
    if (fault > static_cast<uint8_t>(SensorFault::Stall))
        throw SnapshotError("the snapshot's sensor section is corrupt");
    opt_.fault = static_cast<SensorFault>(fault);
    const bool appears = in.boolean();
    const Picoseconds after = in.u64();
    opt_.appear_after = appears ? std::optional<Picoseconds>(after) : std::nullopt;
    opt_.stall_time = in.u64();
    opt_.low_bits = in.u8();
    in.pod(r_);
    in.pod(seen_);
    const uint8_t phase = in.u8();
    if (phase > static_cast<uint8_t>(Phase::Read))
        throw SnapshotError("the snapshot's sensor section is corrupt");
    phase_ = static_cast<Phase>(phase);
    data_index_ = static_cast<int>(in.u32());
    latched_ = in.u16();
    write_msb_ = in.u8();
}

} // namespace sim
