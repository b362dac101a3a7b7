#include "app/src/updater/version/semver.hpp"

#include <fmt/format.h>

namespace halvern::app::updater::version {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return !s.empty();
}

// The character at the reader's place, as a reason shows it.
std::string shown(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("byte {:#04x}", u);
    if (c == '\'') return "'\\''";
    return fmt::format("'{}'", c);
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    [[nodiscard]] char peek() const { return text_[pos_]; }
    void take() { ++pos_; }

    // A numeric part of major.minor.patch.
    std::expected<std::uint64_t, std::string> number(std::string_view what) {
        if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", what));
        if (!is_digit(peek())) {
            return std::unexpected(fmt::format("unexpected character {} while parsing {}", shown(peek()), what));
        }
        std::size_t start = pos_;
        std::uint64_t value = 0;
        while (!at_end() && is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (value > (UINT64_MAX - digit) / 10) {
                return std::unexpected(fmt::format("value of {} exceeds u64::MAX", what));
            }
            value = value * 10 + digit;
            take();
        }
        if (pos_ - start > 1 && text_[start] == '0') {
            return std::unexpected(fmt::format("invalid leading zero in {}", what));
        }
        return value;
    }

    std::expected<void, std::string> dot(std::string_view after) {
        if (at_end()) return std::unexpected(fmt::format("unexpected end of input while parsing {}", after));
        if (peek() != '.') {
            return std::unexpected(fmt::format("unexpected character {} after {}", shown(peek()), after));
        }
        take();
        return {};
    }

    // Dot-separated identifiers up to "+" (for the pre-release) or the end.
    std::expected<std::vector<std::string>, std::string> identifiers(std::string_view what, bool numeric_no_zero,
                                                                     bool stop_at_plus) {
        std::vector<std::string> out;
        for (;;) {
            std::size_t start = pos_;
            while (!at_end() && is_ident_char(peek())) take();
            std::string_view id = text_.substr(start, pos_ - start);
            if (id.empty()) {
                if (!at_end() && peek() != '.' && !(stop_at_plus && peek() == '+')) {
                    return std::unexpected(
                        fmt::format("unexpected character {} while parsing {}", shown(peek()), what));
                }
                return std::unexpected(fmt::format("empty identifier segment in {}", what));
            }
            if (numeric_no_zero && all_digits(id) && id.size() > 1 && id.front() == '0') {
                return std::unexpected(fmt::format("invalid leading zero in {}", what));
            }
            out.emplace_back(id);
            if (at_end() || (stop_at_plus && peek() == '+')) return out;
            if (peek() != '.') {
                return std::unexpected(fmt::format("unexpected character {} while parsing {}", shown(peek()), what));
            }
            take();
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Numeric identifiers as numbers (of any length), below alphanumeric ones;
// alphanumeric ones as ASCII text. Equal numbers written apart (build
// metadata may have leading zeros) are told apart by their text.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = all_digits(a);
    bool nb = all_digits(b);
    if (na && nb) {
        auto strip = [](std::string_view s) {
            std::size_t i = 0;
            while (i + 1 < s.size() && s[i] == '0') ++i;
            return s.substr(i);
        };
        auto sa = strip(a);
        auto sb = strip(b);
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (auto c = sa.compare(sb); c != 0) return c <=> 0;
        return a.size() <=> b.size();
    }
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above the same one with one.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
    return compare_lists(a.build, b.build);
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    if (text.empty()) return std::unexpected("empty string, expected a semver version");
    Scanner s(text);
    SemVer v;
    auto major = s.number("major version number");
    if (!major) return std::unexpected(major.error());
    if (auto d = s.dot("major version number"); !d) return std::unexpected(d.error());
    auto minor = s.number("minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (auto d = s.dot("minor version number"); !d) return std::unexpected(d.error());
    auto patch = s.number("patch version number");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!s.at_end() && s.peek() == '-') {
        s.take();
        auto pre = s.identifiers("pre-release identifier", true, true);
        if (!pre) return std::unexpected(pre.error());
        v.pre = std::move(*pre);
    }
    if (!s.at_end() && s.peek() == '+') {
        s.take();
        auto build = s.identifiers("build metadata", false, false);
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
    }
    if (!s.at_end()) {
        return std::unexpected(fmt::format("unexpected character {} after patch version number", shown(s.peek())));
    }
    return v;
}

std::string version_text(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    auto join = [&](char lead, const std::vector<std::string>& ids) {
        if (ids.empty()) return;
        out += lead;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) out += '.';
            out += ids[i];
        }
    };
    join('-', v.pre);
    join('+', v.build);
    return out;
}

}  // namespace halvern::app::updater::version
