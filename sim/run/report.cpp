/*
 * Turns the figures of a run into text: "key: value" lines, a JSON object, and one-line summaries
 * of the resets. The functions return strings and leave writing them to the caller. Most figures
 * come from a Stats value taken beforehand; stats_json() also asks the Run for its image, options,
 * engine, lockup and USB state. Both forms of resets_summary() and stats_text() share
 * reset_list(), which needs the records in order of their numbers and the count of those left out.
 */
#include "sim/run/report.h"
#include "sim/run/usb_report.h"

#include <algorithm>

#include "sim/run/image_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace sim::run {

namespace {

std::string line(const char* key, const std::string& value) {
    return std::string(key) + ": " + value + "\n";
}

// snprintf() cuts the text at the end of the buffer instead of running past it.
std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

} // namespace

namespace {
// The records in order; where `left_out` more happened that are not among
// them, "... N more ..." at the first gap in their numbers (else at the end).
std::string reset_list(const std::vector<Board::ResetRecord>& resets, uint64_t left_out,
                       const char* separator) {
    std::string s;
    const std::string more = "... " + std::to_string(left_out) + " more ...";
    // With nothing left out the marker counts as already told, so neither place below adds it.
    bool told = left_out == 0;
    for (size_t i = 0; i < resets.size(); ++i) {
        if (i) {
            s += separator;
            // Records 0, 1, 2, 97, 98, 99 with 94 left out: 97 is more than one past 2, so "... 94
            // more ..." goes between them. The marker carries the whole count and is therefore
            // written once, even if the numbers have a second gap.
            if (!told && resets[i].number > resets[i - 1].number + 1) {
                s += more + separator;
                told = true;
            }
        }
        s += resets[i].cause + " at " + fixed(to_seconds(resets[i].time), 6) + " s";
    }
    if (!told)
        s += separator + more;
    return s;
}
} // namespace

std::string resets_summary(const std::vector<Board::ResetRecord>& resets, uint64_t total) {
    if (resets.empty() && total == 0)
        return "";
    // total is 0 when the caller leaves it out. Raising it to the number of records makes the
    // count right for that case and keeps the unsigned subtraction below from wrapping: two
    // records and no total give 2 resets, 0 left out.
    total = std::max<uint64_t>(total, resets.size());
    return std::to_string(total) + (total == 1 ? " reset: " : " resets: ") +
           reset_list(resets, total - resets.size(), ", ");
}

std::string resets_summary(const Stats& s) {
    if (s.reset_count == 0)
        return "";
    std::string by_cause;
    // A single cause needs no breakdown, since the list after the count names it. Counts of 3 and
    // 1 for causes a and b give " (3 a, 1 b)"; the first entry opens the bracket.
    if (s.reset_counts.size() > 1)
        for (const auto& [cause, n] : s.reset_counts)
            by_cause += (by_cause.empty() ? " (" : ", ") + std::to_string(n) + " " + cause;
    if (!by_cause.empty())
        by_cause += ")";
    // The subtraction is unsigned, so reset_count must be at least the number of records kept.
    return std::to_string(s.reset_count) + (s.reset_count == 1 ? " reset" : " resets") + by_cause +
           ": " + reset_list(s.resets, s.reset_count - s.resets.size(), ", ");
}

std::string stats_text(const Stats& s) {
    std::string out;
    out += line("instructions", std::to_string(s.instructions));
    out += line("fast_forwarded_instructions", std::to_string(s.fast_forwarded_instructions));
    out += line("cycles", std::to_string(s.cycles));
    out += line("virtual_s", fixed(s.virtual_s, 6));
    out += line("wall_s", fixed(s.wall_s, 3));
    out += line("realtime_ratio", fixed(s.realtime_ratio, 2));
    out += line("stack_high_water_bytes", std::to_string(s.stack_high_water_bytes));
    out += line("blocks", std::to_string(s.blocks));
    out += line("panel_pixel_stores", std::to_string(s.panel_pixel_stores));
    out += line("panel_pixel_store_cycles", std::to_string(s.panel_pixel_store_cycles));
    out += line("resets", std::to_string(s.reset_count));
    if (!s.resets.empty())
        out += line("reset_causes", reset_list(s.resets, s.reset_count - s.resets.size(), "; "));
    if (!s.top_functions.empty()) {
        // --profile: the functions with the most cycles of their own, and
        // their totals (with what they called).
        out += "top_functions:\n";
        char row[512];
        std::snprintf(row, sizeof row, "  %14s %6s %14s %6s  %s\n", "self_cycles", "self%",
                      "total_cycles", "total%", "function");
        out += row;
        // At least 1, so a run without cycles does not divide by zero. A function with 250 cycles
        // of its own out of 1000 shows as 25.0%.
        const double all = static_cast<double>(std::max<uint64_t>(1, s.cycles));
        for (const auto& f : s.top_functions) {
            std::snprintf(row, sizeof row, "  %14llu %5.1f%% %14llu %5.1f%%  %s\n",
                          static_cast<unsigned long long>(f.self), 100.0 * f.self / all,
                          static_cast<unsigned long long>(f.total), 100.0 * f.total / all,
                          f.name.c_str());
            out += row;
        }
    }
    return out;
}

