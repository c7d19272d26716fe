// The host's enumeration of the device and its class drivers (usb_host.h).
#include "sim/devices/usb_host.h"
#include "sim/devices/usb_host_internal.h"

#include <cstdio>

namespace sim {

using namespace usb_host_detail;

namespace usb_host_detail {
std::string hex_bytes(const std::vector<uint8_t>& data, size_t most) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < data.size() && i < most; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", data[i]);
        s += b;
    }
    if (data.size() > most)
        s += " ...";
    return s;
}
} // namespace usb_host_detail

namespace {
constexpr uint8_t kGetDescriptor = 6, kSetAddress = 5, kSetConfiguration = 9;
constexpr uint8_t kDeviceDesc = 1, kConfigDesc = 2, kStringDesc = 3, kInterfaceDesc = 4,
                  kEndpointDesc = 5, kHidDesc = 0x21, kReportDesc = 0x22;

std::string hex2(uint8_t v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
}

// A string descriptor's UTF-16LE text, with what is not ASCII as '?'.
std::string string_text(const std::vector<uint8_t>& d) {
    std::string s;
    if (d.size() < 2 || d[1] != kStringDesc)
        return s;
    const size_t end = std::min<size_t>(d[0], d.size());
    for (size_t i = 2; i + 1 < end; i += 2) {
        const uint16_t c = le16(&d[i]);
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return s;
}
} // namespace

void UsbHost::enumerate() {
    state_ = State::Enumerating;
    change();
    const uint64_t gen = generation_;
    // The first eight bytes of the device descriptor hold bMaxPacketSize0;
    // until it is known the host sends packets of 8.
    control(setup_packet(0x80, kGetDescriptor, kDeviceDesc << 8, 0, 8), {},
            [this, gen](Status s, std::vector<uint8_t> d) {
                if (s == Status::Cancelled || gen != generation_)
                    return;
                log("GET_DESCRIPTOR device (8) at address 0: " + std::string(to_string(s)) +
                    (d.empty() ? "" : ": " + hex_bytes(d)));
                if (s != Status::Ok || d.size() < 8 || d[1] != kDeviceDesc)
                    return enumerate_failed("no device descriptor at address 0");
                const uint8_t mp = d[7];
                if (mp != 8 && mp != 16 && mp != 32 && mp != 64)
                    return enumerate_failed("bMaxPacketSize0 " + std::to_string(mp) +
                                            " is not 8, 16, 32 or 64");
                max_packet0_ = mp;
                find_pipe(0, false)->max_packet = mp;
                control(setup_packet(0x00, kSetAddress, 1, 0, 0), {},
                        [this, gen](Status s, std::vector<uint8_t>) {
                            if (s == Status::Cancelled || gen != generation_)
                                return;
                            log("SET_ADDRESS 1: " + std::string(to_string(s)));
                            if (s != Status::Ok)
                                return enumerate_failed("SET_ADDRESS failed");
                            after(kSetAddressRecovery, [this, gen] {
                                info_.address = 1;
                                read_descriptors(gen);
                            });
                        });
            });
}

void UsbHost::read_descriptors(uint64_t gen) {
    control(setup_packet(0x80, kGetDescriptor, kDeviceDesc << 8, 0, 18), {},
            [this, gen](Status s, std::vector<uint8_t> d) {
                if (s == Status::Cancelled || gen != generation_)
                    return;
                log("GET_DESCRIPTOR device (18): " + std::string(to_string(s)) +
                    (d.empty() ? "" : ": " + hex_bytes(d)));
                if (s != Status::Ok || d.size() < 18 || d[1] != kDeviceDesc)
                    return enumerate_failed("no device descriptor at address 1");
                info_.device_descriptor = d;
                char line[160];
                std::snprintf(line, sizeof line,
                              "device: USB %x.%02x, class %02x/%02x/%02x, EP0 %u bytes, "
                              "VID %04x PID %04x, release %x.%02x, %u configuration(s)",
                              d[3], d[2], d[4], d[5], d[6], d[7], info_.vendor(),
                              info_.product_id(), info_.release() >> 8, info_.release() & 0xFF,
                              d[17]);
                log(line);
                control(setup_packet(0x80, kGetDescriptor, kConfigDesc << 8, 0, 9), {},
                        [this, gen](Status s, std::vector<uint8_t> c) {
                            if (s == Status::Cancelled || gen != generation_)
                                return;
                            if (s != Status::Ok || c.size() < 9 || c[1] != kConfigDesc)
                                return enumerate_failed("no configuration descriptor (" +
                                                        std::string(to_string(s)) + ")");
                            const uint16_t total = le16(&c[2]);
                            read_configuration(gen, total);
                        });
            });
}

void UsbHost::read_configuration(uint64_t gen, uint16_t total) {
    control(setup_packet(0x80, kGetDescriptor, kConfigDesc << 8, 0, total), {},
            [this, gen](Status s, std::vector<uint8_t> c) {
                if (s == Status::Cancelled || gen != generation_)
                    return;
                log("GET_DESCRIPTOR configuration (" + std::to_string(c.size()) +
                    "): " + std::string(to_string(s)) + (c.empty() ? "" : ": " + hex_bytes(c)));
                if (s != Status::Ok)
                    return enumerate_failed("configuration descriptor not read");
                info_.config_descriptor = c;
                std::string why;
                if (!parse_config(why))
                    return enumerate_failed(why);
                // The strings: first the languages (string 0), then the
                // device's names in the first of them.
                control(setup_packet(0x80, kGetDescriptor, kStringDesc << 8, 0, 255), {},
                        [this, gen](Status s, std::vector<uint8_t> l) {
                            if (s == Status::Cancelled || gen != generation_)
                                return;
                            uint16_t lang = 0x0409;
                            if (s == Status::Ok && l.size() >= 4 && l[1] == kStringDesc)
                                lang = le16(&l[2]);
                            const auto& d = info_.device_descriptor;
                            std::vector<std::pair<uint8_t, std::string*>> todo;
                            if (s == Status::Ok) {
                                log("string 0: languages " + hex_bytes(l));
                                todo = {{d[14], &info_.manufacturer},
                                        {d[15], &info_.product},
                                        {d[16], &info_.serial}};
                            } else {
                                log("string 0: " + std::string(to_string(s)) +
                                    " (no strings read)");
                            }
                            get_strings(std::move(todo), lang);
                        });
            });
}

void UsbHost::get_strings(std::vector<std::pair<uint8_t, std::string*>> todo, uint16_t lang) {
    while (!todo.empty() && todo.front().first == 0)
        todo.erase(todo.begin());
    if (todo.empty())
        return set_configuration();
    const auto [index, into] = todo.front();
    todo.erase(todo.begin());
    const uint64_t gen = generation_;
    control(
        setup_packet(0x80, kGetDescriptor, static_cast<uint16_t>(kStringDesc << 8 | index), lang,
                     255),
        {},
        [this, gen, index, into, lang, todo = std::move(todo)](Status s, std::vector<uint8_t> d) {
            if (s == Status::Cancelled || gen != generation_)
                return;
            if (s == Status::Ok) {
                *into = string_text(d);
                const char* what = into == &info_.manufacturer ? "manufacturer"
                                   : into == &info_.product    ? "product"
                                                               : "serial number";
                log("string " + std::to_string(index) + " (" + what + "): \"" + *into + "\"");
            } else {
                log("string " + std::to_string(index) + ": " + to_string(s));
            }
            get_strings(todo, lang);
        });
}

bool UsbHost::parse_config(std::string& why) {
    const auto& c = info_.config_descriptor;
    if (c.size() < 9 || c[1] != kConfigDesc) {
        why = "configuration descriptor malformed";
        return false;
    }
    char line[120];
    std::snprintf(line, sizeof line, "configuration %u: %u interface(s), %s-powered%s, %u mA", c[5],
                  c[4], (c[7] & 0x40) ? "self" : "bus", (c[7] & 0x20) ? ", remote wake-up" : "",
                  2u * c[8]);
    log(line);
    info_.interfaces.clear();
    for (size_t i = 0; i + 1 < c.size();) {
        const uint8_t len = c[i];
        if (len < 2 || i + len > c.size()) {
            why = "descriptor of length " + std::to_string(len) + " at byte " + std::to_string(i) +
                  " of the configuration runs past its end";
            return false;
        }
        const uint8_t type = c[i + 1];
        if (type == kInterfaceDesc && len >= 9) {
            UsbInterfaceInfo f;
            f.number = c[i + 2];
            f.alternate = c[i + 3];
            f.cls = c[i + 5];
            f.subclass = c[i + 6];
            f.protocol = c[i + 7];
            info_.interfaces.push_back(f);
            std::snprintf(line, sizeof line, "  interface %u.%u: class %02x/%02x/%02x", f.number,
                          f.alternate, f.cls, f.subclass, f.protocol);
            log(line);
        } else if (type == kEndpointDesc && len >= 7 && !info_.interfaces.empty()) {
            UsbEndpointInfo e;
            e.address = c[i + 2];
            e.attributes = c[i + 3];
            e.max_packet = le16(&c[i + 4]) & 0x7FF;
            e.interval = c[i + 6];
            info_.interfaces.back().endpoints.push_back(e);
            static const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
            std::snprintf(line, sizeof line, "    endpoint %02x %s, %u bytes%s", e.address,
                          kTypes[e.attributes & 3], e.max_packet,
                          (e.attributes & 3) == 3
                              ? (", every " + std::to_string(e.interval) + " ms").c_str()
                              : "");
            log(line);
        } else if (type == kHidDesc && len >= 9 && !info_.interfaces.empty()) {
            info_.interfaces.back().hid_report_length = le16(&c[i + 7]);
        }
        i += len;
    }
    return true;
}

void UsbHost::set_configuration() {
    const uint8_t value = info_.config_descriptor[5];
    const uint64_t gen = generation_;
    control(setup_packet(0x00, kSetConfiguration, value, 0, 0), {},
            [this, gen, value](Status s, std::vector<uint8_t>) {
                if (s == Status::Cancelled || gen != generation_)
                    return;
                log("SET_CONFIGURATION " + std::to_string(value) + ": " + to_string(s));
                if (s != Status::Ok)
                    return enumerate_failed("SET_CONFIGURATION failed");
                info_.configuration = value;
                state_ = State::Configured;
                // A configured device starts every endpoint at DATA0.
                for (auto& p : pipes_)
                    if (p->ep != 0)
                        p->toggle = false;
                if (!claimed_)
                    bind_drivers();
                change();
            });
}

// --- Class drivers ---

namespace {
const UsbEndpointInfo* endpoint_of(const UsbInterfaceInfo& f, uint8_t type, bool in) {
    for (const auto& e : f.endpoints)
        if ((e.attributes & 3) == type && static_cast<bool>(e.address & 0x80) == in)
            return &e;
    return nullptr;
}
} // namespace

void UsbHost::bind_drivers() {
    const uint64_t gen = generation_;
    const UsbInterfaceInfo* acm = nullptr;
    for (const auto& f : info_.interfaces) {
        if (f.alternate != 0)
            continue;
        if (f.cls == 0x02 && f.subclass == 0x02)
            acm = &f;
        if (f.cls == 0x0A && acm && !cdc_.bound) {
            const auto* in = endpoint_of(f, kBulkType, true);
            const auto* out = endpoint_of(f, kBulkType, false);
            if (!in || !out)
                continue;
            cdc_.bound = true;
            cdc_.comm_interface = acm->number;
            cdc_.in_ep = in->address & 0x0F;
            cdc_.out_ep = out->address & 0x0F;
            cdc_.in_max = in->max_packet;
            cdc_.out_max = out->max_packet;
            pipe(cdc_.in_ep, true, kBulkType, in->max_packet);
            pipe(cdc_.out_ep, false, kBulkType, out->max_packet);
            log("bound CDC-ACM to interfaces " + std::to_string(acm->number) + " and " +
                std::to_string(f.number) + ": serial port USB");
            // 115200 baud, 1 stop bit, no parity, 8 data bits.
            const std::vector<uint8_t> coding{0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
            control(setup_packet(0x21, 0x20, 0, acm->number, 7), coding,
                    [this, gen](Status s, std::vector<uint8_t>) {
                        if (s != Status::Cancelled && gen == generation_)
                            log(std::string("CDC SET_LINE_CODING 115200 8N1: ") + to_string(s));
                    });
            control(setup_packet(0x21, 0x22, 3, acm->number, 0), {},
                    [this, gen](Status s, std::vector<uint8_t>) {
                        if (s == Status::Cancelled || gen != generation_)
                            return;
                        log(std::string("CDC SET_CONTROL_LINE_STATE DTR RTS: ") + to_string(s));
                        cdc_poll();
                        cdc_flush();
                    });
        }
        if (f.cls == 0x03) {
            const auto* in = endpoint_of(f, kInterruptType, true);
            if (!in)
                continue;
            Hid h;
            h.bound = true;
            h.ep = in->address & 0x0F;
            h.max = in->max_packet;
            hids_.push_back(h);
            const size_t index = hids_.size() - 1;
            pipe(h.ep, true, kInterruptType, in->max_packet, in->interval);
            log("bound HID to interface " + std::to_string(f.number) + ": reports on endpoint " +
                hex2(in->address) + " every " + std::to_string(in->interval) + " ms");
            if (f.hid_report_length)
                control(setup_packet(0x81, kGetDescriptor, kReportDesc << 8, f.number,
                                     f.hid_report_length),
                        {}, [this, gen](Status s, std::vector<uint8_t> d) {
                            if (s != Status::Cancelled && gen == generation_)
                                log("HID report descriptor: " + std::string(to_string(s)) +
                                    (d.empty() ? "" : ": " + hex_bytes(d)));
                        });
            control(setup_packet(0x21, 0x0A, 0, f.number, 0), {},
                    [this, gen, index](Status s, std::vector<uint8_t>) {
                        if (s == Status::Cancelled || gen != generation_)
                            return;
                        log(std::string("HID SET_IDLE 0: ") + to_string(s));
                        hid_poll(index);
                    });
        }
        if (f.cls == 0x08 && f.subclass == 0x06 && f.protocol == 0x50 && !msc_.bound) {
            const auto* in = endpoint_of(f, kBulkType, true);
            const auto* out = endpoint_of(f, kBulkType, false);
            if (!in || !out)
                continue;
            msc_.bound = true;
            msc_.interface = f.number;
            msc_.in_ep = in->address & 0x0F;
            msc_.out_ep = out->address & 0x0F;
            msc_.in_max = in->max_packet;
            msc_.out_max = out->max_packet;
            pipe(msc_.in_ep, true, kBulkType, in->max_packet);
            pipe(msc_.out_ep, false, kBulkType, out->max_packet);
            log("bound mass storage (bulk-only, SCSI) to interface " + std::to_string(f.number));
            control(setup_packet(0xA1, 0xFE, 0, f.number, 1), {},
                    [this, gen](Status s, std::vector<uint8_t> d) {
                        if (s == Status::Cancelled || gen != generation_)
                            return;
                        log("MSC GET_MAX_LUN: " + std::string(to_string(s)) +
                            (d.empty() ? "" : ": " + std::to_string(d[0])));
                    });
            Msc::Command inquiry;
            inquiry.cdb = {0x12, 0, 0, 0, 36};
            inquiry.cdb_length = 6;
            inquiry.length = 36;
            inquiry.done = [this](const MscResult& r) {
                if (r.ok && r.data.size() >= 36) {
                    msc_.inquiry = std::string(r.data.begin() + 8, r.data.begin() + 36);
                    log("MSC INQUIRY: \"" + msc_.inquiry + "\"");
                } else {
                    log("MSC INQUIRY: " + (r.ok ? "short answer" : r.error));
                }
            };
            msc_command(std::move(inquiry));
            Msc::Command capacity;
            capacity.cdb = {0x25};
            capacity.cdb_length = 10;
            capacity.length = 8;
            capacity.done = [this](const MscResult& r) {
                if (r.ok && r.data.size() >= 8) {
                    msc_.blocks = be32(&r.data[0]) + 1;
                    msc_.block_size = be32(&r.data[4]);
                    log("MSC READ CAPACITY: " + std::to_string(msc_.blocks) + " blocks of " +
                        std::to_string(msc_.block_size) + " bytes");
                } else {
                    log("MSC READ CAPACITY: " + (r.ok ? "short answer" : r.error));
                }
                change();
            };
            msc_command(std::move(capacity));
        }
    }
    if (!cdc_.bound && hids_.empty() && !msc_.bound)
        log("no driver for the device's interfaces");
}

void UsbHost::claim(bool claimed) {
    if (claimed == claimed_)
        return;
    claimed_ = claimed;
    if (claimed) {
        log("claimed by another driver: the class drivers let go");
        ++generation_;
        for (auto& p : pipes_) {
            if (p->ep == 0)
                continue;
            while (!p->queue.empty())
                finish(*p, Status::Cancelled);
        }
        cdc_ = Cdc{};
        hids_.clear();
        msc_ = Msc{};
    } else {
        log("released: the class drivers bind again");
        if (state_ == State::Configured)
            bind_drivers();
    }
    change();
}

void UsbHost::cdc_poll() {
    if (!cdc_.bound || cdc_.in_busy)
        return;
    cdc_.in_busy = true;
    const uint64_t gen = generation_;
    Pipe& p = pipe(cdc_.in_ep, true, kBulkType, cdc_.in_max);
    Transfer t;
    t.id = next_id_++;
    t.in = true;
    t.length = cdc_.in_max;
    t.done = [this, gen](Status s, std::vector<uint8_t> d) {
        if (s == Status::Cancelled || gen != generation_)
            return;
        cdc_.in_busy = false;
        if (s == Status::Ok) {
            for (uint8_t c : d)
                if (on_cdc_rx)
                    on_cdc_rx(clock_.event_now(), c);
        } else {
            log(std::string("CDC bulk IN: ") + to_string(s) + " (reading stops)");
            return;
        }
        cdc_poll();
    };
    p.queue.push_back(std::move(t));
    kick();
}

void UsbHost::cdc_send(const std::string& bytes) {
    cdc_pending_ += bytes;
    cdc_flush();
}

void UsbHost::cdc_flush() {
    if (!cdc_.bound || cdc_.out_busy || cdc_pending_.empty())
        return;
    cdc_.out_busy = true;
    const size_t n = std::min<size_t>(cdc_pending_.size(), cdc_.out_max);
    Transfer t;
    t.id = next_id_++;
    t.data.assign(cdc_pending_.begin(), cdc_pending_.begin() + static_cast<long>(n));
    cdc_pending_.erase(0, n);
    const uint64_t gen = generation_;
    t.done = [this, gen](Status s, std::vector<uint8_t>) {
        if (s == Status::Cancelled || gen != generation_)
            return;
        cdc_.out_busy = false;
        if (s != Status::Ok) {
            log(std::string("CDC bulk OUT: ") + to_string(s) + " (bytes dropped)");
            return;
        }
        cdc_flush();
    };
    pipe(cdc_.out_ep, false, kBulkType, cdc_.out_max).queue.push_back(std::move(t));
    kick();
}

void UsbHost::hid_poll(size_t index) {
    if (index >= hids_.size())
        return;
    Hid& h = hids_[index];
    if (!h.bound || h.busy)
        return;
    h.busy = true;
    const uint64_t gen = generation_;
    Transfer t;
    t.id = next_id_++;
    t.in = true;
    t.length = h.max;
    t.done = [this, gen, index](Status s, std::vector<uint8_t> d) {
        if (s == Status::Cancelled || gen != generation_)
            return;
        hids_[index].busy = false;
        if (s != Status::Ok) {
            log(std::string("HID interrupt IN: ") + to_string(s) + " (polling stops)");
            return;
        }
        ++hid_reports_;
        log("HID report: " + hex_bytes(d));
        if (on_hid_report)
            on_hid_report(clock_.event_now(), d);
        hid_poll(index);
    };
    pipe(h.ep, true, kInterruptType, h.max).queue.push_back(std::move(t));
    kick();
}

// --- Mass storage: bulk-only transport (CBW, data, CSW) ---

void UsbHost::msc_read(uint32_t lba, uint16_t count, MscDone done) {
    if (!msc_.bound) {
        done({false, "no mass-storage device is bound", {}});
        return;
    }
    Msc::Command c;
    c.cdb = {0x28,
             0,
             static_cast<uint8_t>(lba >> 24),
             static_cast<uint8_t>(lba >> 16),
             static_cast<uint8_t>(lba >> 8),
             static_cast<uint8_t>(lba),
             0,
             static_cast<uint8_t>(count >> 8),
             static_cast<uint8_t>(count),
             0};
    c.cdb_length = 10;
    c.length = static_cast<uint32_t>(count) * (msc_.block_size ? msc_.block_size : 512);
    c.done = [this, lba, count, done = std::move(done)](const MscResult& r) {
        log("MSC READ(10) " + std::to_string(count) + " block(s) at " + std::to_string(lba) + ": " +
            (r.ok ? "ok" : r.error));
        done(r);
    };
    msc_command(std::move(c));
}

void UsbHost::msc_write(uint32_t lba, std::vector<uint8_t> data, MscDone done) {
    const uint32_t bs = msc_.block_size ? msc_.block_size : 512;
    if (!msc_.bound || data.empty() || data.size() % bs) {
        done({false,
              msc_.bound
                  ? "the data is not a whole number of " + std::to_string(bs) + "-byte blocks"
                  : "no mass-storage device is bound",
              {}});
        return;
    }
    const auto count = static_cast<uint16_t>(data.size() / bs);
    Msc::Command c;
    c.cdb = {0x2A,
             0,
             static_cast<uint8_t>(lba >> 24),
             static_cast<uint8_t>(lba >> 16),
             static_cast<uint8_t>(lba >> 8),
             static_cast<uint8_t>(lba),
             0,
             static_cast<uint8_t>(count >> 8),
             static_cast<uint8_t>(count),
             0};
    c.cdb_length = 10;
    c.in = false;
    c.length = static_cast<uint32_t>(data.size());
    c.out = std::move(data);
    c.done = [this, lba, count, done = std::move(done)](const MscResult& r) {
        log("MSC WRITE(10) " + std::to_string(count) + " block(s) at " + std::to_string(lba) +
            ": " + (r.ok ? "ok" : r.error));
        done(r);
    };
    msc_command(std::move(c));
}

void UsbHost::msc_command(Msc::Command c) {
    msc_.queue.push_back(std::move(c));
    msc_next();
}

void UsbHost::msc_next() {
    if (!msc_.bound || msc_.busy || msc_.queue.empty())
        return;
    msc_.busy = true;
    const uint64_t gen = generation_;
    const uint32_t tag = msc_.tag++;
    const Msc::Command& c = msc_.queue.front();
    // The command block wrapper: signature "USBC", tag, length, direction,
    // LUN 0, the CDB.
    std::vector<uint8_t> cbw(31, 0);
    const uint32_t fields[] = {0x43425355, tag, c.length};
    for (int f = 0; f < 3; ++f)
        for (int b = 0; b < 4; ++b)
            cbw[static_cast<size_t>(4 * f + b)] = static_cast<uint8_t>(fields[f] >> (8 * b));
    cbw[12] = c.in ? 0x80 : 0x00;
    cbw[14] = c.cdb_length;
    std::copy(c.cdb.begin(), c.cdb.begin() + c.cdb_length, cbw.begin() + 15);
    auto fail = [this, gen](const std::string& why) {
        if (gen != generation_)
            return;
        Msc::Command cmd = std::move(msc_.queue.front());
        msc_.queue.pop_front();
        msc_.busy = false;
        if (cmd.done)
            cmd.done({false, why, {}});
        msc_next();
    };
    auto status = [this, gen, tag, fail](std::vector<uint8_t> data) {
        submit(msc_.in_ep, true, nullptr, {}, 13,
               [this, gen, tag, fail, data = std::move(data)](Status s, std::vector<uint8_t> csw) {
                   if (s == Status::Cancelled || gen != generation_)
                       return;
                   if (s != Status::Ok || csw.size() != 13 || le32(&csw[0]) != 0x53425355 ||
                       le32(&csw[4]) != tag)
                       return fail("no valid command status wrapper (" + std::string(to_string(s)) +
                                   ")");
                   if (csw[12] != 0)
                       return fail("command failed (CSW status " + std::to_string(csw[12]) + ")");
                   Msc::Command cmd = std::move(msc_.queue.front());
                   msc_.queue.pop_front();
                   msc_.busy = false;
                   if (cmd.done)
                       cmd.done({true, {}, data});
                   msc_next();
               });
    };
    // A data phase the device halts (a failed command, BOT 6.7): the host
    // clears the halt, then reads the status.
    auto halted = [this, gen, fail, status](uint8_t ep_address) {
        control(setup_packet(0x02, 1, 0, ep_address, 0), {},
                [this, gen, fail, status, ep_address](Status s, std::vector<uint8_t>) {
                    if (s == Status::Cancelled || gen != generation_)
                        return;
                    log("MSC CLEAR_FEATURE(ENDPOINT_HALT) " + hex2(ep_address) + ": " +
                        to_string(s));
                    if (s != Status::Ok)
                        return fail("halt not cleared");
                    reset_toggles(ep_address);
                    status({});
                });
    };
    submit(msc_.out_ep, false, nullptr, std::move(cbw), 0,
           [this, gen, fail, status, halted](Status s, std::vector<uint8_t>) {
               if (s == Status::Cancelled || gen != generation_)
                   return;
               if (s != Status::Ok)
                   return fail("command block not taken (" + std::string(to_string(s)) + ")");
               const Msc::Command& c = msc_.queue.front();
               if (!c.length)
                   return status({});
               if (c.in)
                   submit(msc_.in_ep, true, nullptr, {}, c.length,
                          [this, gen, fail, status, halted](Status s, std::vector<uint8_t> d) {
                              if (s == Status::Cancelled || gen != generation_)
                                  return;
                              if (s == Status::Stall)
                                  return halted(static_cast<uint8_t>(0x80 | msc_.in_ep));
                              if (s != Status::Ok)
                                  return fail("data not read (" + std::string(to_string(s)) + ")");
                              status(std::move(d));
                          });
               else
                   submit(msc_.out_ep, false, nullptr, c.out, 0,
                          [this, gen, fail, status, halted](Status s, std::vector<uint8_t>) {
                              if (s == Status::Cancelled || gen != generation_)
                                  return;
                              if (s == Status::Stall)
                                  return halted(msc_.out_ep);
                              if (s != Status::Ok)
                                  return fail("data not written (" + std::string(to_string(s)) +
                                              ")");
                              status({});
                          });
           });
}

} // namespace sim
