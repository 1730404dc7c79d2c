#include "loader/symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/diagnostics.h"

namespace nerk {

std::string demangle(const std::string& name) {
    if (name.size() < 2 || name[0] != '_' || name[1] != 'Z') return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

std::string_view bare_name(std::string_view demangled) {
    size_t paren = demangled.find('(');
    return paren == std::string_view::npos ? demangled : demangled.substr(0, paren);
}

void SymbolTable::add(Symbol s) {
    symbols_.push_back(std::move(s));
    functions_stale_ = true;
}

std::vector<const Symbol*> SymbolTable::matches(std::string_view name) const {
    std::vector<const Symbol*> exact, by_bare;
    for (const auto& s : symbols_) {
        if (s.name == name || s.demangled == name)
            exact.push_back(&s);
        else if (bare_name(s.demangled) == name)
            by_bare.push_back(&s);
    }
    std::vector<const Symbol*>& found = exact.empty() ? by_bare : exact;
    // Globals win over file-scope symbols of the same name.
    std::vector<const Symbol*> globals;
    for (const Symbol* s : found)
        if (s->global) globals.push_back(s);
    return globals.empty() ? found : globals;
}

std::optional<Symbol> SymbolTable::find(std::string_view name) const {
    auto found = matches(name);
    if (found.empty()) return std::nullopt;
    // The same symbol may appear twice (an alias at the same address).
    for (const Symbol* s : found)
        if (s->address != found.front()->address) return std::nullopt;
    return *found.front();
}

std::string SymbolTable::why_not_found(std::string_view name) const {
    auto found = matches(name);
    if (found.empty()) return "no symbol " + std::string(name);
    std::string list;
    for (const Symbol* s : found) list += (list.empty() ? "" : ", ") + s->demangled;
    return std::string(name) + " is ambiguous: " + list;
}

const Symbol* SymbolTable::function_at(uint32_t address) const {
    if (functions_stale_) {
        functions_.clear();
        for (uint32_t i = 0; i < symbols_.size(); ++i)
            if (symbols_[i].function && symbols_[i].size > 0) functions_.push_back(i);
        // By start; where two start alike the larger first, so that the
        // search below meets the smaller one first.
        std::sort(functions_.begin(), functions_.end(), [this](uint32_t a, uint32_t b) {
            const Symbol &x = symbols_[a], &y = symbols_[b];
            return x.address != y.address ? x.address < y.address : x.size > y.size;
        });
        functions_stale_ = false;
    }
    auto after = std::upper_bound(
        functions_.begin(), functions_.end(), address,
        [this](uint32_t a, uint32_t index) { return a < symbols_[index].address; });
    // The nearest function starting at or below the address, or one of the
    // few before it that may still hold it (aliases, nested labels).
    constexpr int kLookBack = 4;
    for (int n = 0; n < kLookBack && after != functions_.begin(); ++n) {
        const Symbol& s = symbols_[*--after];
        if (address - s.address < s.size) return &s;
    }
    return nullptr;
}

std::string SymbolTable::describe(uint32_t address) const {
    const Symbol* s = function_at(address);
    if (!s) return "";
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", address - s->address);
    return s->demangled + offset;
}

std::optional<Symbol> SymbolTable::containing(uint32_t address) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_)
        if (address >= s.address && address - s.address < std::max<uint32_t>(s.size, 1) &&
            (!best || s.size < best->size))
            best = &s;
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace nerk