std::string stats_json(const Run& run, const Stats& s, int exit_status) {
    using nlohmann::ordered_json;
    // An ordered_json keeps keys as they were inserted, so the order of the assignments below is
    // the order in the output.
    ordered_json j;
    const auto id = gnu_build_id(run.image_path());
    j["image"] = {{"path", run.image_path()},
                  {"name", std::filesystem::path(run.image_path()).filename().string()},
                  {"build_id", id ? ordered_json(*id) : ordered_json(nullptr)}};
    ordered_json options = ordered_json::object();
    // The walk follows the option definitions, not the command line, so the same options come out
    // in the same order however they were given. Values of one repeated option keep the order they
    // were given in.
    for (const auto& def : option_defs()) {
        // An option that takes no value is recorded as true.
        ordered_json values = ordered_json::array();
        for (const auto& [name, value] : run.setup().given)
            if (name == def.name)
                values.push_back(def.value_form ? ordered_json(value) : ordered_json(true));
        if (values.empty())
            continue;
        // A repeatable option is an array even when given once, so its type does not depend on the
        // count; another option is its bare first value.
        options[def.name] = def.repeatable ? values : values[0];
    }
    j["options"] = options;
    // The cycles below are this engine's (docs/timing.md).
    j["engine"] = sim::Cpu::library_version(run.board().machine().cpu().engine());
    j["instructions"] = s.instructions;
    j["fast_forwarded_instructions"] = s.fast_forwarded_instructions;
    j["cycles"] = s.cycles;
    j["virtual_s"] = s.virtual_s;
    j["wall_s"] = s.wall_s;
    j["realtime_ratio"] = s.realtime_ratio;
    j["stack_high_water_bytes"] = s.stack_high_water_bytes;
    j["blocks"] = s.blocks;
    j["panel_pixel_stores"] = s.panel_pixel_stores;
    j["panel_pixel_store_cycles"] = s.panel_pixel_store_cycles;
    // The first and last few resets (each with its number from 0), and
    // all of them counted.
    ordered_json resets = ordered_json::array();
    // Times stay numbers in seconds here, not rounded to six digits as in the text form.
    for (const auto& r : s.resets)
        resets.push_back(
            {{"time_s", to_seconds(r.time)}, {"cause", r.cause}, {"number", r.number}});
    j["resets"] = resets;
    j["reset_count"] = s.reset_count;
    ordered_json counts = ordered_json::object();
    for (const auto& [cause, n] : s.reset_counts)
        counts[cause] = n;
    j["reset_counts"] = counts;
    if (!s.top_functions.empty()) {
        ordered_json top = ordered_json::array();
        for (const auto& f : s.top_functions)
            top.push_back(
                {{"function", f.name}, {"self_cycles", f.self}, {"total_cycles", f.total}});
        j["top_functions"] = top;
    }
    auto& board = const_cast<Run&>(run).board();
    // The key is present either way, null without a lockup, so a reader need not test for it.
    if (const auto& l = board.machine().lockup())
        j["lockup"] = {{"handler", l->handler},
                       {"fault", l->fault},
                       {"fault_pc", l->fault_pc},
                       {"handler_pc", l->handler_pc}};
    else
        j["lockup"] = nullptr;
    j["exit_status"] = exit_status;
    j["usb"] = usb_json(board.usb_host());
    return j.dump(2) + "\n";
}

} // namespace sim::run
