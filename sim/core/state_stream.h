// The bytes a snapshot keeps of the board's state (sim/board/snapshot.h):
// each part writes what it holds to a StateWriter and reads it back, in the
// same order, from a StateReader.
//
// Values are written as their bytes on this host (little-endian on every
// machine the model builds for); a snapshot file says so in its version.
// A section names the part that follows, so that bytes read by the wrong
// part (another build's layout, a damaged file) are caught at once: every
// mismatch throws SnapshotError with one line, never reads past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace nerk {

// A snapshot that cannot be taken, written, read or restored; what() is the
// one line to print.
class SnapshotError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class StateWriter {
  public:
    StateWriter() { bytes_.reserve(64 * 1024); }

    template <typename T>
    requires std::is_trivially_copyable_v<T>
    void put(const T& value) { put_bytes(&value, sizeof value); }
    void put_bytes(const void* data, size_t size) {
        if (size == 0) return;
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        std::memcpy(bytes_.data() + at, data, size);
    }
    void put_string(const std::string& s) {
        put<uint64_t>(s.size());
        put_bytes(s.data(), s.size());
    }
    template <typename T>
    void put_vector(const std::vector<T>& v) {
        put<uint64_t>(v.size());
        put_bytes(v.data(), v.size() * sizeof(T));
    }
    void put_deque(const std::deque<uint8_t>& d) {
        put<uint64_t>(d.size());
        for (uint8_t b : d) put(b);
    }
    // The name of the part whose state follows.
    void section(const std::string& name) { put_string(name); }

    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

class StateReader {
  public:
    StateReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
    explicit StateReader(const std::vector<uint8_t>& bytes)
        : StateReader(bytes.data(), bytes.size()) {}

    template <typename T>
    requires std::is_trivially_copyable_v<T> T get() {
        if constexpr (std::is_same_v<T, bool>) return get<uint8_t>() != 0;  // any byte is a bool
        T value;
        get_bytes(&value, sizeof value);
        return value;
    }
    template <typename T>
    void get(T& value) {
        if constexpr (std::is_array_v<T>)
            get_bytes(&value, sizeof value);  // an array of plain values
        else
            value = get<T>();
    }
    void get_bytes(void* out, size_t size) {
        need(size);
        if (size) std::memcpy(out, at_, size);  // an empty vector's data() may be null
        at_ += size;
    }
    std::string get_string() {
        const uint64_t size = get_size(1);
        std::string s(reinterpret_cast<const char*>(at_), size);
        at_ += size;
        return s;
    }
    template <typename T>
    std::vector<T> get_vector() {
        const uint64_t size = get_size(sizeof(T));
        std::vector<T> v(size);
        get_bytes(v.data(), size * sizeof(T));
        return v;
    }
    std::deque<uint8_t> get_deque() {
        const uint64_t size = get_size(1);
        std::deque<uint8_t> d(at_, at_ + size);
        at_ += size;
        return d;
    }
    // The section `name` starts here, or the state is not this model's.
    void section(const std::string& name) {
        const std::string found = get_string();
        if (found != name)
            throw SnapshotError("the snapshot's state does not fit this model (\"" + found +
                                "\" where \"" + name + "\" was expected)");
    }
    // A count that must be `expected` (registers of a device, entries of a table).
    void expect_count(uint64_t expected, const char* what) {
        const uint64_t found = get<uint64_t>();
        if (found != expected)
            throw SnapshotError(std::string("the snapshot's state does not fit this model (") +
                                std::to_string(found) + " " + what + " where " +
                                std::to_string(expected) + " were expected)");
    }
    bool at_end() const { return at_ == end_; }

  private:
    uint64_t get_size(size_t element) {
        const uint64_t size = get<uint64_t>();
        if (size > static_cast<uint64_t>(end_ - at_) / element) need(SIZE_MAX);
        return size;
    }
    void need(size_t size) const {
        if (size > static_cast<size_t>(end_ - at_))
            throw SnapshotError("the snapshot's state ends too soon");
    }

    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace nerk
