#include "explore/oracles.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace nerk::explore {

namespace {

// The stacks the boot monitor sets up below the handler table, each mode's
// [bottom, top]: an empty stack has its pointer at the top.
struct Stack {
    CpuMode mode;
    uint32_t bottom, top;
};
constexpr Stack kStacks[] = {
    {CpuMode::Undefined, 0x0c7ffb00, 0x0c7fff00},  {CpuMode::Abort, 0x0c7ff700, 0x0c7ffb00},
    {CpuMode::Fiq, 0x0c7ff300, 0x0c7ff700},        {CpuMode::Irq, 0x0c7fe300, 0x0c7ff300},
    {CpuMode::Supervisor, 0x0c7ee300, 0x0c7fe300},
};
constexpr uint32_t kUserStackTop = 0x0c7ee300;  // USR and SYS share it, down to the image's end

// The true speed at each index, from the emulator's reload counts: the
// wheel turns once every c[i] ticks of 64 us. Index 0 gives no pulse.
constexpr uint16_t kReload[100] = {
    0,    65535, 56250, 37500, 28125, 22500, 18750, 16071, 14063, 12500, 11250, 10227, 9375,
    8654, 8036,  7500,  7031,  6618,  6250,  5921,  5625,  5357,  5114,  4891,  4688,  4500,
    4327, 4167,  4018,  3879,  3750,  3629,  3516,  3409,  3309,  3214,  3125,  3041,  2961,
    2885, 2813,  2744,  2679,  2616,  2557,  2500,  2446,  2394,  2344,  2296,  2250,  2206,
    2163, 2123,  2083,  2045,  2009,  1974,  1940,  1907,  1875,  1844,  1815,  1786,  1758,
    1731, 1705,  1679,  1654,  1630,  1607,  1585,  1563,  1541,  1520,  1500,  1480,  1461,
    1442, 1424,  1406,  1389,  1372,  1355,  1339,  1324,  1308,  1293,  1278,  1264,  1250,
    1236, 1223,  1210,  1197,  1184,  1172,  1160,  1148,  1136};

// km/h in Q.6 of a circumference `longitud` (m, Q.6) turning once every
// `reload` ticks: longitud/64 m in reload * 64 us, times 3.6.
uint64_t true_speed_q6(uint32_t longitud, uint32_t reload) {
    if (reload == 0) return 0;
    return uint64_t{longitud} * 56250 / reload;  // 3.6e6 / 64 = 56250
}

// [begin, end) of the image's allocated sections that are not writable (its
// code and constant data), from the ELF's section headers.
std::pair<uint32_t, uint32_t> read_only_range(const std::string& path) {
    std::pair<uint32_t, uint32_t> range{0xffffffff, 0};
    if (elf_version(EV_CURRENT) == EV_NONE) return {0, 0};
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {0, 0};
    if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr h;
            if (!gelf_getshdr(scn, &h) || !(h.sh_flags & SHF_ALLOC) || (h.sh_flags & SHF_WRITE) ||
                h.sh_type == SHT_NOBITS || h.sh_size == 0)
                continue;
            range.first = std::min(range.first, static_cast<uint32_t>(h.sh_addr));
            range.second = std::max(range.second, static_cast<uint32_t>(h.sh_addr + h.sh_size));
        }
        elf_end(elf);
    }
    ::close(fd);
    return range.second ? range : std::pair<uint32_t, uint32_t>{0, 0};
}

// main's loop head: the earliest target of its backward branches, and the
// targets next to it (a path that skips the loop's first instructions
// branches back a little further on).
std::vector<uint32_t> loop_heads(const Board& board, const Symbol& main) {
    std::vector<uint32_t> targets;
    for (uint32_t pc = main.address; pc + 4 <= main.address + main.size; pc += 4) {
        const uint32_t op = board.read32(pc);
        if ((op & 0x0f000000) != 0x0a000000 || op >> 28 == 0xf) continue;  // B<cond>
        const int32_t offset = static_cast<int32_t>(op << 8) >> 6;
        const uint32_t target = pc + 8 + static_cast<uint32_t>(offset);
        if (target <= pc && target > main.address) targets.push_back(target);
    }
    if (targets.empty()) return {};
    const uint32_t head = *std::min_element(targets.begin(), targets.end());
    std::vector<uint32_t> heads;
    for (uint32_t t : targets)
        if (t < head + 16 && std::find(heads.begin(), heads.end(), t) == heads.end())
            heads.push_back(t);
    return heads;
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

std::string seconds(Picos t) {
    char s[32];
    std::snprintf(s, sizeof s, "%.3f s", static_cast<double>(t) / kPicosPerSecond);
    return s;
}

Check var_check(const std::string& name, Check::Compare compare, int64_t bound, int bytes = 0,
                int index = 0) {
    Check c;
    c.kind = Check::Kind::Var;
    c.var = name;
    c.compare = compare;
    c.equals = bound;
    c.bytes = bytes;
    c.index = index;
    return c;
}

constexpr int kTeclaReset = 0xb, kTeclaStartStop = 0xc, kTeclaConf = 0xd;

}  // namespace

