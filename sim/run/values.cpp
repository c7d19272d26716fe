/*
 * Turns text typed by a user into checked values and formats some of those values back into text.
 * Refusals go through fail, which stores the reason when the caller gave a place for it and
 * returns an empty optional. parse_profile and parse_celsius build on simpler parsers and catch
 * the inner reason in a local string, so that they can put their own context in front of it.
 * Durations are computed in integers, while the other quantities pass a strict spelling test
 * before strtod sees them. Nothing is kept between calls.
 */
#include "sim/run/values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::run {

namespace {

// T appears in no argument, so callers must name it, as in fail<double>(...). A null error pointer
// is allowed and drops the reason.
template <typename T> std::optional<T> fail(std::string* error, std::string why) {
    if (error)
        *error = std::move(why);
    return std::nullopt;
}

// Empty text is refused, which is what makes "5." and ".5" invalid in the callers: one side of the
// point is then empty.
bool all_digits(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "12", "-3.5", "+0.25": sign, digits, optional fraction; nothing else.
bool is_decimal(const std::string& text) {
    size_t i = 0;
    // One sign at most is skipped. In "--5" the second '-' stays in the whole part and fails
    // all_digits.
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    const size_t point = text.find('.', i);
    // The length is counted from behind the sign: "-3.5" has i = 1 and point = 2, so one
    // character, "3", is taken. A second point ends up in the fraction and is refused there.
    const std::string whole =
        text.substr(i, point == std::string::npos ? std::string::npos : point - i);
    if (!all_digits(whole))
        return false;
    return point == std::string::npos || all_digits(text.substr(point + 1));
}

} // namespace

std::optional<Picoseconds> parse_duration(const std::string& text, std::string* error) {
    if (text.empty())
        return fail<Picoseconds>(error, "empty duration (use a number and a unit, e.g. 250ms)");
    // Splits at the first character that is neither digit nor point: "1.5ms" gives "1.5" and "ms".
    // A sign or a blank lands in the unit, so "-5s" and "250 ms" are refused as unknown units.
    size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        ++i;
    const std::string number = text.substr(0, i), unit = text.substr(i);
    const auto bad = [&] {
        return fail<Picoseconds>(error, "'" + text +
                                            "' is not a duration (a number and one of ns, us, "
                                            "ms, s, min, e.g. 250ms)");
    };
    Picoseconds scale = 0;
    if (unit == "ns")
        scale = kNanosecond;
    else if (unit == "us")
        scale = kMicrosecond;
    else if (unit == "ms")
        scale = kMillisecond;
    else if (unit == "s")
        scale = kSecond;
    else if (unit == "min")
        scale = 60 * kSecond;
    else
        return bad();
    const size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string frac = point == std::string::npos ? "" : number.substr(point + 1);
    if (!all_digits(whole) || (point != std::string::npos && !all_digits(frac)))
        return bad();
    using u128 = unsigned __int128;
    const auto too_long = [&] {
        return fail<Picoseconds>(error,
                                 "'" + text + "' is too long (at most 100 days of virtual time)");
    };
    // Summing in 128 bits leaves room to test the limit after every digit, so a very long digit
    // string is refused before the sum can wrap.
    u128 ps = 0;
    for (char c : whole) {
        ps = ps * 10 + static_cast<unsigned>(c - '0');
        if (ps * scale > kMaxDuration)
            return too_long();
    }
    ps *= scale;
    // The fraction: digits beyond what the unit resolves must be zeros.
    u128 place = scale;
    // place is the worth of the current digit in picoseconds. For "1.5ms" the whole part gives
    // 1000000000, place drops to 100000000, and the digit 5 adds 500000000.
    for (char c : frac) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // In "0.0005ns" place goes 100, 10, 1 and cannot be divided again, so the fourth fraction
        // digit, 5, is refused. "0.0000ns" passes, since surplus zeros change nothing.
        if (place % 10 != 0) {
            if (d != 0)
                return fail<Picoseconds>(error, "'" + text + "' is finer than a picosecond");
            continue;
        }
        place /= 10;
        ps += d * place;
    }
    // The whole part may sit exactly on the limit and the fraction then exceed it, as in
    // "8640000.5s". This also keeps the cast below from losing bits.
    if (ps > kMaxDuration)
        return too_long();
    return static_cast<Picoseconds>(ps);
}

