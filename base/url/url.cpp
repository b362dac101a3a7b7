/*
 * Turns address text into a Url with a state machine that reads character by character, and
 * rewrites the Url when a setter changes a part. Url::parse builds a UrlParser, whose constructor
 * cleans the text; run then walks it, sends host text through parse_host to the IPv6, opaque, IPv4
 * or domain code, and percent-encodes the other parts as it stores them. The fields thus hold each
 * part as it will be written, and serialize only joins them. Parsing and every change by a setter
 * must end in serialize, because href() and equality read nothing but the joined text.
 */
#include "base/url/url.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace halvern::base::url {

namespace {

// These views point at literals, so helpers can return them without owning a string; run makes the
// owned copy that its caller gets.
constexpr std::string_view kRelative = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIdna = "invalid international domain name";
constexpr std::string_view kNonAsciiHost = "a host with non-ASCII characters";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepted. 'F' is lowered to 'f', and 'f' - 'a' + 10 gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return base::ascii_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}
// "file" has no default port, so default_port alone would miss it and it is tested by name.
bool special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// The percent-encode sets, for ASCII bytes; every byte above 0x7E is in all.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };
// The tests run in steps, and each set returns once its own extras are tested, so moving a line
// changes the sets below it. '%' is in no set: text that is already escaped, such as "%20", passes
// through instead of becoming "%2520".
bool in_set(unsigned char u, Set set) {
    if (u < 0x20 || u > 0x7e) return true;
    if (set == Set::C0) return false;
    if (u == ' ' || u == '"' || u == '<' || u == '>') return true;
    // The backtick belongs to Fragment but not to the query sets, so Fragment has to leave here,
    // before '#' is added.
    if (set == Set::Fragment) return u == '`';
    if (u == '#') return true;
    if (set == Set::Query) return false;
    if (set == Set::SpecialQuery) return u == '\'';
    if (u == '?' || u == '`' || u == '{' || u == '}') return true;
    if (set == Set::Path) return false;
    return u == '/' || u == ':' || u == ';' || u == '=' || u == '@' || (u >= '[' && u <= '^') || u == '|';
}
// Works on bytes, so a character of several UTF-8 bytes becomes several escapes: C3 A9 gives
// "%C3%A9". This is also why run can pass one byte at a time.
void encode_into(std::string& out, std::string_view bytes, Set set) {
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (in_set(u, set)) {
            out += fmt::format("%{:02X}", u);
        } else {
            out += c;
        }
    }
}

// A '%' without two hex digits after it is kept: "a%2" stays "a%2", while "%41" gives "A". The
// result is raw bytes and may hold a NUL or invalid UTF-8, which the later steps of parse_host
// have to refuse.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char u) {
    switch (u) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// '%' is refused in a domain, which has been decoded before this test, but not in an opaque host,
// where it may begin an escape that is kept.
bool forbidden_domain_char(unsigned char u) { return forbidden_host_char(u) || u < 0x20 || u == '%' || u == 0x7f; }

// ---------------------------------------------------------------- IPv4

// One part of an IPv4 address in decimal, octal ("0…") or hexadecimal
// ("0x…"); none when it is not a number. Values past 2^32 stay above it.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix alone counts as zero: "0x" leaves no digits and value stays 0. A lone "0" matches
    // neither prefix test and is read as decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        // A digit outside the radix fails the whole part, so "08" is refused as octal and not read
        // as 8.
        if (d < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > (1ULL << 33)) value = 1ULL << 33;  // past any valid address: keep it there
    }
    return value;
}

// Returns at least one part, even for empty text, so callers can read back() at once. A final dot
// gives an empty last part: "1.2." becomes "1", "2" and "". The parts are views into the text of s
// and last only as long as it does.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Decides whether a domain must be an IPv4 address. Only the last part counts, after one trailing
// dot is dropped: "a.b.0x1f" answers true, and parse_host then fails it in parse_ipv4 instead of
// keeping it as a domain.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // std::all_of is true for an empty range, so without the emptiness test "a.." would count as
    // ending in a number.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    }
    return false;
}

