/*
 * Rebuilds call stacks from the stream of executed blocks and exception events. The constructor
 * turns the image into a function table sorted by address and a copy of its flash; block() then
 * compares each block's start with the frames of the top context and picks a push, a pop or a
 * change of function. Frames change through push() and pop_to(), which fire the callbacks as they
 * go. Blocks and exceptions must arrive in execution order, since a call is recognised from the
 * block just before it.
 */
#include "sim/output/call_tracker.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024;

// C++ names as written ("(anonymous namespace)::TIM2_Config()"); C names
// and anything that is not a mangled name stay as they are.
std::string demangle(const std::string& name) {
    if (name.rfind("_Z", 0) != 0)
        return name;
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
}

// Code at 0 is the flash seen through its boot alias.
uint32_t canonical(uint32_t address) {
    // 0x1A4 becomes 0x080001A4, while a RAM address such as 0x20000000 passes unchanged.
    return address < kFlashSize ? address + kFlashBase : address;
}
} // namespace

CallTracker::CallTracker(const ElfImage& image, std::function<bool(uint32_t, void*, uint32_t)> code)
    : flash_(kFlashSize, 0xFF), code_(std::move(code)) {
    // Thumb function symbols have bit 0 set; clearing it gives the first instruction's address. A
    // symbol of size 0 could hold no address.
    for (const auto& [name, s] : image.symbols())
        if (s.is_function && s.size > 0)
            functions_.push_back({demangle(name), s.address & ~1u, s.size});
    std::sort(functions_.begin(), functions_.end(),
              [](const Function& a, const Function& b) { return a.address < b.address; });
    for (const auto& c : image.chunks())
        if (c.address >= kFlashBase && c.address - kFlashBase + c.bytes.size() <= kFlashSize)
            std::memcpy(flash_.data() + (c.address - kFlashBase), c.bytes.data(), c.bytes.size());
    contexts_.push_back({0, {}});
}

int CallTracker::function_at(uint32_t address) const {
    address = canonical(address);
    // Finds the first function that starts after the address, so the one before it is the only
    // candidate. With a function at 0x08000100 of 0x20 bytes, 0x08000110 is inside and 0x08000120
    // gives kUnknown.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint32_t a, const Function& f) { return a < f.address; });
    if (it == functions_.begin())
        return kUnknown;
    --it;
    if (address - it->address >= it->size)
        return kUnknown;
    return static_cast<int>(it - functions_.begin());
}