// The blank before the unit makes this a form for display: parse_duration would take " s" as the
// unit and refuse it.
std::string format_seconds(Picoseconds t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f s", to_seconds(t));
    return buf;
}

std::string format_duration(Picoseconds t) {
    struct Unit {
        const char* name;
        Picoseconds ps;
    };
    // Whole minutes read best as minutes only from an hour on ("90min"
    // rather than "5400s"); below that seconds.
    if (t >= 3600 * kSecond && t % (60 * kSecond) == 0)
        return std::to_string(t / (60 * kSecond)) + "min";
    static const Unit kUnits[] = {
        {"s", kSecond}, {"ms", kMillisecond}, {"us", kMicrosecond}, {"ns", kNanosecond}};
    // Zero needs its own case, because the loop below would write it as "0ns".
    if (t == 0)
        return "0s";
    // Takes the largest unit that fits into t. Nanoseconds are exempt from the skip, so 500 ps
    // comes out as "0.5ns".
    for (const auto& u : kUnits) {
        if (t < u.ps && u.ps != kNanosecond)
            continue;
        std::string s = std::to_string(t / u.ps);
        Picoseconds rest = t % u.ps;
        if (rest) {
            std::string frac;
            // Writes fraction digits until nothing is left, so there are no trailing zeros, while
            // zeros in between are kept: for 1.05 s the first place gives '0' and the next '5'.
            for (Picoseconds place = u.ps / 10; place > 0 && rest; place /= 10) {
                frac.push_back(static_cast<char>('0' + rest / place));
                rest %= place;
            }
            s += "." + frac;
        }
        return s + u.name;
    }
    return std::to_string(t) + "ps";
}

std::optional<double> parse_decimal(const std::string& text, std::string* error) {
    if (text.empty())
        return fail<double>(error, "empty value (a number is needed)");
    // strtod alone would also take leading blanks, exponents, hexadecimal and "inf", so the
    // spelling is tested first.
    if (!is_decimal(text))
        return fail<double>(error, "'" + text + "' is not a decimal number");
    return std::strtod(text.c_str(), nullptr);
}

std::optional<double> parse_celsius(const std::string& text, std::string* error) {
    std::string why;
    const auto v = parse_decimal(text, &why);
    if (!v)
        return fail<double>(error, "temperature: " + why);
    // Both ends of the range are accepted.
    if (*v < -55.0 || *v > 125.0)
        return fail<double>(error, "temperature " + text + " is outside the sensor's -55..125 C");
    return v;
}

std::optional<TempProfile> parse_profile(const std::string& text, std::string* error) {
    if (text.empty())
        return fail<TempProfile>(error, "empty profile (use TIME=C steps, e.g. 0s=25,4s=-18.5)");
    TempProfile steps;
    size_t pos = 0;
    for (;;) {
        // min turns "no further comma" into the end of the text, so the last step is cut like the
        // others. After a trailing comma the next item is empty and is refused for having no '='.
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return fail<TempProfile>(error, "profile step '" + item + "' is not TIME=C");
        std::string why;
        const auto when = parse_duration(item.substr(0, eq), &why);
        if (!when)
            return fail<TempProfile>(error, "profile step '" + item + "': " + why);
        const auto celsius = parse_celsius(item.substr(eq + 1), &why);
        if (!celsius)
            return fail<TempProfile>(error, "profile step '" + item + "': " + why);
        // Equal times are refused too, even when written differently, as in "4s=1,4000ms=2". The
        // first step may start later than 0s.
        if (!steps.empty() && *when <= steps.back().first)
            return fail<TempProfile>(error, "profile step '" + item + "': times must increase");
        steps.emplace_back(*when, *celsius);
        if (comma == text.size())
            break;
        pos = comma + 1;
    }
    return steps;
}

