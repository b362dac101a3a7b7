/*
 * Asks the system which desktop holds the input and what one Windows session shows of a secure
 * one. probe_input_desktop answers from a single call whether the ordinary desktop is in front.
 * probe_session fetches the raw process list into a buffer kept between readings, has
 * walk_process_list search it for consent.exe, then reads the lock state separately, so a failure
 * of one leaves the other usable. classify_session turns that reading into a kind and its words
 * without calling the system.
 */
#include "core/orchestrator/secure_desktop/probe.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace halvern::core::secure_desktop {
namespace {

constexpr std::int32_t kInfoLengthMismatch = static_cast<std::int32_t>(0xC0000004u);
// Byte offsets within one process entry: the name's length in bytes (16 bits), the name's address
// (64 bits) and the session id (32 bits). All lie below kProcessEntryBytes, so one bounds check
// per entry covers them.
constexpr std::size_t kNameLength = 0x38, kNameBuffer = 0x40, kSessionId = 0x64;

// Copies rather than casts, so `at` needs no alignment. It checks no bounds: the caller must know
// that `at + sizeof(T)` lies within the data.
template <class T>
T read_at(const std::uint8_t* data, std::size_t at) {
    T v{};
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

std::string from_utf16(const std::uint8_t* p, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = read_at<std::uint16_t>(p, i * 2);
        // A high surrogate needs a low one after it. 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. If the next unit is no low surrogate, only the high one becomes U+FFFD
        // and the next is decoded by itself.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            char32_t lo = read_at<std::uint16_t>(p, (i + 1) * 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        base::append_utf8(out, c);
    }
    return out;
}

}  // namespace

// Returns at the first match, so damage further on does not matter then. A list shorter than one
// entry, even an empty one, gives 2 with a failure.
ConsentWalk walk_process_list(const std::uint8_t* data, std::size_t length, std::uint32_t session) {
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    std::size_t at = 0;
    while (at + kProcessEntryBytes <= length) {
        auto next = read_at<std::uint32_t>(data, at);
        if (read_at<std::uint32_t>(data, at + kSessionId) == session) {
            auto bytes = read_at<std::uint16_t>(data, at + kNameLength);
            auto ptr = read_at<std::uint64_t>(data, at + kNameBuffer);
            // The name's address must fall in this buffer, which therefore must not have moved
            // since the system filled it. Subtracting before comparing keeps a huge address or
            // length from wrapping round. An entry that fails here is passed over and the walk
            // goes on.
            if (bytes != 0 && ptr >= base && ptr - base <= length && bytes <= length - (ptr - base)) {
                std::string name = from_utf16(data + (ptr - base), bytes / 2);
                if (base::iequals_ascii(name, "consent.exe")) return {1, std::nullopt};
            }
        }
        if (next == 0) return {0, std::nullopt};
        // The next offset counts from the current entry. Requiring at least a whole entry keeps
        // the walk moving forward without overlap, so it must end.
        if (next < kProcessEntryBytes) return {2, fmt::format("an entry's next offset ({}) points inside it", next)};
        at += next;
    }
    return {2, "the process list ends inside an entry"};
}

DesktopReading DesktopProbe::probe_input_desktop() {
    DesktopReading r;
    auto d = system_.input_desktop();
    if (d.open_error) {
        // A desktop that can't be opened is an expected answer for a secure one: it leaves
        // `ordinary` false and adds no failure.
        r.seen = fmt::format("input desktop not openable ({:#010x})", *d.open_error);
        return r;
    }
    if (d.name) {
        if (d.close_error) r.failures.push_back({"CloseDesktop", *d.close_error});
        r.ordinary = base::iequals_ascii(*d.name, "default");
        r.seen = fmt::format("input desktop {}", *d.name);
        return r;
    }
    if (d.close_error) r.failures.push_back({"CloseDesktop", *d.close_error});
    r.failures.push_back({"GetUserObjectInformationW", d.name.error().display()});
    r.seen = "input desktop's name unavailable";
    return r;
}

SessionReading DesktopProbe::probe_session() {
    SessionReading r;
    r.session_id = session_;
    // The process list.
    if (buffer_.empty()) buffer_.assign(kFirstListWords, 0);
    std::optional<std::string> list_failure;
    // The list can grow between two queries, so each size mismatch enlarges the buffer and asks
    // again; the fourth in one reading gives up.
    for (int mismatches = 0;;) {
        auto answer = system_.query_process_list(buffer_);
        if (answer.status == kInfoLengthMismatch) {
            if (++mismatches >= 4) {
                list_failure = "the process list kept growing";
                break;
            }
            std::size_t size = buffer_.size() * 8;
            // At least doubles, with room to spare, rounded up to whole 8-byte words. From 524,288
            // bytes with 600,000 needed: 1,048,576 + 65,536 = 1,114,112.
            std::size_t want = std::max<std::size_t>(answer.needed, size * 2) + 65'536;
            want = (want + 7) / 8 * 8;
            if (want > kMostListBytes) {
                list_failure = fmt::format("the process list needs {} bytes", want);
                break;
            }
            HLOG_DEBUG(kSecureDesktopTarget, "secure desktop watch: the process list's buffer grows", {"from", size},
                       {"to", want});
            buffer_.assign(want / 8, 0);
            continue;
        }
        if (answer.status < 0) {
            list_failure = fmt::format("NTSTATUS {:#010x}", static_cast<std::uint32_t>(answer.status));
            break;
        }
        auto walk = walk_process_list(reinterpret_cast<const std::uint8_t*>(buffer_.data()),
                                      std::min<std::size_t>(answer.returned, buffer_.size() * 8), session_);
        r.consent = walk.consent;
        list_failure = walk.failure;
        break;
    }
    if (list_failure) {
        r.consent = 2;
        r.failures.push_back({"NtQuerySystemInformation", *list_failure});
    }
    // The lock state, whether or not the list could be read.
    auto info = system_.session_info(session_);
    std::optional<std::string> info_failure;
    if (!info) {
        info_failure = info.error().display();
    } else if (!info->has_buffer) {
        info_failure = "no buffer";
    } else if (info->bytes < 232) {
        info_failure = fmt::format("{} bytes, too short", info->bytes);
    } else if (info->level != 1) {
        info_failure = fmt::format("level {}", info->level);
    } else {
        // Flags 0 mean locked and 1 unlocked, the reverse of `locked`, where 1 is yes. Other
        // values stay unknown without counting as a failure.
        r.locked = info->flags == 0 ? 1 : info->flags == 1 ? 0 : 2;
    }
    if (info_failure) {
        r.locked = 2;
        r.failures.push_back({"WTSQuerySessionInformationW", *info_failure});
    }
    return r;
}

std::pair<SecureDesktopKind, std::string> classify_session(const SessionReading& r) {
    // Consent comes first: a session both locked and running consent.exe is told as Uac.
    if (r.consent == 1) return {SecureDesktopKind::Uac, fmt::format("consent.exe in session {}", r.session_id)};
    if (r.locked == 0) {
        return {SecureDesktopKind::Other, fmt::format("session {} not locked, no consent.exe in it", r.session_id)};
    }
    if (r.locked == 1) return {SecureDesktopKind::Lock, fmt::format("session {} locked", r.session_id)};
    return {SecureDesktopKind::Other,
            fmt::format("session {}'s lock state not known, no consent.exe seen", r.session_id)};
}

}  // namespace halvern::core::secure_desktop