Oracles::Oracles(Board& board, const std::string& image_path) : board_(board) {
    const SymbolTable& symbols = board.symbols();
    if (auto main = symbols.find("main"); main && main->function)
        loop_heads_ = loop_heads(board, *main);
    if (auto f = symbols.find("showConfiguracion"); f && f->function) configuration_ = f->address;
    if (auto f = symbols.find("lcd_putWallpaper"); f && f->function) wallpaper_ = f->address;
    Cpu& cpu = board.cpu();
    for (uint32_t head : loop_heads_) cpu.add_code_hook(head, *this);
    for (uint32_t hook : {configuration_, wallpaper_})
        if (hook) cpu.add_code_hook(hook, *this);
    cpu.add_observer(*this, Cpu::kExceptions);

    std::tie(read_only_begin_, read_only_end_) = read_only_range(image_path);
    if (read_only_end_ > read_only_begin_)
        cpu.add_write_hook(read_only_begin_, read_only_end_ - read_only_begin_, *this);
    if (auto end = symbols.find("_image_end")) image_end_ = end->address;

    distancia_ = var("distancia");
    velocidad_kh_ = var("velocidadKH");
    velocidad_max_ = var("velocidadMax");
    longitud_ = var("longitud");
    ci_ = var("ci");
    cronometro_ = var("cronometro");
    crono_ = var("crono");
    pantalla_ = var("pantalla");
    tecla_ = var("tecla");
    // Every store into `tecla` is heard as it is made: the window between a
    // command and its store of 0 lasts a few instructions.
    if (tecla_.present) cpu.add_write_hook(tecla_.address, 1, *this);
}

Oracles::~Oracles() {
    board_.cpu().remove_observer(*this);  // its hooks too
}

Oracles::Var Oracles::var(const char* name) const {
    Var v;
    if (auto s = board_.symbols().find(name); s && !s->function) {
        v.address = s->address;
        v.present = true;
    }
    return v;
}

uint32_t Oracles::read(const Var& v, unsigned bytes) const {
    if (!v.present) return 0;
    return bytes == 1 ? board_.read8(v.address) : board_.read32(v.address);
}

std::vector<std::string> Oracles::enabled() const {
    std::vector<std::string> out = {"stack"};
    if (!loop_heads_.empty()) out.push_back("hang");
    if (read_only_end_ > read_only_begin_) out.push_back("code-write");
    if (velocidad_kh_.present && velocidad_max_.present && longitud_.present && ci_.present)
        out.push_back("speed");
    if (distancia_.present) out.push_back("distance");
    if (cronometro_.present && crono_.present) out.push_back("chronometer");
    if (pantalla_.present && wallpaper_) out.push_back("background");
    if (tecla_.present) out.push_back("lost-key");
    return out;
}

Finding Oracles::found(const char* kind, std::string what, std::string signature, Picos now) const {
    Finding f;
    f.kind = kind;
    f.what = std::move(what);
    f.signature = kind + (signature.empty() ? "" : "-" + signature);
    f.at = now;
    return f;
}

void Oracles::begin(Picos now, bool running) {
    now_ = now;
    running_ = running;
    in_dialogue_ = !running;  // the start-up dialogues come first
    passes_ = 0;
    last_pass_ = now;
    keys_down_.clear();
    last_key_up_ = 0;
    top_index_ = read(ci_, 1);
    top_longitud_ = read(longitud_, 4);
    last_distance_ = read(distancia_, 4);
    tecla_value_ = read(tecla_, 1);
    reset_asked_ = tecla_value_ == kTeclaReset;
    configurations_ = 0;
    last_reading_.reset();
    dropped_from_.reset();
    page_ = read(pantalla_, 1);
    page_since_.reset();
    page_passes_ = 0;
    page_drawn_ = false;
    wallpapers_seen_ = wallpapers_;
    crono_at_command_ = read(crono_, 1);
    configurations_at_command_ = 0;
    cleared_.reset();
    pending_.reset();
}

