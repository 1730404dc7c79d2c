/*
 * Books the core's cycles on a call tree while the core runs. Every event first charges the cycles
 * since the last one to the frame on top of stack_, then works out from the previous instruction
 * whether the core called, returned or jumped, and reshapes the stack. Charging has to come first,
 * or cycles land on the wrong function. Frames point at nodes of the tree, nodes at entries of
 * functions_, and both are made when first met. The reports only add up the tree.
 */
#include "profile/cycle_profile.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/diagnostics.h"

namespace nerk {

namespace {

constexpr uint32_t kNoReturn = 0xffffffff;

// B and BL in ARM state; B<cond>, B and BL's second half in Thumb state.
bool immediate_branch(uint32_t opcode, bool thumb) {
    if (!thumb) return (opcode & 0x0e000000) == 0x0a000000 && opcode >> 28 != 0xf;
    if ((opcode & 0xf000) == 0xd000) return (opcode >> 8 & 0xf) < 0xe;  // not SWI, not undefined
    return (opcode & 0xf800) == 0xe000 || (opcode & 0xf800) == 0xf800;
}

bool branch_links(uint32_t opcode, bool thumb) {
    return thumb ? (opcode & 0xf800) == 0xf800 : (opcode >> 24 & 1) != 0;
}

}  // namespace

// region_ids_ is sized from the member regions_, which is declared before it and so already holds
// the moved list.
CycleProfile::CycleProfile(Cpu& cpu, const SymbolTable& symbols, std::vector<Region> regions,
                           InlinedCode inlined)
    : cpu_(cpu),
      symbols_(symbols),
      regions_(std::move(regions)),
      region_ids_(regions_.size(), -1),
      inlined_(std::move(inlined)),
      last_cycles_(cpu.cycles()),
      last_time_(cpu.current_time()) {
    std::set<std::pair<std::string, uint32_t>> bare, demangled;  // aliases count once
    for (const Symbol& s : symbols.all()) {
        // display_name reads these counts with at(), which throws on an absent key, so every
        // symbol that function_at returns must get past this test.
        if (!s.function || s.size == 0) continue;
        if (bare.emplace(std::string(bare_name(s.demangled)), s.address).second)
            ++bare_names_[std::string(bare_name(s.demangled))];
        if (demangled.emplace(s.demangled, s.address).second) ++demangled_names_[s.demangled];
    }
}

// "lcd_clear" where the bare name is the function's alone, else its whole
// demangled name, else that with its address.
std::string CycleProfile::display_name(const Symbol& s) const {
    const std::string bare(bare_name(s.demangled));
    if (bare_names_.at(bare) == 1) return bare;
    if (demangled_names_.at(s.demangled) == 1) return s.demangled;
    return s.demangled + "@" + hex32(s.address);
}

int CycleProfile::function_of(uint32_t pc) {
    if (const Symbol* s = symbols_.function_at(pc)) {
        // The id offered is the index the push_back below fills, so nothing may be added to
        // functions_ in between.
        auto [it, fresh] = function_ids_.try_emplace(s, static_cast<int>(functions_.size()));
        if (fresh) functions_.push_back({display_name(*s), s->address, s->address + s->size});
        return it->second;
    }
    for (size_t i = 0; i < regions_.size(); ++i) {
        const Region& r = regions_[i];
        if (pc < r.begin || pc >= r.end) continue;
        if (region_ids_[i] < 0) {
            region_ids_[i] = static_cast<int>(functions_.size());
            functions_.push_back({r.name, r.begin, r.end, false});
        }
        return region_ids_[i];
    }
    if (no_symbol_id_ < 0) {
        no_symbol_id_ = static_cast<int>(functions_.size());
        functions_.push_back({"[no symbol]", 0, 0, false});
    }
    return no_symbol_id_;
}

// An inlined function by its ELF name: the function of that symbol, or one
// of its own when it has no copy outside its callers.
int CycleProfile::function_named(const std::string& name) {
    if (auto s = symbols_.find(name); s && s->function) return function_of(s->address);
    auto [it, fresh] = inlined_only_ids_.try_emplace(name, static_cast<int>(functions_.size()));
    if (fresh) functions_.push_back({std::string(bare_name(demangle(name))), 0, 0, true});
    return it->second;
}

// Puts the frame's cycles on the inlined copies that `pc` is in.
void CycleProfile::locate_inlined(Frame& frame, uint32_t pc) {
    // Chain 0 stands for no inlined copy, as enter() sets it. Going back to it from another chain
    // looks up chains[0], which must be an empty list for the node to fall back to function_node.
    uint32_t chain = 0;
    if (const InlinedCode::Segment* s = inlined_.at(pc)) {
        frame.piece_begin = s->begin;
        frame.piece_end = s->end;
        chain = s->chain;
    } else {
        // The gap around pc, up to the next segment.
        auto after = std::upper_bound(
            inlined_.segments.begin(), inlined_.segments.end(), pc,
            [](uint32_t a, const InlinedCode::Segment& seg) { return a < seg.begin; });
        // With segments 0x100-0x120 and 0x140-0x150, pc 0x130 gets the piece 0x120-0x140, so
        // instructions up to 0x140 need no further search. The segments must be sorted by address
        // and not overlap.
        frame.piece_begin = after == inlined_.segments.begin() ? 0 : std::prev(after)->end;
        frame.piece_end = after == inlined_.segments.end() ? 0xffffffff : after->begin;
    }
    if (chain == frame.chain) return;
    frame.chain = chain;
    // The function's node is in the key because one chain needs a separate node under each stack:
    // node 3 with chain 5 gives 0x300000005.
    const uint64_t key = static_cast<uint64_t>(frame.function_node) << 32 | chain;
    if (auto known = inlined_nodes_.find(key); known != inlined_nodes_.end()) {
        frame.node = known->second;
        return;
    }
    if (chain_functions_.empty()) chain_functions_.resize(inlined_.chains.size());
    std::vector<int>& functions = chain_functions_[chain];
    if (functions.empty())
        for (const std::string& name : inlined_.chains[chain])
            functions.push_back(function_named(name));
    frame.node = frame.function_node;
    // Each name becomes the child of the one before, so a chain runs from the outermost copy
    // inward. child() counts no entry.
    for (int function : functions) frame.node = child(frame.node, function);
    inlined_nodes_.emplace(key, frame.node);
}

// Finds the node for a function under a parent, or appends one. Appending gives a node a higher
// index than its parent, the order functions() depends on.
int CycleProfile::child(int parent, int function) {
    std::vector<int>& siblings = parent == kNoNode ? roots_ : nodes_[parent].children;
    for (int n : siblings)
        if (nodes_[n].function == function) return n;
    const int n = static_cast<int>(nodes_.size());
    nodes_.push_back({parent, function, 0, 0, 0, {}});
    // nodes_ may have moved: look the list up again.
    (parent == kNoNode ? roots_ : nodes_[parent].children).push_back(n);
    return n;
}

void CycleProfile::enter(Frame& frame, int parent, uint32_t pc) {
    const int function = function_of(pc);
    frame.node = frame.function_node = child(parent, function);
    ++nodes_[frame.node].entries;
    frame.begin = functions_[function].begin;
    frame.end = functions_[function].end;
    frame.piece_begin = frame.piece_end = 0;  // found again at the next instruction
    frame.chain = 0;
}

// Gives the cycles and time since the last charge to the node on top of the stack. Before the
// first frame exists they enter only the overall sums.
void CycleProfile::charge() {
    const uint64_t now = cpu_.cycles();
    const Picos time = cpu_.current_time();
    if (!stack_.empty()) {
        nodes_[stack_.back().node].self += now - last_cycles_;
        nodes_[stack_.back().node].self_time += time - last_time_;
    }
    charged_ += now - last_cycles_;
    charged_time_ += time - last_time_;
    last_cycles_ = now;
    last_time_ = time;
}

void CycleProfile::start(uint32_t pc) {
    started_ = true;
    stack_.push_back({kNoNode, 0, 0, kNoReturn, true});
    enter(stack_.back(), kNoNode, pc);
}

void CycleProfile::finish() {
    charge();
}

// The charge is for the previous instruction, so it precedes any stack change. The inlined copy is
// located last, when the top frame is the one that pc runs in.
void CycleProfile::on_instruction(uint32_t pc, uint32_t opcode, bool thumb) {
    charge();
    if (!started_) {
        start(pc);
    } else if (skip_transfer_) {
        skip_transfer_ = false;
    } else if (pc != prev_pc_ + (prev_thumb_ ? 2 : 4)) {
        transfer(pc, cpu_.reg(14));
    }
    Frame& top = stack_.back();
    // One unsigned comparison covers both ends: for the piece 0x100-0x120, pc 0x110 gives 0x10,
    // below 0x20, while 0xfc wraps to 0xfffffffc. An empty piece holds no pc and so forces the
    // search.
    if (pc - top.piece_begin >= top.piece_end - top.piece_begin) locate_inlined(top, pc);
    prev_pc_ = pc;
    prev_opcode_ = opcode;
    prev_thumb_ = thumb;
}

void CycleProfile::on_exception(CpuException e, uint32_t return_address, uint32_t vector) {
    charge();
    // Where the interrupted code goes on: an interrupt or a prefetch abort may
    // come right after a branch, whose transfer is then still to be told.
    const bool between =
        e == CpuException::Irq || e == CpuException::Fiq || e == CpuException::PrefetchAbort;
    // An interrupt after an ARM instruction at 0x8000 comes with return address 0x8008, so resume
    // is 0x8004, in line. Had that instruction branched to 0x9000, resume would be 0x9000, and the
    // transfer is made first so that the handler later returns to the right frame.
    const uint32_t resume = between ? return_address - 4 : prev_pc_;
    if (!started_) {
        start(between ? resume : return_address);
    } else if (between && !skip_transfer_ && resume != prev_pc_ + (prev_thumb_ ? 2 : 4)) {
        // The link register of the interrupted mode, not the exception's.
        const auto mode = static_cast<CpuMode>(cpu_.spsr() & Cpu::kModeMask);
        transfer(resume, cpu_.banked(mode, 14));
    }
    stack_.push_back({kNoNode, 0, 0, kNoReturn, true});
    enter(stack_.back(), kNoNode, vector);
    // prev_pc_ still belongs to the interrupted code, and measured against it the vector would
    // look like a branch.
    skip_transfer_ = true;
}

void CycleProfile::on_exception_return(uint32_t pc) {
    charge();
    // Back to the stack the exception interrupted; a return with no
    // exception on the stack (an entry played by software) is a branch.
    size_t i = stack_.size();
    while (i > 1 && !stack_[i - 1].root) --i;
    if (i <= 1) return;
    // Index i - 1 is the handler's root, so it goes with all above it: of main, f, irq, g with irq
    // the nearest root, i stops at 3 and main, f remain.
    stack_.resize(i - 1);
    skip_transfer_ = true;
    const Frame& top = stack_.back();
    if (pc - top.begin >= top.end - top.begin) jump(pc);
}

// The previous instruction went to `to` instead of the next address.
void CycleProfile::transfer(uint32_t to, uint32_t lr) {
    const bool immediate = immediate_branch(prev_opcode_, prev_thumb_);
    if (!immediate && return_to(to)) return;
    const uint32_t next = prev_pc_ + (prev_thumb_ ? 2 : 4);
    // Thumb keeps bit 0 set in lr: after a jump at 0x102 an lr of 0x105 clears to 0x104, the next
    // address, and makes it a call.
    const bool links = immediate ? branch_links(prev_opcode_, prev_thumb_) : (lr & ~1u) == next;
    const Frame& top = stack_.back();
    if (links && functions_[nodes_[top.function_node].function].in_image) return call(to, next);
    if (to - top.begin >= top.end - top.begin) jump(to);
}

// A return: to the caller of the innermost frame of this stack whose return
// address is `to`.
bool CycleProfile::return_to(uint32_t to) {
    for (size_t i = stack_.size(); i-- > 0 && !stack_[i].root;) {
        // Frames above the match go too, so a return past several callers works. Searching from
        // the top matters in recursion, where several frames can hold the same return address and
        // just one may go.
        if (stack_[i].return_address == to) {
            stack_.resize(i);
            return true;
        }
    }
    return false;
}

void CycleProfile::call(uint32_t to, uint32_t return_address) {
    if (stack_.size() >= kMaxDepth) {
        ++flattened_calls_;
        return jump(to);
    }
    Frame frame{kNoNode, 0, 0, return_address, false};
    // The parent is the caller's current node, so a call made from an inlined copy hangs under
    // that copy.
    enter(frame, stack_.back().node, to);
    stack_.push_back(frame);
}

// A branch into another function, not a call: it takes the place of the
// function it leaves (a tail call).
void CycleProfile::jump(uint32_t to) {
    Frame& top = stack_.back();
    const int function = function_of(to);
    if (function == nodes_[top.function_node].function) return;
    // The parent is that of function_node, so the new function becomes a sibling even when the
    // branch left an inlined copy. The frame keeps its return address, so the new function's
    // return reaches the first caller.
    enter(top, nodes_[top.function_node].parent, to);
}

std::string CycleProfile::stack_of(int node) const {
    std::vector<int> path;
    for (int n = node; n != kNoNode; n = nodes_[n].parent) path.push_back(n);
    std::string out;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (!out.empty()) out += ';';
        out += functions_[nodes_[*it].function].name;
    }
    return out;
}

