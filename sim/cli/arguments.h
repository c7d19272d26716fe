// boardsim's command line before the option parser sees it: the words that
// need reading by hand, and an unknown option named with the nearest known
// one.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim::cli {

// argv without the program's name, with the options whose value is
// optional made regular: "--web" gets its port ("0": a free one) unless a
// number follows, "--read-text=FILE" becomes "--read-text
// --read-text-file=FILE" (a separate word would write the panel's text over
// the image in "--read-text vistaro.elf").
std::vector<std::string> split_optional_values(int argc, char** argv);

// The first option that is not one of `known` (name -> takes a value), as
// one line: "unknown option --run-fro (did you mean --run-for?)". Empty
// when every option is known. Values of known options are skipped, so a
// text that starts with "--" can still be a value.
std::string unknown_option(const std::vector<std::string>& args,
                           const std::map<std::string, bool>& known);

} // namespace sim::cli
