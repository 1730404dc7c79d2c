#include "core/diagnostics.h"

#include <cstdio>

namespace nerk {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void Diagnostics::once(const std::string& what, const std::string& message) {
    uint32_t at = pc();
    if (!seen_.emplace(at, what).second) return;
    emit("pc " + where(at) + ": " + message);
}

std::string Diagnostics::where(uint32_t address) const {
    const std::string function = name_ ? name_(address) : std::string();
    return function.empty() ? hex32(address) : hex32(address) + " (" + function + ")";
}

void Diagnostics::always(const std::string& message) {
    emit(message);
}

bool Diagnostics::contains(const std::string& fragment) const {
    for (const auto& r : reports_)
        if (r.find(fragment) != std::string::npos) return true;
    return false;
}

void Diagnostics::emit(const std::string& line) {
    char stamp[64] = "";
    if (time_) {
        const uint64_t t = time_();
        int n = std::snprintf(stamp, sizeof stamp, "[%llu.%06llu s",
                              static_cast<unsigned long long>(t / 1000000000000ull),
                              static_cast<unsigned long long>(t / 1000000ull % 1000000ull));
        if (cycles_)
            n += std::snprintf(stamp + n, sizeof stamp - n, ", cycle %llu",
                               static_cast<unsigned long long>(cycles_()));
        std::snprintf(stamp + n, sizeof stamp - n, "] ");
    }
    std::string full = std::string(stamp) + line;
    reports_.push_back(full);
    if (out_) *out_ << full << '\n' << std::flush;
}

}  // namespace nerk