std::optional<double> parse_pot_volts(const std::string& text, std::string* error) {
    std::string why;
    const auto v = parse_decimal(text, &why);
    if (!v)
        return fail<double>(error, why);
    if (*v < 0.0 || *v > 3.3)
        return fail<double>(error, text + " V is outside the potentiometer's 0..3.3 V");
    return v;
}

std::optional<PinId> parse_pin(const std::string& text, std::string* error) {
    const auto bad = [&] { return fail<PinId>(error, "'" + text + "' is not a pin (PA0..PG15)"); };
    if (text.size() < 3 || text.size() > 4 || (text[0] != 'P' && text[0] != 'p'))
        return bad();
    const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    const std::string number = text.substr(2);
    // A leading zero is refused, so "PA05" is not a second spelling of "PA5", while "PA0" stays
    // valid.
    if (port < 'A' || port > 'G' || !all_digits(number) || (number.size() == 2 && number[0] == '0'))
        return bad();
    // At most two digits are left here, so atoi cannot overflow. "PA16" gets this far and fails
    // the next test.
    const int pin = std::atoi(number.c_str());
    if (pin > 15)
        return bad();
    return PinId{port, pin};
}

std::optional<int> parse_serial_port(const std::string& text, std::string* error) {
    std::string upper;
    for (char c : text)
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Comparing with serial_port_name keeps the spellings in one place. "UART1" is refused because
    // port 1 is called USART1, and semihosting because it is not in kSerialPorts.
    for (int port : kSerialPorts)
        if (upper == serial_port_name(port))
            return port;
    return fail<int>(error, "'" + text +
                                "' is not a serial port (USART1, USART2, USART3, UART4, "
                                "UART5, USB)");
}

std::string serial_port_name(int port) {
    if (port == kSemihostingPort)
        return "semihosting";
    if (port == kUsbPort)
        return "USB";
    // The port number is not checked: 1 to 3 get "USART", larger ones "UART".
    return (port <= 3 ? "USART" : "UART") + std::to_string(port);
}

std::optional<bool> parse_bool(const std::string& text, std::string* error) {
    if (text == "yes" || text == "true" || text == "on" || text == "1")
        return true;
    if (text == "no" || text == "false" || text == "off" || text == "0")
        return false;
    return fail<bool>(error, "'" + text + "' is not yes or no");
}

std::optional<double> parse_pace(const std::string& text, std::string* error) {
    if (text == "realtime")
        return 1.0;
    // Zero stands for "no pacing" and cannot clash with a factor, since factors start at 0.01.
    if (text == "max")
        return 0.0;
    const auto bad = [&] {
        return fail<double>(error, "'" + text +
                                       "' is not a pace (realtime, max, or a factor from 0.01x "
                                       "to 1000x, e.g. 10x)");
    };
    // A sign is refused here because is_decimal would accept it. The length test refuses a lone
    // "x".
    if (text.size() < 2 || text.back() != 'x' || text[0] == '-' || text[0] == '+')
        return bad();
    const std::string number = text.substr(0, text.size() - 1);
    if (!is_decimal(number))
        return bad();
    const double f = std::strtod(number.c_str(), nullptr);
    // Both limits are accepted. A digit string too long for a double becomes infinity and fails
    // here.
    if (!(f >= 0.01 && f <= 1000.0))
        return bad();
    return f;
}

std::string format_pace(double pace) {
    if (pace <= 0)
        return "max";
    if (pace == 1.0)
        return "realtime";
    char text[32];
    // Six significant digits print factors from 0.01 to 1000 without an exponent, which parse_pace
    // would refuse.
    std::snprintf(text, sizeof text, "%.6g", pace);
    return std::string(text) + "x";
}

} // namespace sim::run
