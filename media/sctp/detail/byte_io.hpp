/*
 * Converts between wire bytes and integers, most significant byte first. The load and store
 * helpers do no bounds check and need 2 or 4 accessible bytes; Reader puts a length check in front
 * of them, while Writer grows its vector as it goes and uses store_u16 only to patch a field
 * already written.
 */
#pragma once
// Big-endian readers and writers over caller-owned buffers. The reader never
// reads past its span: a short read sets its failure flag and yields zeros,
// so a decoder checks `ok()` once at the end of a fixed-size field group.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelago::sctp::detail {

[[nodiscard]] inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
[[nodiscard]] inline std::uint32_t load_u32(const std::uint8_t* p) {
    // Each shifted byte is widened first: left as an int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
    [[nodiscard]] std::size_t offset() const { return pos_; }

    std::uint8_t u8() {
        if (!need(1)) return 0;
        return bytes_[pos_++];
    }
    std::uint16_t u16() {
        if (!need(2)) return 0;
        auto v = load_u16(bytes_.data() + pos_);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        auto v = load_u32(bytes_.data() + pos_);
        pos_ += 4;
        return v;
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!need(n)) return {};
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // At the end of the input this is an empty span and not a failure, since zero bytes are always
    // available to a reader that is still ok.
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }

private:
    // Failure is sticky and consumes nothing: if u32() meets 2 remaining bytes, a later u8() also
    // returns 0 although a byte is there. Since pos_ moves only after this check, it never passes
    // the end and remaining() cannot wrap.
    bool need(std::size_t n) {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Appends to a growing byte vector.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Alignment is measured from the start of the vector, not from where this Writer began, so
    // bytes already in it count.
    void pad4() {
        while (out_.size() % 4 != 0) out_.push_back(0);
    }
    [[nodiscard]] std::size_t size() const { return out_.size(); }
    // Overwrites a 16-bit field written earlier.
    void patch_u16(std::size_t at, std::uint16_t v) { store_u16(out_.data() + at, v); }

private:
    std::vector<std::uint8_t>& out_;
};

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
[[nodiscard]] constexpr std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace pelago::sctp::detail
