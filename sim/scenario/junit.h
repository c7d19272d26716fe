// Scenario results as JUnit XML, the format CI systems (Jenkins, GitLab,
// GitHub actions' test reporters) read:
//
//   <testsuites name="boardsim" tests= failures= errors="0" skipped= time=>
//     <testsuite name=SCENARIO tests= failures= errors="0" skipped= time=
//                file=FILE.yaml>
//       <properties><property name="file" value=FILE.yaml/></properties>
//       <testcase name="3 expect-text line 7 &quot;+025.500 C&quot;"
//                 classname=SCENARIO file=FILE.yaml line=12 time=0.000000>
//         <failure message=THE-ONE-LINE type="expect-text">...</failure>
//       </testcase>
//       <testcase ...><skipped message="an earlier step failed"/></testcase>
//       <system-out>what the firmware sent on its serial ports</system-out>
//     </testsuite>
//   </testsuites>
//
// One testsuite per scenario file, one testcase per step. Times are virtual
// seconds (what the step took on the board), not host time, so the same run
// gives the same file byte for byte; there is no timestamp or host name.
#pragma once

#include "sim/scenario/runner.h"

#include <string>
#include <vector>

namespace sim::scenario {

std::string junit_xml(const std::vector<Result>& results);

// Text escaped for an XML attribute or element; characters XML 1.0 cannot
// carry (control characters other than tab, newline, return) as U+FFFD.
std::string xml_escape(const std::string& text);

} // namespace sim::scenario