std::vector<CycleProfile::FunctionFigures> CycleProfile::functions() const {
    // A node's cycles with those of everything under it; children come
    // after their parents in nodes_.
    std::vector<uint64_t> inclusive(nodes_.size());
    std::vector<Picos> inclusive_time(nodes_.size());
    // Running from the last node down, each one is complete before it is added to its parent: main
    // 10, f 5 and g 2 in a row become 17, 7 and 2.
    for (size_t n = nodes_.size(); n-- > 0;) {
        inclusive[n] += nodes_[n].self;
        inclusive_time[n] += nodes_[n].self_time;
        if (nodes_[n].parent != kNoNode) {
            inclusive[nodes_[n].parent] += inclusive[n];
            inclusive_time[nodes_[n].parent] += inclusive_time[n];
        }
    }
    std::vector<FunctionFigures> figures(functions_.size());
    for (size_t f = 0; f < functions_.size(); ++f) figures[f].name = functions_[f].name;
    for (size_t n = 0; n < nodes_.size(); ++n) {
        FunctionFigures& f = figures[nodes_[n].function];
        f.self += nodes_[n].self;
        f.self_time += nodes_[n].self_time;
        f.entries += nodes_[n].entries;
        // A recursive call's cycles are already in its outer call's total.
        bool recursive = false;
        // If f with 10 cycles calls f with 4, self adds up to 14 and total takes the outer node's
        // 14 alone, not 18.
        for (int a = nodes_[n].parent; a != kNoNode && !recursive; a = nodes_[a].parent)
            recursive = nodes_[a].function == nodes_[n].function;
        if (!recursive) {
            f.total += inclusive[n];
            f.total_time += inclusive_time[n];
        }
    }
    std::sort(figures.begin(), figures.end(),
              [](const FunctionFigures& a, const FunctionFigures& b) {
                  return a.self != b.self ? a.self > b.self : a.name < b.name;
              });
    return figures;
}

