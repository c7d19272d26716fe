// What the board's USB host found, for --stats-json: the state, the
// device's identity and strings, its interfaces and the drivers bound.
#pragma once

#include "sim/devices/usb_host.h"

#include <nlohmann/json.hpp>

namespace sim::run {

nlohmann::ordered_json usb_json(const UsbHost& host);

} // namespace sim::run
