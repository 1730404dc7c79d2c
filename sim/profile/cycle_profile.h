// A cycle profile of the code the core runs: per function of the image, the
// cycles spent in it (self) and in it and everything it called (total),
// written as folded stacks ("main;systemInit;lcd_clear 422411", what
// flame-graph tools and speedscope read) and as a text summary.
//
// The call stack comes from the control transfers the core makes, seen one
// instruction later: a BL (or a jump with lr set to the address after it, as
// `mov lr, pc; bx r3` does) is a call; any other write of the pc (BX, a pop
// or load of the pc, MOV pc) that lands on the return address of a frame on
// the stack returns to that frame's caller; a branch into another function
// that is neither is a tail call, which takes its caller's place. An
// exception or interrupt starts a stack of its own, so that handlers are
// roots and their cycles are in no interrupted function's total; its return
// goes back to the stack it interrupted.
//
// Functions the compiler copied inline into others show as their callers'
// children, from the image's debug information where it has it: the
// cycles of a page procedure inlined into main are main;pantalla2's. An
// inlined copy has no entries of its own.
//
// Cycles are charged when the next instruction comes: an instruction's own
// cycles, the refill of a branch included, go to the function it is in; an
// exception's entry goes to the code at its vector. Code outside every
// function of the symbol table is named by the region that holds it (the
// boot monitor's ROM) or "[no symbol]"; it starts no stack of the image's
// own, so a call from it (the monitor entering main) takes its place.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/cpu.h"
#include "loader/debug_info.h"
#include "loader/symbols.h"

namespace nerk {

class CycleProfile final : public CpuObserver {
  public:
    // Code outside the functions of the symbol table, by address range.
    struct Region {
        uint32_t begin, end;
        std::string name;
    };
    struct FunctionFigures {
        std::string name;
        uint64_t self = 0, total = 0;
        Picos self_time = 0, total_time = 0;  // the same cycles at the MCLK each ran at
        uint64_t entries = 0;                 // calls, tail calls and exception entries
    };

    CycleProfile(Cpu& cpu, const SymbolTable& symbols, std::vector<Region> regions = {},
                 InlinedCode inlined = {});

    void on_instruction(uint32_t pc, uint32_t opcode, bool thumb) override;
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override;
    void on_exception_return(uint32_t pc) override;

    // Charges the cycles run since the last instruction seen; call at the
    // end of the run, before reading the figures.
    void finish();

    uint64_t cycles() const { return charged_; }
    // The virtual time of those cycles, each at the MCLK of its moment.
    Picos time() const { return charged_time_; }
    // Every function that ran, by self cycles, the most first.
    std::vector<FunctionFigures> functions() const;
    // One line per stack with cycles of its own, in the order of the stacks.
    void write_folded(std::ostream& out) const;
    // The functions by self cycles, with their cycles' virtual time in
    // microseconds.
    void write_summary(std::ostream& out) const;

  private:
    static constexpr int kNoNode = -1;
    // Deeper calls take their caller's place, so that code that never
    // returns the way it called cannot grow the stack without end.
    static constexpr size_t kMaxDepth = 1024;

    struct Function {
        std::string name;
        uint32_t begin = 0, end = 0;  // the range it covers; empty for "[no symbol]"
        bool in_image = true;         // a function of the symbol table
    };
    // A node of the call tree: one function reached through one stack.
    struct Node {
        int parent;
        int function;
        uint64_t self = 0, entries = 0;
        Picos self_time = 0;
        std::vector<int> children;
    };
    struct Frame {
        int node;                 // where its cycles go: its function's node, or an inlined copy's
        uint32_t begin, end;      // the function's range, for a quick "still in it"
        uint32_t return_address;  // where its return lands (bit 0 clear)
        bool root;                // the bottom of a stack: an exception's, or the first
        int function_node = kNoNode;              // its function's node
        uint32_t piece_begin = 0, piece_end = 0;  // the addresses of the same inlined copies
        uint32_t chain = 0;                       // which copies (InlinedCode::chains)
    };

    int function_of(uint32_t pc);
    int function_named(const std::string& name);
    void locate_inlined(Frame& frame, uint32_t pc);
    std::string display_name(const Symbol& s) const;
    int child(int parent, int function);
    void charge();
    void start(uint32_t pc);
    void enter(Frame& frame, int parent, uint32_t pc);
    void transfer(uint32_t to, uint32_t lr);
    bool return_to(uint32_t to);
    void call(uint32_t to, uint32_t return_address);
    void jump(uint32_t to);
    std::string stack_of(int node) const;

    Cpu& cpu_;
    const SymbolTable& symbols_;
    std::vector<Region> regions_;
    std::vector<Function> functions_;
    std::unordered_map<const Symbol*, int> function_ids_;
    std::vector<int> region_ids_;  // per region, -1 until it is met
    InlinedCode inlined_;
    std::unordered_map<std::string, int> inlined_only_ids_;  // functions with no copy of their own
    std::vector<std::vector<int>> chain_functions_;          // per chain, once looked up
    // The node under a function node for a chain of inlined copies, once made.
    std::unordered_map<uint64_t, int> inlined_nodes_;
    int no_symbol_id_ = -1;
    // How many function symbols have each bare and each demangled name.
    std::unordered_map<std::string, int> bare_names_, demangled_names_;

    std::vector<Node> nodes_;
    std::vector<int> roots_;
    std::vector<Frame> stack_;
    uint64_t last_cycles_ = 0, charged_ = 0;
    Picos last_time_ = 0, charged_time_ = 0;
    uint32_t prev_pc_ = 0, prev_opcode_ = 0;
    bool prev_thumb_ = false;
    bool started_ = false;
    // The next instruction is where an exception's entry or return went,
    // not where the previous instruction branched to.
    bool skip_transfer_ = false;
    uint64_t flattened_calls_ = 0;  // calls past kMaxDepth
};

}  // namespace nerk