void CycleProfile::write_folded(std::ostream& out) const {
    std::vector<std::pair<std::string, uint64_t>> lines;
    for (size_t n = 0; n < nodes_.size(); ++n)
        if (nodes_[n].self > 0) lines.emplace_back(stack_of(static_cast<int>(n)), nodes_[n].self);
    std::sort(lines.begin(), lines.end());
    for (const auto& [stack, cycles] : lines) out << stack << ' ' << cycles << '\n';
}

void CycleProfile::write_summary(std::ostream& out) const {
    // Picoseconds to microseconds: 1500000 becomes 1.5. The heading divides by 1e3 once more for
    // milliseconds.
    auto us = [](Picos t) { return static_cast<double>(t) / 1e6; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "Cycle profile: %llu cycles, %.3f ms of virtual time (each cycle at the MCLK "
                  "it ran at)\n",
                  static_cast<unsigned long long>(charged_), us(charged_time_) / 1e3);
    out << line
        << "self: in the function itself; total: in it and in all it called. Exception and\n"
           "interrupt handlers are roots of their own, in no interrupted function's total.\n";
    if (flattened_calls_)
        out << flattened_calls_ << " calls nested deeper than " << kMaxDepth
            << " took their caller's place.\n";
    std::snprintf(line, sizeof line, "\n%14s %12s %6s %14s %12s %9s  %s\n", "self cycles",
                  "self us", "self%", "total cycles", "total us", "entries", "function");
    out << line;
    const double all = charged_ ? static_cast<double>(charged_) : 1.0;
    for (const FunctionFigures& f : functions()) {
        std::snprintf(line, sizeof line, "%14llu %12.2f %5.1f%% %14llu %12.2f %9llu  ",
                      static_cast<unsigned long long>(f.self), us(f.self_time),
                      100.0 * static_cast<double>(f.self) / all,
                      static_cast<unsigned long long>(f.total), us(f.total_time),
                      static_cast<unsigned long long>(f.entries));
        out << line << f.name << '\n';
    }
}

}  // namespace nerk
