/*
 * Turns what the USB host knows of its device into one JSON object whose keys keep the order they
 * are added in. The host's state goes in first and the device's identity, interfaces and bound
 * drivers follow. Without a complete device descriptor the object ends early, with a null device.
 */
#include "sim/run/usb_report.h"

#include <cstdio>

namespace sim::run {

namespace {
// Four lower-case digits padded with zeros, as text: 0x483 becomes "0483".
std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}
} // namespace

nlohmann::ordered_json usb_json(const UsbHost& host) {
    using nlohmann::ordered_json;
    ordered_json j;
    const UsbDeviceInfo& d = host.info();
    j["state"] = UsbHost::to_string(host.state());
    // A USB device descriptor is 18 bytes long, and the fixed indexes below rely on that. In this
    // case the result has no "drivers" or "hid_reports" key.
    if (d.device_descriptor.size() < 18) {
        j["device"] = nullptr;
        return j;
    }
    const auto& dd = d.device_descriptor;
    ordered_json dev;
    dev["vendor_id"] = hex4(d.vendor());
    dev["product_id"] = hex4(d.product_id());
    dev["release"] = hex4(d.release());
    // Descriptor fields are little-endian: the bytes 00 02 read as 0x0200 and print as "0200".
    dev["usb"] = hex4(static_cast<uint16_t>(dd[2] | (dd[3] << 8)));
    dev["class"] = dd[4];
    dev["subclass"] = dd[5];
    dev["protocol"] = dd[6];
    dev["max_packet0"] = dd[7];
    dev["manufacturer"] = d.manufacturer;
    dev["product"] = d.product;
    dev["serial"] = d.serial;
    dev["address"] = d.address;
    dev["configuration"] = d.configuration;
    ordered_json interfaces = ordered_json::array();
    for (const auto& f : d.interfaces) {
        ordered_json eps = ordered_json::array();
        for (const auto& e : f.endpoints) {
            static const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
            // The low two bits of the attributes are the transfer type, so the mask keeps the
            // index within the four names: 3 gives "interrupt".
            eps.push_back({{"address", e.address},
                           {"type", kTypes[e.attributes & 3]},
                           {"max_packet", e.max_packet},
                           {"interval", e.interval}});
        }
        interfaces.push_back({{"number", f.number},
                              {"alternate", f.alternate},
                              {"class", f.cls},
                              {"subclass", f.subclass},
                              {"protocol", f.protocol},
                              {"endpoints", eps}});
    }
    dev["interfaces"] = interfaces;
    j["device"] = dev;
    ordered_json drivers = ordered_json::array();
    if (host.cdc_bound())
        drivers.push_back("cdc-acm");
    if (host.hid_reports() || host.hid_bound())
        drivers.push_back("hid");
    if (host.msc_bound())
        drivers.push_back("mass-storage");
    j["drivers"] = drivers;
    j["hid_reports"] = host.hid_reports();
    // The key is left out, not null, when no mass-storage driver is bound.
    if (host.msc_bound())
        j["mass_storage"] = {{"inquiry", host.msc_inquiry()},
                             {"blocks", host.msc_blocks()},
                             {"block_size", host.msc_block_size()}};
    return j;
}

} // namespace sim::run