void Oracles::on_input(const InputEvent& e, Picos now) {
    if (e.kind == InputEvent::Kind::KeyPress) {
        keys_down_.push_back(e.key);
        if (e.key == kTeclaReset) reset_asked_ = true;
    } else if (e.kind == InputEvent::Kind::KeyRelease) {
        auto it = std::find(keys_down_.begin(), keys_down_.end(), e.key);
        if (it != keys_down_.end()) keys_down_.erase(it);
        last_key_up_ = now;
    }
}

void Oracles::on_code_hook(uint32_t pc) {
    if (std::find(loop_heads_.begin(), loop_heads_.end(), pc) != loop_heads_.end()) {
        ++passes_;
        ++page_passes_;
        last_pass_ = now_;
        running_ = true;
        in_dialogue_ = false;
    }
    if (pc == configuration_) {
        in_dialogue_ = true;
        ++configurations_;
        reset_asked_ = true;  // an accepted change resets the measurements
    }
    if (pc == wallpaper_) ++wallpapers_;
}

void Oracles::on_exception(CpuException, uint32_t, uint32_t) {
    if (pending_) return;
    // The mode left and the one entered, each on its own stack.
    const uint32_t spsr = board_.cpu().spsr();
    if (auto f = stack_of(static_cast<CpuMode>(spsr & Cpu::kModeMask), now_)) pending_ = f;
}

std::optional<Finding> Oracles::stack_of(CpuMode mode, Picos now) {
    Cpu& cpu = board_.cpu();
    const bool current = static_cast<CpuMode>(cpu.cpsr() & Cpu::kModeMask) == mode;
    const uint32_t sp = current ? cpu.reg(13) : cpu.banked(mode, 13);
    uint32_t bottom = image_end_ ? image_end_ : Board::kRamBase, top = kUserStackTop;
    if (mode != CpuMode::User && mode != CpuMode::System) {
        const Stack* s = std::find_if(std::begin(kStacks), std::end(kStacks),
                                      [&](const Stack& k) { return k.mode == mode; });
        if (s == std::end(kStacks)) return std::nullopt;
        bottom = s->bottom, top = s->top;
    }
    if (sp >= bottom && sp <= top) return std::nullopt;
    const char* name = mode_name(static_cast<uint32_t>(mode));
    return found("stack",
                 std::string("the ") + name + " stack pointer is " + hex(sp) + ", outside " +
                     hex(bottom) + ".." + hex(top) + " (pc " + board_.describe(cpu.pc()) + ")",
                 name, now);
}

void Oracles::on_write(uint32_t address, unsigned size, uint32_t stored) {
    const uint32_t pc = board_.cpu().current_pc();
    if (address >= read_only_begin_ && address < read_only_end_) {
        if (!pending_)
            pending_ = found("code-write",
                             "a write to " + hex(address) +
                                 " in the image's code or constant data, by " + board_.describe(pc),
                             board_.describe(pc), now_);
        return;
    }
    if (!tecla_.present || tecla_.address < address || tecla_.address >= address + size) return;
    // The byte of the store that lands in `tecla` (little-endian).
    const uint32_t value = (stored >> (8 * (tecla_.address - address))) & 0xff;
    const uint32_t before = tecla_value_;
    tecla_value_ = value;
    // Taught: the configuration dialogue takes its answers (OK, C) through
    // `tecla` and clears it for the next question: those are no commands.
    if (in_dialogue_) return;
    // Taught: a key given by the keypad's handler replaces the one
    // waiting, and key 0 gives 0, which cannot be told from an empty
    // `tecla`: a later key takes the place of a command, as meant.
    const bool handler = static_cast<CpuMode>(board_.cpu().cpsr() & Cpu::kModeMask) == CpuMode::Irq;
    if (handler && value == 0) return;
    if (value == 0 && before >= kTeclaReset && before <= kTeclaConf && !cleared_) {
        cleared_ = Cleared{static_cast<int>(before),
                           read(pantalla_, 1),
                           crono_at_command_,
                           configurations_at_command_,
                           now_,
                           board_.describe(pc),
                           read(distancia_, 4)};
    }
    if (value >= kTeclaReset && value <= kTeclaConf) {
        crono_at_command_ = read(crono_, 1);
        configurations_at_command_ = configurations_;
    }
}

