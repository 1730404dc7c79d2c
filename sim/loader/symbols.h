// The symbol table of a loaded image: every function and object symbol of the
// ELF's symbol table, local and global, with its demangled C++ name, so tools
// and tests can find firmware functions and variables by the names in the
// source ("getEnt", "getEnt(unsigned int)", "distancia").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerk {

struct Symbol {
    std::string name;       // as in the ELF (mangled for C++ functions)
    std::string demangled;  // "getEnt(unsigned int)"; same as name for plain C names
    uint32_t address = 0;   // value; for ARM functions the code address (bit 0 clear)
    uint32_t size = 0;
    bool function = false;
    bool global = false;
    bool thumb = false;  // a Thumb function (bit 0 of the ELF value set)
};

class SymbolTable {
  public:
    void add(Symbol s);
    void clear() {
        symbols_.clear();
        functions_stale_ = true;
    }

    // By exact ELF name, by demangled name, or by bare name (the demangled name
    // without its parameter list, "getEnt" or "ns::f") when only one symbol has
    // it; globals win over locals of the same name. Empty when not found or ambiguous.
    std::optional<Symbol> find(std::string_view name) const;
    // Why find() failed: "no symbol X" or "X is ambiguous: a, b".
    std::string why_not_found(std::string_view name) const;
    // The symbol whose [address, address + size) holds `address`, for reports.
    std::optional<Symbol> containing(uint32_t address) const;
    // The function holding `address` (the smallest, for nested ones), found by
    // a binary search: quick enough for a trace or a profile. Null if none.
    const Symbol* function_at(uint32_t address) const;
    // "lcd_putpixel(unsigned short, unsigned short, unsigned char)+0x1c", or
    // empty outside every function.
    std::string describe(uint32_t address) const;

    const std::vector<Symbol>& all() const { return symbols_; }

  private:
    std::vector<const Symbol*> matches(std::string_view name) const;
    std::vector<Symbol> symbols_;
    // Functions by address, built on the first function_at() after a change.
    mutable std::vector<uint32_t> functions_;  // indices into symbols_
    mutable bool functions_stale_ = true;
};

// abi::__cxa_demangle, or the name itself when it is not a C++ mangled name.
std::string demangle(const std::string& name);
// A demangled name without its parameter list: "ns::f(int)" -> "ns::f".
std::string_view bare_name(std::string_view demangled);

}  // namespace nerk