std::expected<std::uint32_t, std::string_view> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::unexpected(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(kInvalidIpv4);
    }
    // The last part fills all the bytes that the parts before it leave. For "127.1" the limit is 1
    // << 24, the address starts as 1 and 127 << 24 is added, which is 127.0.0.1. With the 255 test
    // above, these bounds keep the sum below 2^32, so the final cast loses nothing.
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(kInvalidIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// ---------------------------------------------------------------- IPv6

bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
    // The zeros matter twice: slots that no piece reaches become the gap of "::", and the IPv4
    // tail builds each piece by multiplying what is already there.
    for (auto& p : address) p = 0;
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    // Past the end this yields NUL, which matches no character tested below, so looking ahead
    // cannot read outside the text.
    auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') return false;
        i += 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return false;
        if (at(i) == ':') {
            // A second "::" would leave the length of both gaps open, so it is refused.
            if (compress != -1) return false;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && i < in.size() && is_hex(at(i))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.' && i < in.size()) {
            if (length == 0) return false;
            i -= static_cast<std::size_t>(length);
            if (piece > 6) return false;
            int seen = 0;
            while (i < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(i) == '.' && seen < 4) ++i;
                    else return false;
                }
                if (!is_digit(at(i)) || i >= in.size()) return false;
                while (i < in.size() && is_digit(at(i))) {
                    int n = at(i) - '0';
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return false;
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return false;
                    ++i;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return false;
            break;
        }
        if (at(i) == ':' && i < in.size()) {
            ++i;
            // A single colon needs something after it: "1:2:" fails here, while in "1::" the
            // second colon is still left for the compression test.
            if (i >= in.size()) return false;
        } else if (i < in.size()) {
            return false;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first. "1::2" leaves 1 in slot 0 and 2
    // in slot 2, with piece 3 and compress 2, so one swap puts the 2 in slot 7 and a zero in slot
    // 2.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return false;
    }
    return true;
}

std::string ipv6_text(const std::uint16_t (&a)[8]) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs: 1:0:0:2:0:0:3:4 is
        // written as 1::2:0:0:3:4.
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // The piece before has already written its own colon, so one more completes the "::".
            // At the start there is no such piece and both are written here.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------- domains

// Domains in ASCII are lower-cased here; a domain with other characters, or
// with a punycode label, goes to the caller's mapper (UTS 46 ToASCII), and
// without one it is refused: this parser carries no IDNA tables.
std::optional<std::string> domain_to_ascii(const std::string& domain, DomainToAscii mapper) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool punycode = false;
    if (ascii) {
        for (auto label : split_dots(domain)) {
            if (label.size() >= 4 && base::ascii_lower(label[0]) == 'x' && base::ascii_lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-') {
                punycode = true;
            }
        }
    }
    // An ASCII domain goes to the mapper only if it has a punycode label and a mapper was given.
    // With no mapper it is lowered as it stands, "xn--" labels included.
    if (ascii && (!punycode || !mapper)) {
        std::string out;
        for (char c : domain) out += base::ascii_lower(c);
        return out;
    }
    // Percent-decoding can produce arbitrary bytes, so the UTF-8 test has to come before the
    // mapper is called.
    if (!mapper || !base::is_valid_utf8(domain)) return std::nullopt;
    return mapper(domain);
}

// With normalized false both "C:" and "C|" count; with true only "C:" does, the form in which the
// Path state stores a leading drive.
bool windows_drive_letter(std::string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
// Path segments arrive here still escaped, so the escaped dot has to be compared as text, in
// either case of its hex digit.
bool single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && base::ascii_lower(s[2]) == 'e');
}
bool double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l += base::ascii_lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Holds one parse: the cleaned text, the mapper and the Url being filled, whose private fields it
// writes as a friend. run moves that Url out at the end, so an object serves for a single call.
class UrlParser {
public:
    UrlParser(std::string_view text, DomainToAscii mapper) : mapper_(mapper) {
        // Leading and trailing C0 controls and spaces go; tabs and newlines
        // anywhere go.
        std::size_t b = 0, e = text.size();
        while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
        for (char c : text.substr(b, e - b)) {
            if (c != '\t' && c != '\n' && c != '\r') input_ += c;
        }
    }

    std::expected<Url, std::string> run();

private:
    enum class State {
        SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
        Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    std::expected<void, std::string_view> parse_host(std::string_view in, bool opaque);
    void shorten_path() {
        if (url_.scheme_ == "file" && url_.path_.size() == 1 && windows_drive_letter(url_.path_[0], true)) return;
        if (!url_.path_.empty()) url_.path_.pop_back();
    }