// The block's last instruction is BL (32 bits: 11110 then 11x1) or BLX Rm
// (16 bits: 0100 0111 1xxx x000), found by walking the block from its start.
bool CallTracker::ends_in_call(uint32_t address, uint32_t size) const {
    if (size < 2 || size > 4096)
        return false;
    std::vector<uint8_t> local;
    const uint8_t* code = nullptr;
    const uint32_t a = canonical(address);
    if (a >= kFlashBase && a - kFlashBase + size <= kFlashSize) {
        code = flash_.data() + (a - kFlashBase);
    } else {
        local.resize(size);
        if (!code_ || !code_(address, local.data(), size))
            return false;
        code = local.data();
    }
    uint32_t off = 0, last = 0;
    while (off + 2 <= size) {
        last = off;
        // A first halfword whose top five bits are 11101, 11110 or 11111 opens a 32-bit
        // instruction. The walk goes forward because the second half of one can look like a 16-bit
        // instruction.
        off += (code[off + 1] >> 3) >= 0x1D ? 4 : 2;
    }
    const uint16_t hw1 = static_cast<uint16_t>(code[last] | (code[last + 1] << 8));
    if (off - last == 4 && last + 4 <= size) {
        const uint16_t hw2 = static_cast<uint16_t>(code[last + 2] | (code[last + 3] << 8));
        // The second mask tells BL from B.W, whose bit 14 is clear: a second halfword of 0xF800
        // gives 0xD000, but 0xB800 gives 0x9000.
        return (hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000;
    }
    // BLX r3 is 0x4798 and masks to 0x4780; BX lr is 0x4770, masks to 0x4700 and is no call.
    return (hw1 & 0xFF87) == 0x4780;
}

void CallTracker::push(int function, uint32_t return_address, uint64_t cycle) {
    auto& c = contexts_.back();
    // Calls that never return (a function that leaves by a jump of its own)
    // would pile up without end: past this depth the top frame is reused.
    constexpr size_t kMaxDepth = 256;
    if (c.frames.size() >= kMaxDepth) {
        if (on_return)
            on_return(c.exception, c.frames.back().function, c.frames.size() - 1, cycle);
        c.frames.pop_back();
    }
    c.frames.push_back({function, return_address});
    if (on_call)
        on_call(c.exception, function, c.frames.size() - 1, cycle);
}

void CallTracker::pop_to(size_t depth, uint64_t cycle) {
    auto& c = contexts_.back();
    while (c.frames.size() > depth) {
        if (on_return)
            on_return(c.exception, c.frames.back().function, c.frames.size() - 1, cycle);
        c.frames.pop_back();
    }
}

void CallTracker::replace(int function, uint64_t cycle) {
    auto& frames = contexts_.back().frames;
    // The new function inherits the return address, so its eventual return still lands in the
    // original caller. At least one frame must exist.
    const uint32_t ret = frames.back().return_address;
    pop_to(frames.size() - 1, cycle);
    push(function, ret, cycle);
}

void CallTracker::block(uint32_t address, uint32_t size, uint64_t cycle) {
    const bool had_last = have_last_;
    const uint32_t prev = last_address_, prev_size = last_size_;
    last_address_ = address;
    last_size_ = size;
    have_last_ = true;
    auto& frames = contexts_.back().frames;
    const uint32_t a = canonical(address);
    // The common case first: on inside the function of the top frame.
    if (!frames.empty() && frames.back().function != kUnknown) {
        const Function& top = functions_[static_cast<size_t>(frames.back().function)];
        // The unsigned subtraction also rejects addresses below the function. The entry and the
        // frame's return address are excluded because in a recursive function they can mean a new
        // call or a return.
        if (a - top.address < top.size && a != top.address &&
            canonical(frames.back().return_address) != a)
            return;
    }
    const int f = function_at(address);
    if (frames.empty()) {
        push(f, 0, cycle);
        return;
    }
    // Back at a return address: the frames above it return.
    for (size_t i = frames.size(); i-- > 1;)
        if (canonical(frames[i].return_address) == a) {
            // Frame i is the callee and goes as well; its caller, i - 1, becomes the top. The
            // search starts at the innermost frame, so recursion unwinds one level at a time.
            pop_to(i, cycle);
            if (frames.back().function != f)
                replace(f, cycle);
            return;
        }
    const bool at_entry = f != kUnknown && functions_[static_cast<size_t>(f)].address == a;
    if (at_entry && had_last && ends_in_call(prev, prev_size)) {
        push(f, prev + prev_size, cycle);
        return;
    }
    // A branch back to the function's own first instruction ends here, without a call or a return
    // being reported.
    if (f == frames.back().function)
        return;
    if (!at_entry) {
        for (size_t i = frames.size() - 1; i-- > 0;)
            if (frames[i].function == f) {
                pop_to(i + 1, cycle);
                return;
            }
    }
    replace(f, cycle);
}

void CallTracker::exception(bool entry, int number, uint64_t cycle) {
    have_last_ = false; // the next block is not reached by a call
    if (entry) {
        contexts_.push_back({number, {}});
        if (on_exception_entry)
            on_exception_entry(number, cycle);
        return;
    }
    if (contexts_.size() < 2)
        return;
    // Listeners see the handler's frames leave before the exception itself; the context is dropped
    // last because both steps read it.
    pop_to(0, cycle);
    if (on_exception_return)
        on_exception_return(contexts_.back().exception, cycle);
    contexts_.pop_back();
}

void CallTracker::finish(uint64_t cycle) {
    while (contexts_.size() > 1)
        exception(false, contexts_.back().exception, cycle);
    pop_to(0, cycle);
}

} // namespace sim
