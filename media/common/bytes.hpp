#pragma once
// Network byte order, once for the whole stack.
//
// - `load_*` / `store_*` read and write a field at a pointer or at an offset
//   the caller has already checked (fixed headers after one length check).
// - `Reader` walks a received buffer. It never reads past its span: a short
//   read sets its failure flag and yields zeros (or an empty span), so a
//   decoder reads a group of fields and checks `ok()` once.
// - `Writer` fills a caller's span (sized first, then written). Writing past
//   the end writes nothing and clears `ok()`.
// - `Appender` grows a byte vector, for encoders that do not know their size
//   in advance.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelago::be {

[[nodiscard]] constexpr std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(std::uint32_t{p[0]} << 8 | p[1]);
}
[[nodiscard]] constexpr std::uint32_t load_u24(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}
[[nodiscard]] constexpr std::uint32_t load_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | load_u24(p + 1);
}
[[nodiscard]] constexpr std::uint64_t load_u48(const std::uint8_t* p) {
    return std::uint64_t{load_u16(p)} << 32 | load_u32(p + 2);
}
[[nodiscard]] constexpr std::uint64_t load_u64(const std::uint8_t* p) {
    return std::uint64_t{load_u32(p)} << 32 | load_u32(p + 4);
}

constexpr void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// The low 24 bits of `v`.
constexpr void store_u24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    store_u16(p + 1, static_cast<std::uint16_t>(v));
}
constexpr void store_u32(std::uint8_t* p, std::uint32_t v) {
    store_u16(p, static_cast<std::uint16_t>(v >> 16));
    store_u16(p + 2, static_cast<std::uint16_t>(v));
}
// The low 48 bits of `v`.
constexpr void store_u48(std::uint8_t* p, std::uint64_t v) {
    store_u16(p, static_cast<std::uint16_t>(v >> 32));
    store_u32(p + 2, static_cast<std::uint32_t>(v));
}
constexpr void store_u64(std::uint8_t* p, std::uint64_t v) {
    store_u32(p, static_cast<std::uint32_t>(v >> 32));
    store_u32(p + 4, static_cast<std::uint32_t>(v));
}

// The same at an offset into a span; the caller has checked the length.
[[nodiscard]] constexpr std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return load_u16(b.data() + at);
}
[[nodiscard]] constexpr std::uint32_t u24_at(std::span<const std::uint8_t> b, std::size_t at) {
    return load_u24(b.data() + at);
}
[[nodiscard]] constexpr std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return load_u32(b.data() + at);
}
[[nodiscard]] constexpr std::uint64_t u48_at(std::span<const std::uint8_t> b, std::size_t at) {
    return load_u48(b.data() + at);
}
[[nodiscard]] constexpr std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
    return load_u64(b.data() + at);
}

namespace detail {

// A position in a span of `size` bytes and a failure flag that sticks.
class Cursor {
public:
    [[nodiscard]] constexpr bool ok() const { return ok_; }

protected:
    constexpr explicit Cursor(std::size_t size) : size_(size) {}
    constexpr bool need(std::size_t n) {
        if (!ok_ || size_ - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    constexpr void fail() { ok_ = false; }

    std::size_t size_;
    std::size_t pos_ = 0;

private:
    bool ok_ = true;
};

}  // namespace detail

class Reader : public detail::Cursor {
public:
    constexpr explicit Reader(std::span<const std::uint8_t> bytes) : Cursor(bytes.size()), bytes_(bytes) {}

    [[nodiscard]] constexpr std::size_t remaining() const { return bytes_.size() - pos_; }
    [[nodiscard]] constexpr std::size_t offset() const { return pos_; }
    [[nodiscard]] constexpr bool empty() const { return remaining() == 0; }

    constexpr std::uint8_t u8() { return need(1) ? bytes_[pos_++] : 0; }
    constexpr std::uint16_t u16() { return take<2>(load_u16); }
    constexpr std::uint32_t u24() { return take<3>(load_u24); }
    constexpr std::uint32_t u32() { return take<4>(load_u32); }
    constexpr std::uint64_t u48() { return take<6>(load_u48); }
    constexpr std::uint64_t u64() { return take<8>(load_u64); }

    constexpr std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!need(n)) return {};
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    constexpr void skip(std::size_t n) { (void)bytes(n); }
    constexpr std::span<const std::uint8_t> rest() { return bytes(remaining()); }

private:
    template <std::size_t N, class Load>
    constexpr auto take(Load load) -> decltype(load(nullptr)) {
        if (!need(N)) return 0;
        auto v = load(bytes_.data() + pos_);
        pos_ += N;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
};

class Writer : public detail::Cursor {
public:
    constexpr explicit Writer(std::span<std::uint8_t> out) : Cursor(out.size()), out_(out) {}

    [[nodiscard]] constexpr std::size_t written() const { return pos_; }
    [[nodiscard]] constexpr std::size_t remaining() const { return out_.size() - pos_; }

    constexpr void u8(std::uint8_t v) {
        if (need(1)) out_[pos_++] = v;
    }
    constexpr void u16(std::uint16_t v) { put<2>(store_u16, v); }
    constexpr void u24(std::uint32_t v) { put<3>(store_u24, v); }
    constexpr void u32(std::uint32_t v) { put<4>(store_u32, v); }
    constexpr void u48(std::uint64_t v) { put<6>(store_u48, v); }
    constexpr void u64(std::uint64_t v) { put<8>(store_u64, v); }
    constexpr void bytes(std::span<const std::uint8_t> b) {
        if (!need(b.size())) return;
        for (auto x : b) out_[pos_++] = x;
    }
    constexpr void zeros(std::size_t n) {
        if (!need(n)) return;
        for (std::size_t i = 0; i < n; ++i) out_[pos_++] = 0;
    }
    // Overwrites a field written earlier (a length known only at the end).
    constexpr void patch_u16(std::size_t at, std::uint16_t v) {
        if (at + 2 <= pos_) store_u16(out_.data() + at, v);
        else fail();
    }

private:
    template <std::size_t N, class Store, class V>
    constexpr void put(Store store, V v) {
        if (!need(N)) return;
        store(out_.data() + pos_, v);
        pos_ += N;
    }

    std::span<std::uint8_t> out_;
};

class Appender {
public:
    explicit Appender(std::vector<std::uint8_t>& out) : out_(out) {}

    [[nodiscard]] std::size_t size() const { return out_.size(); }

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { put<2>(store_u16, v); }
    void u24(std::uint32_t v) { put<3>(store_u24, v); }
    void u32(std::uint32_t v) { put<4>(store_u32, v); }
    void u48(std::uint64_t v) { put<6>(store_u48, v); }
    void u64(std::uint64_t v) { put<8>(store_u64, v); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void zeros(std::size_t n) { out_.resize(out_.size() + n, 0); }
    // Zeros up to the next multiple of four bytes of the whole vector.
    void pad4() { zeros((4 - out_.size() % 4) % 4); }
    // Overwrites a field written earlier; `at + 2` lies within the vector.
    void patch_u16(std::size_t at, std::uint16_t v) { store_u16(out_.data() + at, v); }

private:
    template <std::size_t N, class Store, class V>
    void put(Store store, V v) {
        out_.resize(out_.size() + N);
        store(out_.data() + out_.size() - N, v);
    }

    std::vector<std::uint8_t>& out_;
};

// `n` rounded up to a multiple of four.
[[nodiscard]] constexpr std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace pelago::be