    std::string input_;
    DomainToAscii mapper_;
    Url url_;
};

// Sets host_kind_ and host_ together and, for a numeric address, ipv4_ or ipv6_. Brackets are
// tested first, so an IPv6 address is read the same way under every scheme; opaque then splits off
// the hosts of non-special schemes.
std::expected<void, std::string_view> UrlParser::parse_host(std::string_view in, bool opaque) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']' || in.size() < 2) return std::unexpected(kInvalidIpv6);
        if (!parse_ipv6(in.substr(1, in.size() - 2), url_.ipv6_)) return std::unexpected(kInvalidIpv6);
        url_.host_kind_ = HostKind::Ipv6;
        url_.host_ = ipv6_text(url_.ipv6_);
        return {};
    }
    if (opaque) {
        for (char c : in) {
            if (forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected(kInvalidDomainChar);
        }
        url_.host_.clear();
        encode_into(url_.host_, in, Set::C0);
        url_.host_kind_ = url_.host_.empty() ? HostKind::Empty : HostKind::Opaque;
        return {};
    }
    std::string domain = percent_decode(in);
    auto ascii = domain_to_ascii(domain, mapper_);
    // Without a mapper, only a non-ASCII domain comes back empty. With one, either the bytes were
    // not UTF-8 or the mapper gave nothing.
    if (!ascii && !mapper_) return std::unexpected(kNonAsciiHost);
    if (!ascii) return std::unexpected(kInvalidIdna);
    // The test follows decoding and mapping, so "a%2Fb", which has become "a/b" by now, is
    // refused.
    for (char c : *ascii) {
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected(kInvalidDomainChar);
    }
    // The decoded text decides: "%31%32%37.1" has become "127.1" and ends as the IPv4 host
    // 127.0.0.1.
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(v4.error());
        url_.host_kind_ = HostKind::Ipv4;
        url_.ipv4_ = *v4;
        url_.host_ = ipv4_text(*v4);
        return {};
    }
    url_.host_kind_ = HostKind::Domain;
    url_.host_ = std::move(*ascii);
    return {};
}

