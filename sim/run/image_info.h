// What identifies a firmware image in a run's machine-readable output: its
// file name and, if the linker put one in, its GNU build ID (the
// .note.gnu.build-id note, -Wl,--build-id), as lower-case hex.
#pragma once

#include <optional>
#include <string>

namespace sim::run {

// Nothing if the file has no build-ID note (or cannot be read as ELF).
std::optional<std::string> gnu_build_id(const std::string& elf_path);

} // namespace sim::run