std::optional<Finding> Oracles::check(Picos now) {
    now_ = now;
    if (pending_) {
        std::optional<Finding> f = pending_;
        pending_.reset();
        f->at = now;
        return f;
    }
    const CpuMode mode = static_cast<CpuMode>(board_.cpu().cpsr() & Cpu::kModeMask);
    if (auto f = stack_of(mode, now)) return f;
    for (auto oracle :
         {&Oracles::check_hang, &Oracles::check_speed, &Oracles::check_distance,
          &Oracles::check_chronometer, &Oracles::check_background, &Oracles::check_lost_key}) {
        if (auto f = (this->*oracle)(now)) return f;
    }
    return std::nullopt;
}

std::optional<Finding> Oracles::check_hang(Picos now) {
    if (loop_heads_.empty() || !running_ || in_dialogue_) return std::nullopt;
    // Taught: a key held keeps the main loop waiting until its release has
    // been taken (100 ms after it), as the keypad's handler is meant to.
    if (!keys_down_.empty() || now < last_key_up_ + ms(200)) return std::nullopt;
    const Picos since = std::max(last_pass_, last_key_up_);
    if (now - since <= kHangBound) return std::nullopt;
    const std::string where = board_.describe(board_.cpu().pc());
    return found(
        "hang",
        "the main loop has not passed for " + seconds(now - last_pass_) + " (pc " + where + ")",
        where.substr(0, where.find('+')), now);
}

std::optional<Finding> Oracles::check_speed(Picos now) {
    if (!velocidad_kh_.present || !velocidad_max_.present || !longitud_.present || !ci_.present)
        return std::nullopt;
    top_index_ = std::max(top_index_, std::min<uint32_t>(read(ci_, 1), 99));
    top_longitud_ = std::max(top_longitud_, read(longitud_, 4));
    const uint64_t top = true_speed_q6(top_longitud_, kReload[top_index_]);
    // A pulse whose handler came late after one that came on time measures a
    // shorter period than the wheel's: allow 2 % and one km/h over it.
    const uint64_t bound = top + top / 50 + 64;
    const uint32_t kh = read(velocidad_kh_, 4), max = read(velocidad_max_, 4);
    const std::string index = " (the fastest index so far " + std::to_string(top_index_) +
                              " gives " + std::to_string(top >> 6) + " km/h)";
    if (kh > bound) {
        Finding f = found("speed", "the speed is " + std::to_string(kh >> 6) + " km/h" + index,
                          "current", now);
        f.check = var_check("velocidadKH", Check::Compare::AtMost, static_cast<int64_t>(bound));
        return f;
    }
    if (uint64_t{max} * 64 > bound) {
        Finding f = found("speed", "the maximum speed is " + std::to_string(max) + " km/h" + index,
                          "maximum", now);
        f.check =
            var_check("velocidadMax", Check::Compare::AtMost, static_cast<int64_t>(bound >> 6));
        return f;
    }
    return std::nullopt;
}

std::optional<Finding> Oracles::check_distance(Picos now) {
    if (!distancia_.present) return std::nullopt;
    const uint32_t d = read(distancia_, 4), before = last_distance_;
    last_distance_ = d;
    if (d >= before) return std::nullopt;
    // Taught: a reset (the key, wherever it was given, or a configuration)
    // sets it to 0, and a few pulses may have come since.
    const uint32_t few_pulses = 4 * std::max<uint32_t>(read(longitud_, 4), 1);
    if (reset_asked_ && d <= few_pulses) return std::nullopt;
    Finding f = found("distance",
                      "the distance went down from " + std::to_string(before) + " to " +
                          std::to_string(d) + " (Q.6 m) without a reset",
                      "", now);
    f.check = var_check("distancia", Check::Compare::AtLeast, before);
    return f;
}