std::expected<Url, std::string> UrlParser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::string& in = input_;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
    bool special = false;

    // The pointer moves back by one (or by the buffer) where a state hands
    // the same character to the next state.
    for (std::ptrdiff_t p = 0;; ++p) {
        // c is NUL at the end, but the text may hold a real NUL as well, so eof is what tells the
        // two apart.
        const bool eof = p >= n;
        const char c = eof ? '\0' : in[static_cast<std::size_t>(p)];
        auto remaining_starts = [&](char want) { return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == want; };
        switch (state) {
            case State::SchemeStart:
                if (!eof && is_alpha(c)) {
                    buffer += base::ascii_lower(c);
                    state = State::Scheme;
                } else {
                    return fail(kRelative);
                }
                break;
            case State::Scheme:
                if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += base::ascii_lower(c);
                } else if (!eof && c == ':') {
                    // A moved-from string has an unspecified value, so the buffer must be cleared
                    // before it is used again.
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    special = special_scheme(url_.scheme_);
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // With no slash after the colon the rest is opaque: "localhost:8080" is
                        // read as the scheme "localhost" with the path "8080", not as host and
                        // port.
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail(kRelative);
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts('/')) {
                    ++p;
                } else {
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (eof || (c != '/' && c != '\\')) {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/' && !eof) {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (!eof && c == '@') {
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first ':' separates name from password, and later ones are encoded
                        // as "%3A". The flag outlives the loop because a further '@' may bring
                        // more of the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url_.password_ : url_.username_, std::string_view(&b, 1),
                                    Set::Userinfo);
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
                    // The buffer holds host and port, not credentials. Go back to its first
                    // character so that Host reads it again; the extra one makes up for the loop's
                    // own step forward.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;
            case State::Host:
                // The flag keeps the colons inside "[::1]:80" from starting the port.
                if (!eof && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(kEmptyHost);
                    if (auto h = parse_host(buffer, !special); !h) return fail(h.error());
                    buffer.clear();
                    state = State::Port;
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return fail(kEmptyHost);
                    if (auto h = parse_host(buffer, !special); !h) return fail(h.error());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;
            case State::Port:
                if (!eof && is_digit(c)) {
                    buffer += c;
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Testing after each digit keeps port from overflowing, however many
                            // digits follow. Leading zeros do no harm: "0080" is 80.
                            if (port > 65535) return fail(kInvalidPort);
                        }
                        auto def = default_port(url_.scheme_);
                        if (def && *def == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(kInvalidPort);
                }
                break;
            case State::File:
                url_.host_kind_ = HostKind::Empty;
                url_.host_.clear();
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer, false)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host_kind_ = HostKind::Empty;
                        url_.host_.clear();
                        state = State::PathStart;
                    } else {
                        if (auto h = parse_host(buffer, false); !h) return fail(h.error());
                        if (url_.host_ == "localhost") {
                            url_.host_kind_ = HostKind::Empty;
                            url_.host_.clear();
                        }
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (eof || (c != '/' && c != '\\')) --p;
                } else if (!eof && c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (!eof && c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (!eof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    bool slash = !eof && (c == '/' || (special && c == '\\'));
                    if (double_dot(buffer)) {
                        shorten_path();
                        // A dot segment at the very end leaves an empty segment, which keeps the
                        // trailing slash: "/a/b/.." becomes "/a/", while "/a/b/../c" becomes
                        // "/a/c".
                        if (!slash) url_.path_.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url_.path_.emplace_back();
                    } else if (!single_dot(buffer)) {
                        // A drive is recognised only as the first segment. "C|" is stored as "C:",
                        // the one form that shorten_path looks for.
                        if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(buffer, false)) {
                            buffer[1] = ':';
                        }
                        url_.path_.push_back(buffer);
                    }
                    buffer.clear();
                    if (!eof && c == '?') {
                        // The empty string gives the Query state something to append to, and keeps
                        // a bare "?" apart from having no query.
                        url_.query_ = "";
                        state = State::Query;
                    } else if (!eof && c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    }
                } else {
                    encode_into(buffer, std::string_view(&c, 1), Set::Path);
                }
                break;
            case State::OpaquePath:
                if (!eof && c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (!eof && c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (!eof) {
                    encode_into(url_.opaque_, std::string_view(&c, 1), Set::C0);
                }
                break;
            case State::Query:
                if (eof || c == '#') {
                    // The query is collected raw and encoded once it is complete. Only a special
                    // scheme escapes the apostrophe.
                    encode_into(*url_.query_, buffer, special ? Set::SpecialQuery : Set::Query);
                    buffer.clear();
                    if (!eof) {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::Fragment:
                if (!eof) encode_into(*url_.fragment_, std::string_view(&c, 1), Set::Fragment);
                break;
        }
        if (p >= n) break;
    }
    url_.serialize();
    return std::move(url_);
}

bool Url::special() const { return special_scheme(scheme_); }

std::string Url::path() const {
    if (opaque_path_) return opaque_;
    std::string out;
    for (const auto& segment : path_) out += "/" + segment;
    return out;
}

bool Url::set_scheme(std::string_view scheme) {
    if (scheme.empty() || !is_alpha(scheme[0])) return false;
    std::string lowered;
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
        lowered += base::ascii_lower(c);
    }
    // Special and other schemes follow different rules for hosts and backslashes, so parts read
    // under one kind need not fit the other.
    if (special_scheme(scheme_) != special_scheme(lowered)) return false;
    if (lowered == "file" && (!username_.empty() || !password_.empty() || port_)) return false;
    if (scheme_ == "file" && host_kind_ == HostKind::Empty) return false;
    scheme_ = std::move(lowered);
    if (port_ && port_ == default_port(scheme_)) port_.reset();
    serialize();
    return true;
}

bool Url::set_path(std::string_view path) {
    if (opaque_path_) return false;
    path_.clear();
    // The opening slash separates nothing, so it goes before the split: "/a/b" gives "a" and "b".
    // Empty text still stores one empty segment and is written as "/".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto cut = path.find('/');
        std::string segment;
        // '?' and '#' are in the Path set, so they become "%3F" and "%23" and cannot begin a query
        // or a fragment.
        encode_into(segment, path.substr(0, cut), Set::Path);
        path_.push_back(std::move(segment));
        if (cut == std::string_view::npos) break;
        path = path.substr(cut + 1);
    }
    serialize();
    return true;
}

void Url::set_query(std::optional<std::string_view> query) {
    // An empty query and no query differ: the first leaves a bare "?" in the address, the second
    // removes it. '#' is in both query sets, so the value cannot run into the fragment.
    if (query) {
        query_.emplace();
        encode_into(*query_, *query, special() ? Set::SpecialQuery : Set::Query);
    } else {
        query_.reset();
    }
    serialize();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (fragment) {
        fragment_.emplace();
        // '#' is not in this set and stays as it is; the fragment is the last part, so nothing
        // after it can be misread.
        encode_into(*fragment_, *fragment, Set::Fragment);
    } else {
        fragment_.reset();
    }
    serialize();
}

bool Url::clear_credentials() {
    if (host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || scheme_ == "file") return false;
    username_.clear();
    password_.clear();
    serialize();
    return true;
}

void Url::serialize() {
    href_ = scheme_ + ":";
    if (host_kind_ != HostKind::None) {
        href_ += "//";
        // Either part alone is enough for the '@': a name without a password is written "a@", a
        // password without a name ":b@".
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) href_ += ":" + password_;
            href_ += "@";
        }
        href_ += host_;
        if (port_) href_ += ":" + std::to_string(*port_);
    }
    if (opaque_path_) {
        href_ += opaque_;
    } else {
        // Without a host, a path that begins with an empty segment would start with "//", and the
        // next parse would take what follows for a host. The segments "" and "p" are therefore
        // written "foo:/.//p", and parsing drops the dot again.
        if (host_kind_ == HostKind::None && path_.size() > 1 && path_[0].empty()) href_ += "/.";
        for (const auto& segment : path_) href_ += "/" + segment;
    }
    if (query_) href_ += "?" + *query_;
    if (fragment_) href_ += "#" + *fragment_;
}

// The parser copies the text and lives only for this call, so the result does not point into the
// caller's text.
std::expected<Url, std::string> Url::parse(std::string_view text, DomainToAscii mapper) {
    return UrlParser(text, mapper).run();
}

}  // namespace halvern::base::url
