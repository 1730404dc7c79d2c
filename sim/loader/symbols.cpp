#include "loader/symbols.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace nerk {

std::string demangle(const std::string& name) {
    if (name.size() < 2 || name[0] != '_' || name[1] != 'Z') return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

namespace {
// "ns::f(int)" -> "ns::f"; plain names stay.
std::string_view bare(std::string_view demangled) {
    size_t paren = demangled.find('(');
    return paren == std::string_view::npos ? demangled : demangled.substr(0, paren);
}
}  // namespace

void SymbolTable::add(Symbol s) {
    symbols_.push_back(std::move(s));
}

std::vector<const Symbol*> SymbolTable::matches(std::string_view name) const {
    std::vector<const Symbol*> exact, by_bare;
    for (const auto& s : symbols_) {
        if (s.name == name || s.demangled == name)
            exact.push_back(&s);
        else if (bare(s.demangled) == name)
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