std::optional<Finding> Oracles::check_chronometer(Picos now) {
    if (!cronometro_.present || !crono_.present) return std::nullopt;
    const uint32_t a = cronometro_.address;
    const uint64_t hms =
        (uint64_t{board_.read8(a)} * 60 + board_.read8(a + 1)) * 60 + board_.read8(a + 2);
    const uint64_t reading = hms * 100 + board_.read32(a + 4);
    if (!read(crono_, 1)) {
        last_reading_.reset();
        dropped_from_.reset();
        return std::nullopt;
    }
    if (dropped_from_) {
        // Taught: the carry rewrites the fields one after the other, so a
        // check between them sees a passing drop; a drop is one still there
        // a slice later.
        const uint64_t from = *dropped_from_;
        dropped_from_.reset();
        if (reading < from) {
            Finding f = found("chronometer",
                              "the running chronometer went back from " + std::to_string(from) +
                                  " to " + std::to_string(reading) + " hundredths",
                              "", now);
            if (from > hms * 100)
                f.check = var_check("cronometro", Check::Compare::AtLeast,
                                    static_cast<int64_t>(from - hms * 100), 4, 1);
            return f;
        }
    }
    if (last_reading_ && reading < *last_reading_) dropped_from_ = *last_reading_;
    last_reading_ = reading;
    return std::nullopt;
}

std::optional<Finding> Oracles::check_background(Picos now) {
    if (!pantalla_.present || !wallpaper_) return std::nullopt;
    if (in_dialogue_) {
        page_since_.reset();  // the dialogue draws the page again when it ends
        return std::nullopt;
    }
    const uint32_t page = read(pantalla_, 1);
    const bool drawn_in_slice = wallpapers_ > wallpapers_seen_;
    wallpapers_seen_ = wallpapers_;
    if (page != page_) {
        // The first pass after the change may have drawn it already, within the slice.
        page_ = page;
        page_since_ = now;
        page_passes_ = 0;
        page_drawn_ = drawn_in_slice;
        return std::nullopt;
    }
    page_drawn_ = page_drawn_ || drawn_in_slice;
    // Page 3 has no background; the others draw theirs on their first pass.
    if (!page_since_ || page == 3 || page_drawn_ || page_passes_ < 3) return std::nullopt;
    page_since_.reset();
    return found(
        "background",
        "page " + std::to_string(page) + " is shown without its background after a page change",
        std::to_string(page), now);
}

std::optional<Finding> Oracles::check_lost_key(Picos now) {
    // Taught: the command runs right after its store of 0, and a slice may
    // end between the two: its effect is looked for a little later.
    if (!cleared_ || now < cleared_->at + ms(3)) return std::nullopt;
    const Cleared c = *cleared_;
    cleared_.reset();
    // Its command has run when its effect is there: the chronometer toggled,
    // the configuration opened, or a reset on the page shown.
    bool ran = false;
    switch (c.key) {
        case kTeclaStartStop:
            ran = read(crono_, 1) != c.crono;
            break;
        case kTeclaConf:
            ran = configurations_ > c.configurations;
            break;
        default:
            ran =
                c.page != 1 || read(distancia_, 4) <= 4 * std::max<uint32_t>(read(longitud_, 4), 1);
            if (c.page == 2) ran = !read(crono_, 1);
            // Taught: a wheel pulse within the few milliseconds before the
            // effect is looked for sets the maximum again (it restarts from
            // the speed measured): then the maximum is that pulse's speed
            // (pulses come 70 ms apart at the least; each adds to the distance).
            if (c.page == 3) {
                const uint32_t max = read(velocidad_max_, 4);
                const bool pulsed = read(distancia_, 4) != c.distance;
                ran = max == 0 || (pulsed && max == read(velocidad_kh_, 4) >> 6);
            }
            if (c.page == 0) ran = false;  // not a command there: it stays
            if (c.page == 4) ran = true;   // energy and savings count again at once
            break;
    }
    if (ran) return std::nullopt;
    char key[8];
    std::snprintf(key, sizeof key, "%X", c.key);
    Finding f = found("lost-key",
                      std::string("the command key ") + key + " was taken from tecla on page " +
                          std::to_string(c.page) + " by " + c.by + " without its command",
                      std::string(key) + "-page" + std::to_string(c.page), now);
    f.check = var_check("tecla", Check::Compare::Equals, c.key);
    return f;
}

}  // namespace nerk::explore
