// A run's statistics for people (--stats: "key: value" lines) and for
// programs (--stats-json: one JSON object).
//
// The JSON object holds every --stats figure under the same key, the resets
// with their causes, the lockup if there was one, the exit status, the image
// (path, file name, GNU build ID or null) and the options as given. Keys
// keep a fixed order. wall_s and realtime_ratio are measurements of the
// host and differ between runs; everything else is the same for the same
// image and options.
#pragma once

#include "sim/run/run.h"

#include <string>

namespace sim::run {

std::string stats_text(const Stats& stats);
std::string stats_json(const Run& run, const Stats& stats, int exit_status);
// "2 resets: software reset (SYSRESETREQ) at 0.512000 s, ..."; empty for none.
// `total` counts resets that are not among the records too (Board keeps the
// first and the last few): "... N more ..." stands for them.
std::string resets_summary(const std::vector<Board::ResetRecord>& resets, uint64_t total = 0);
// The run's resets: the count (by cause when there are several), then the
// first and last few with their times. One line, bounded in length.
std::string resets_summary(const Stats& stats);

} // namespace sim::run
