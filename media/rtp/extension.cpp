/*
 * Converts RTP header extensions between wire bytes and `ExtensionValues`. An `ExtensionMap` ties
 * ids to extensions; `parse_rtp_extensions()` splits a block into elements, looks up each id and
 * passes the payload to `read_value()`, while `write_rtp_extensions()` visits the used slots and
 * lets `value_bytes()` encode what is set. Known kinds take their URI and media flags from one
 * table, and unknown URIs go through a serializer. A change to the slots must be followed by
 * `index()`, because the writer and `has_kind()` work from its summary.
 */
#include "media/rtp/extension.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/int128.hpp"
#include "base/log/log.hpp"
#include "media/common/bytes.hpp"
#include "media/rtp/assert.hpp"
#include "base/utf8.hpp"

namespace pelago {

namespace {

constexpr const char* kExtensionTarget = "pelago::rtp_::ext";

// One table row: the URI and whether the kind applies to audio and to video. Rows are found by
// casting the kind to an index, so a new kind needs its row at the matching position.
struct KindInfo {
    std::string_view uri;
    bool audio;
    bool video;
};

// In the order of `ExtensionKind`.
constexpr KindInfo kKinds[] = {
    {"http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", true, true},
    {"http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time", true, true},
    {"urn:ietf:params:rtp-hdrext:ssrc-audio-level", true, false},
    {"urn:ietf:params:rtp-hdrext:toffset", true, true},
    {"urn:3gpp:video-orientation", false, true},
    {"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", true, true},
    {"http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", true, true},
    {"http://www.webrtc.org/experiments/rtp-hdrext/video-content-type", false, true},
    {"http://www.webrtc.org/experiments/rtp-hdrext/video-timing", false, true},
    {"urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", true, true},
    {"urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", true, true},
    {"urn:ietf:params:rtp-hdrext:sdes:mid", true, true},
    {"http://tools.ietf.org/html/draft-ietf-avtext-framemarking-07", false, true},
    {"http://www.webrtc.org/experiments/rtp-hdrext/color-space", false, true},
};
constexpr std::size_t kKnownKinds = sizeof(kKinds) / sizeof(kKinds[0]);

// Views the bytes as characters without copying, so the result is valid only as long as the bytes
// are.
std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Decodes one element's payload into the field for its kind. A payload that is too short or not
// valid UTF-8 returns before the field is touched, so an earlier value stays. For the fixed-size
// kinds, surplus bytes are ignored.
void read_value(const Extension& ext, std::span<const std::uint8_t> b, ExtensionValues& v) {
    switch (ext.kind()) {
    case ExtensionKind::AbsoluteSendTime: {
        if (b.size() < 3) return;
        std::uint64_t raw = be::u24_at(b, 0);
        // The remainder drops the whole seconds, which are added separately below. A raw value of
        // 393216 is 1.5 x 2^18: the product shifted down gives 1500000, of which 500000 us remain,
        // plus 1 s from `raw >> 18`.
        auto micros = ((raw * 1'000'000ULL) >> 18) % 1'000'000ULL;
        // The wire value wraps every 64 seconds, so the result is an offset from
        // `already_happened()` and not a real point in time. `to_string()` subtracts the same
        // origin.
        v.abs_send_time = already_happened() + std::chrono::seconds(raw >> 18) +
                          std::chrono::microseconds(micros);
        return;
    }
    case ExtensionKind::AbsoluteCaptureTime: {
        if (b.size() < 8) return;
        AbsCaptureTime t{ntp_to_system_time(be::u64_at(b, 0)), std::nullopt};
        // The clock offset is optional: a payload of 8 to 15 bytes gives the capture time alone.
        if (b.size() >= 16) t.clock_offset = static_cast<std::int64_t>(be::u64_at(b, 8));
        v.abs_capture_time = t;
        return;
    }
    case ExtensionKind::AudioLevel:
        if (b.empty()) return;
        // The low seven bits are the level, stored negated, and the top bit is the voice flag:
        // 0x9E gives level -30 with voice activity true.
        v.audio_level = static_cast<std::int8_t>(-static_cast<int>(b[0] & 0x7F));
        v.voice_activity = (b[0] & 0x80) != 0;
        return;
    case ExtensionKind::TransmissionTimeOffset:
        if (b.size() < 4) return;
        v.tx_time_offs = be::u32_at(b, 0);
        return;
    case ExtensionKind::VideoOrientation:
        if (b.empty()) return;
        v.video_orientation = b[0] & 0x03;
        return;
    case ExtensionKind::TransportSequenceNumber:
        if (b.size() < 2) return;
        v.transport_cc = be::u16_at(b, 0);
        return;
    case ExtensionKind::PlayoutDelay: {
        if (b.size() < 3) return;
        // Two 12-bit delays share three bytes, the middle one split between them, in units of 10
        // ms. Bytes 0x01 0x40 0x64 give min 20 and max 100, that is 200 ms and 1 s.
        std::uint32_t min = (std::uint32_t{b[0]} << 4) | (b[1] >> 4);
        std::uint32_t max = ((std::uint32_t{b[1]} & 0x0F) << 8) | b[2];
        v.play_delay_min = MediaTime(min, 100);
        v.play_delay_max = MediaTime(max, 100);
        return;
    }
    case ExtensionKind::VideoContentType:
        if (b.empty()) return;
        v.video_content_type = b[0];
        return;
    case ExtensionKind::VideoTimingExt:
        // Nine bytes cover the flags and four 16-bit times; whatever follows them is not read.
        if (b.size() < 9) return;
        v.video_timing = VideoTiming{b[0], be::u16_at(b, 1), be::u16_at(b, 3), be::u16_at(b, 5), be::u16_at(b, 7)};
        return;
    case ExtensionKind::RtpStreamId:
    case ExtensionKind::RepairedRtpStreamId:
        // The bytes are checked before they become an id, and the kind then picks which of the two
        // stream id fields is set.
        if (!halvern::base::is_valid_utf8(as_text(b))) return;
        (ext.kind() == ExtensionKind::RtpStreamId ? v.rid : v.rid_repair) = Rid::from_str(as_text(b));
        return;
    case ExtensionKind::RtpMid:
        if (!halvern::base::is_valid_utf8(as_text(b))) return;
        v.mid = Mid::from_str(as_text(b));
        return;
    case ExtensionKind::FrameMarking:
        if (b.size() < 4) return;
        v.frame_mark = be::u32_at(b, 0);
        return;
    case ExtensionKind::ColorSpace:
        // The kind has a URI and can hold an id, but its payload is not decoded; `value_bytes()`
        // writes nothing for it either.
        return;
    case ExtensionKind::UnknownUri:
        // The serializer's bool result is not used, so a value it rejects does not stop the rest
        // of the block from being parsed.
        ext.serializer()->parse_value(b, v);
        return;
    }
}

}  // namespace

std::size_t SdpUnknownUri::write_to(std::span<std::uint8_t>, const ExtensionValues&) const {
    halvern::base::fatal("pelago", "internal error: entered unreachable code: Incorrect ExtensionSerializer::write_to");
}
bool SdpUnknownUri::parse_value(std::span<const std::uint8_t>, ExtensionValues&) const {
    halvern::base::fatal("pelago", "internal error: entered unreachable code: Incorrect ExtensionSerializer::parse_value");
}
bool SdpUnknownUri::is_video() const {
    halvern::base::fatal("pelago", "internal error: entered unreachable code: Incorrect ExtensionSerializer::is_video");
}
bool SdpUnknownUri::is_audio() const {
    halvern::base::fatal("pelago", "internal error: entered unreachable code: Incorrect ExtensionSerializer::is_audio");
}

// An unknown kind is refused because this constructor sets neither a URI nor a serializer, and the
// other methods need both for that kind.
Extension::Extension(ExtensionKind kind) : kind_(kind) {
    PELAGO_ASSERT(kind != ExtensionKind::UnknownUri, "an unknown extension needs its URI");
}

// Shares ownership of the serializer, so one object can serve several extensions and lives as long
// as the last of them.
Extension::Extension(std::string uri, std::shared_ptr<const ExtensionSerializer> serializer)
    : kind_(ExtensionKind::UnknownUri), uri_(std::move(uri)), serializer_(std::move(serializer)) {}

std::string_view Extension::uri() const {
    return kind_ == ExtensionKind::UnknownUri ? std::string_view(uri_) : extension_uri(kind_);
}

// An unknown kind asks its serializer. Any other kind indexes the table with no bounds check, so
// it must have a row there.
bool Extension::is_audio() const {
    return kind_ == ExtensionKind::UnknownUri ? serializer_->is_audio() : kKinds[static_cast<std::size_t>(kind_)].audio;
}
bool Extension::is_video() const {
    return kind_ == ExtensionKind::UnknownUri ? serializer_->is_video() : kKinds[static_cast<std::size_t>(kind_)].video;
}

// Unknown extensions are equal when their URIs match, whatever their serializers. This lets
// `id_of()` match a remote entry that carries the placeholder to a local one with a working
// serializer.
bool operator==(const Extension& a, const Extension& b) {
    if (a.kind_ != b.kind_) return false;
    return a.kind_ != ExtensionKind::UnknownUri || a.uri_ == b.uri_;
}

// A kind past the end of the table gives an empty view instead of an out-of-bounds read.
std::string_view extension_uri(ExtensionKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kKnownKinds ? kKinds[i].uri : std::string_view{};
}

// The match is exact, character for character; a URI that differs in case or in a version suffix
// becomes an unknown extension.
Extension extension_from_uri(std::string_view uri) {
    for (std::size_t i = 0; i < kKnownKinds; ++i) {
        if (kKinds[i].uri == uri) return Extension(static_cast<ExtensionKind>(i));
    }
    // Created on the first unknown URI and shared by all later ones.
    static const auto placeholder = std::make_shared<const SdpUnknownUri>();
    return Extension(std::string(uri), placeholder);
}

// These ids are the local starting point; `remap()` may move them to the ids the remote uses.
ExtensionMap ExtensionMap::standard() {
    ExtensionMap m;
    m.set(1, Extension(ExtensionKind::AudioLevel));
    m.set(2, Extension(ExtensionKind::AbsoluteSendTime));
    m.set(3, Extension(ExtensionKind::TransportSequenceNumber));
    m.set(4, Extension(ExtensionKind::RtpMid));
    m.set(10, Extension(ExtensionKind::RtpStreamId));
    m.set(11, Extension(ExtensionKind::RepairedRtpStreamId));
    m.set(13, Extension(ExtensionKind::VideoOrientation));
    return m;
}

// Replaces whatever the slot held and clears its lock. An id out of range is logged and otherwise
// ignored, so the map stays as it was.
void ExtensionMap::set(std::uint8_t id, Extension ext) {
    if (id < 1 || id > kMaxId) {
        HLOG_DEBUG(kExtensionTarget, halvern::log::format("Set RTP extension out of range 1-{}: {}", kMaxId, id));
        return;
    }
    slots_[id - 1] = Slot{std::move(ext), false};
    index();
}

// Rebuilds the summary from the slots, starting from zero so that bits of moved or replaced
// entries do not linger. Unknown kinds set a flag rather than a kind bit, since they are told
// apart by URI.
void ExtensionMap::index() {
    static_assert(static_cast<unsigned>(ExtensionKind::UnknownUri) < 32, "a kind's bit fits the summary");
    used_ids_ = 0;
    kinds_ = 0;
    any_unknown_ = false;
    for (std::size_t i = 0; i < kMaxId; ++i) {
        if (!slots_[i].ext) continue;
        // Bit i stands for id i + 1: a map with ids 1 and 3 has the value 0b101.
        used_ids_ = static_cast<std::uint16_t>(used_ids_ | (1U << i));
        const ExtensionKind kind = slots_[i].ext->kind();
        if (kind == ExtensionKind::UnknownUri) {
            any_unknown_ = true;
        } else {
            kinds_ |= std::uint32_t{1} << static_cast<unsigned>(kind);
        }
    }
}

// The pointer leads into the map's own slot, so a later `set()` or `remap()` can change what it
// points to. It is null for an empty slot or an id out of range.
const Extension* ExtensionMap::lookup(std::uint8_t id) const {
    if (id < 1 || id > kMaxId) {
        HLOG_DEBUG(kExtensionTarget, halvern::log::format("Lookup RTP extension out of range 1-{}: {}", kMaxId, id));
        return nullptr;
    }
    const auto& slot = slots_[id - 1];
    return slot.ext ? &*slot.ext : nullptr;
}

bool ExtensionMap::is_locked(std::uint8_t id) const {
    return id >= 1 && id <= kMaxId && slots_[id - 1].ext && slots_[id - 1].locked;
}

// If equal extensions sit in several slots, the lowest id is returned.
std::optional<std::uint8_t> ExtensionMap::id_of(const Extension& ext) const {
    for (std::size_t i = 0; i < kMaxId; ++i) {
        if (slots_[i].ext && *slots_[i].ext == ext) return static_cast<std::uint8_t>(i + 1);
    }
    return std::nullopt;
}

// Tests one bit of the summary instead of scanning the slots. The shift binds tighter than the
// `&`, so the kind's bit is moved to the bottom first.
bool ExtensionMap::has_kind(ExtensionKind kind) const {
    PELAGO_ASSERT(kind != ExtensionKind::UnknownUri, "an unknown extension is found by its URI");
    return (kinds_ >> static_cast<unsigned>(kind) & 1U) != 0;
}

// For each remote pair with an id of 1 to 16, in the remote's order: the slot
// holding an equal extension is locked where it stands when the ids agree;
// a slot locked by an earlier negotiation stays put (with a warning);
// otherwise it is locked and swapped into the remote's place, whatever was
// there moving to its old place. So a later offer cannot move a confirmed id,
// and an extension the remote does not list keeps its local id.
void ExtensionMap::remap(std::span<const std::pair<std::uint8_t, Extension>> remote) {
    for (const auto& [id, ext] : remote) {
        if (id < 1 || id > kMaxId) continue;
        // Looked up afresh for each pair, because a swap for an earlier pair may have moved this
        // extension. One that is not held locally is skipped, so the remote's entries are compared
        // but never stored.
        auto have = id_of(ext);
        if (!have) continue;
        std::size_t from = *have - 1;
        std::size_t to = id - 1;
        if (from == to) {
            slots_[from].locked = true;
        } else if (slots_[from].locked) {
            HLOG_WARN(kExtensionTarget, halvern::log::format("Extmap locked by previous negotiation. Ignore change: {} -> {}", from, to));
        } else {
            slots_[from].locked = true;
            // Swapping keeps the displaced entry. With mid at 4 and the stream id at 10, a remote
            // that lists mid at 10 leaves mid locked at 10 and the stream id at 4.
            std::swap(slots_[from], slots_[to]);
        }
    }
    // Once after the loop is enough, since `id_of()` reads the slots and not the summary.
    index();
}

bool ExtensionMap::needs_two_byte_form(const ExtensionValues& values) const {
    // The one-byte form has four bits for the id and its parser stops at id 15, so ids 15 and 16
    // force the two-byte form even when no value is set for them.
    if (slots_[14].ext || slots_[15].ext) return true;
    // The built-in kinds do not ask for the longer form here, so the scan is needed only when some
    // slot holds an unknown URI.
    if (!any_unknown_) return false;
    for (const auto& slot : slots_) {
        if (slot.ext && slot.ext->kind() == ExtensionKind::UnknownUri &&
            slot.ext->serializer()->needs_two_byte_form(values))
            return true;
    }
    return false;
}

// Walks the elements one after another. A truncated element ends the walk without an error, and
// the values read before it stay in `values`.
void parse_rtp_extensions(const ExtensionMap& map, std::span<const std::uint8_t> bytes, ExtensionForm form,
                          ExtensionValues& values) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t first = bytes[i];
        // A zero byte where an element would start is padding, in both forms.
        if (first == 0) {
            ++i;
            continue;
        }
        std::uint8_t id = 0;
        std::size_t len = 0;
        if (form == ExtensionForm::OneByte) {
            // In the one-byte form id 15 ends the block, so any bytes after it are left unread.
            if (first >= 0xF0) return;
            id = first >> 4;
            // The low four bits hold the length minus one: 0x32 is id 3 with three bytes of value.
            len = (first & 0x0F) + 1u;
            i += 1;
        } else {
            if (bytes.size() - i < 2) {
                HLOG_TRACE(kExtensionTarget, halvern::log::format("Not enough ext header len: {} < 2", bytes.size() - i));
                return;
            }
            id = first;
            // Here the length is stored as it is and may be 0, in which case `read_value()` gets
            // an empty span.
            len = bytes[i + 1];
            i += 2;
        }
        std::size_t left = bytes.size() - i;
        // Must come before the `subspan` below, which requires the range to lie inside the block.
        if (len > left) {
            HLOG_TRACE(kExtensionTarget, halvern::log::format("Not enough type ext len: {} < {}", left, len));
            return;
        }
        // An id with no entry is skipped, but its length is still stepped over so that the next
        // element is found.
        if (const Extension* ext = map.lookup(id)) read_value(*ext, bytes.subspan(i, len), values);
        i += len;
    }
}

namespace {

// The bytes of the value written, 0 for none (no value is empty). A plain
// count: an optional handed back through memory stalled every call on its
// flag, written as a byte and read back with the count as one word.
std::size_t value_bytes(const Extension& ext, std::span<std::uint8_t> out, const ExtensionValues& v,
                        const BeginningOfTime& time_base) {
    // Each built-in kind checks this before it writes, because the store helpers get a bare
    // pointer and no size.
    auto fits = [&](std::size_t n) { return out.size() >= n; };
    switch (ext.kind()) {
    case ExtensionKind::AbsoluteSendTime: {
        if (!v.abs_send_time || !fits(3)) return 0;
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          to_system_time(time_base, *v.abs_send_time).time_since_epoch())
                          .count();
        // Seconds in 6.18 fixed point, of which the low 24 bits go out.
        // Microseconds since 1970 times 2^18 pass 64 bits, so the whole
        // seconds and the microseconds within the second are shifted apart:
        // the same quotient as (micros << 18) / 10^6 in 128 bits.
        const auto us = static_cast<std::uint64_t>(micros);
        // For 1500000 us this is 262144 + 131072 = 393216, the value `read_value()` turns back
        // into 1.5 s.
        const std::uint64_t fixed = ((us / 1'000'000U) << 18) + ((us % 1'000'000U) << 18) / 1'000'000U;
        be::store_u24(out.data(), static_cast<std::uint32_t>(fixed & 0xFFFFFF));
        return 3;
    }
    case ExtensionKind::AbsoluteCaptureTime: {
        if (!v.abs_capture_time) return 0;
        // The same two sizes that `read_value()` tells apart: 8 bytes for the time alone, 16 with
        // the offset.
        std::size_t n = v.abs_capture_time->clock_offset ? 16 : 8;
        if (!fits(n)) return 0;
        be::store_u64(out.data(), system_time_to_ntp(v.abs_capture_time->capture_time));
        if (v.abs_capture_time->clock_offset)
            be::store_u64(out.data() + 8, static_cast<std::uint64_t>(*v.abs_capture_time->clock_offset));
        return n;
    }
    case ExtensionKind::AudioLevel: {
        // Level and voice flag share one byte, so nothing is written unless both are set.
        if (!v.audio_level || !v.voice_activity || !fits(1)) return 0;
        // The sign is dropped, as the wire carries a magnitude: -30 with voice activity goes out
        // as 0x9E.
        int magnitude = v.audio_level.value() < 0 ? -int{*v.audio_level} : int{*v.audio_level};
        out[0] = static_cast<std::uint8_t>((*v.voice_activity ? 0x80 : 0) | (magnitude & 0x7F));
        return 1;
    }
    case ExtensionKind::TransmissionTimeOffset:
        if (!v.tx_time_offs || !fits(4)) return 0;
        be::store_u32(out.data(), *v.tx_time_offs);
        return 4;
    case ExtensionKind::VideoOrientation:
        if (!v.video_orientation || !fits(1)) return 0;
        out[0] = *v.video_orientation;
        return 1;
    case ExtensionKind::TransportSequenceNumber:
        if (!v.transport_cc || !fits(2)) return 0;
        be::store_u16(out.data(), *v.transport_cc);
        return 2;
    case ExtensionKind::PlayoutDelay: {
        if (!v.play_delay_min || !v.play_delay_max || !fits(3)) return 0;
        // Delays may come with another frequency, so they are brought to 100 ticks per second
        // before packing. Delays of 200 ms and 1 s become 20 and 100 and go out as 0x01 0x40 0x64.
        auto min = static_cast<std::uint32_t>(v.play_delay_min->rebase(100).ticks());
        auto max = static_cast<std::uint32_t>(v.play_delay_max->rebase(100).ticks());
        out[0] = static_cast<std::uint8_t>(min >> 4);
        out[1] = static_cast<std::uint8_t>(((min & 0x0F) << 4) | ((max >> 8) & 0x0F));
        out[2] = static_cast<std::uint8_t>(max & 0xFF);
        return 3;
    }
    case ExtensionKind::VideoContentType:
        if (!v.video_content_type || !fits(1)) return 0;
        out[0] = *v.video_content_type;
        return 1;
    case ExtensionKind::VideoTimingExt: {
        if (!v.video_timing || !fits(13)) return 0;
        const auto& t = *v.video_timing;
        out[0] = t.flags;
        be::store_u16(out.data() + 1, t.encode_start);
        be::store_u16(out.data() + 3, t.encode_finish);
        be::store_u16(out.data() + 5, t.packetize_complete);
        be::store_u16(out.data() + 7, t.last_left_pacer);
        // The last four of the 13 bytes are sent as zeros; `read_value()` does not look at them.
        be::store_u32(out.data() + 9, 0);
        return 13;
    }
    case ExtensionKind::RtpStreamId:
    case ExtensionKind::RepairedRtpStreamId: {
        const auto& rid = ext.kind() == ExtensionKind::RtpStreamId ? v.rid : v.rid_repair;
        if (!rid) return 0;
        auto text = rid->text();
        // An empty id cannot be carried in the one-byte form; it is skipped.
        if (text.empty() || !fits(text.size())) return 0;
        std::copy(text.begin(), text.end(), out.begin());
        return text.size();
    }
    case ExtensionKind::RtpMid: {
        if (!v.mid) return 0;
        auto text = v.mid->text();
        if (text.empty() || !fits(text.size())) return 0;
        std::copy(text.begin(), text.end(), out.begin());
        return text.size();
    }
    case ExtensionKind::FrameMarking:
        if (!v.frame_mark || !fits(4)) return 0;
        be::store_u32(out.data(), *v.frame_mark);
        return 4;
    case ExtensionKind::ColorSpace:
        return 0;
    case ExtensionKind::UnknownUri: {
        // The serializer gets the whole room, and its count is taken as the value's length. It
        // must return 0 for no value and no more than the span it was given.
        return ext.serializer()->write_to(out, v);
    }
    }
    return 0;
}

}  // namespace

// An unset value and one that does not fit both come back as `nullopt`, so a caller cannot tell
// them apart.
std::optional<std::size_t> write_extension_value(const Extension& ext, std::span<std::uint8_t> out,
                                                 const ExtensionValues& v, const BeginningOfTime& time_base) {
    const std::size_t n = value_bytes(ext, out, v, time_base);
    if (n == 0) return std::nullopt;
    return n;
}

// Returns the size padded to a multiple of four, which is 0 when no value is set. `nullopt` means
// `out` is too small, and by then part of it may have been written.
std::optional<std::size_t> write_rtp_extensions(const ExtensionMap& map, ExtensionForm form,
                                                std::span<std::uint8_t> out, const ExtensionValues& values,
                                                const BeginningOfTime& time_base) {
    // The longest value each form can describe: four bits of length minus one reach 16, a full
    // length byte reaches 255.
    const std::size_t room = form == ExtensionForm::OneByte ? 16 : 255;
    const std::size_t header = form == ExtensionForm::OneByte ? 1 : 2;
    std::array<std::uint8_t, 255> scratch;
    std::size_t pos = 0;
    // Each round clears the lowest set bit, so elements go out in ascending id order. For 0b101
    // the loop visits slots 0 and 2.
    for (unsigned used = map.used_ids(); used != 0; used &= used - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(used));
        // A used bit is set only for a filled slot, which is why `slot.ext` is dereferenced below
        // without a check.
        const auto& slot = map.slots()[i];
        // A value is written in place when the form's whole room is left
        // after its header; near the end it goes through the scratch, so
        // that a value that does not fit fails the header rather than
        // being left out.
        const bool in_place = out.size() >= pos + header + room;
        const std::span<std::uint8_t> value =
            in_place ? out.subspan(pos + header, room) : std::span<std::uint8_t>(scratch).first(room);
        const std::size_t n = value_bytes(*slot.ext, value, values, time_base);
        if (n == 0) continue;
        // The header comes after the value because its length is known only now. This check covers
        // both, so the writes below stay inside `out`.
        if (out.size() < pos + header + n) return std::nullopt;
        if (form == ExtensionForm::OneByte) {
            PELAGO_ASSERT(n <= 16, "assertion failed: n <= 16");
            // Id and length minus one share the byte: id 3 with three bytes gives 0x32. Only ids
            // up to 14 can be read back from this form, so the caller should choose it by
            // `needs_two_byte_form()`.
            out[pos++] = static_cast<std::uint8_t>(((i + 1) << 4) | (n - 1));
        } else {
            out[pos++] = static_cast<std::uint8_t>(i + 1);
            out[pos++] = static_cast<std::uint8_t>(n);
        }
        // `pos` is already past the header here, which is the place where an in-place value was
        // written.
        if (!in_place) std::copy_n(scratch.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += n;
    }
    // Fills up to a whole 32-bit word with zeros, which the parser skips: 5 bytes get 3 more.
    // Padding that does not fit fails the call like a value would.
    while (pos % 4 != 0) {
        if (out.size() <= pos) return std::nullopt;
        out[pos++] = 0;
    }
    PELAGO_ASSERT(pos % 4 == 0, "RTP header must be multiple of 4");
    return pos;
}

namespace {
// The space goes in front of each name, so fields can be left out without leaving stray
// separators.
void field(std::string& s, std::string_view name, const std::string& value) {
    s += ' ';
    s += name;
    s += ": ";
    s += value;
}
}  // namespace

// Prints only the fields that are set, for example `ExtensionValues { mid: 0 audio_level: -30 }`.
std::string to_string(const ExtensionValues& v) {
    std::string s = "ExtensionValues {";
    if (v.mid) field(s, "mid", std::string(v.mid->text()));
    if (v.rid) field(s, "rid", std::string(v.rid->text()));
    if (v.rid_repair) field(s, "rid_repair", std::string(v.rid_repair->text()));
    // Shown as nanoseconds since `already_happened()`, so a value fresh from `read_value()` prints
    // as less than 64 seconds.
    if (v.abs_send_time)
        field(s, "abs_send_time",
              fmt::format("{}ns", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      *v.abs_send_time - already_happened())
                                      .count()));
    if (v.abs_capture_time) {
        auto ns = v.abs_capture_time->capture_time.time_since_epoch().count();
        field(s, "abs_capture_time",
              v.abs_capture_time->clock_offset
                  ? fmt::format("{}ns offset {}", ns, *v.abs_capture_time->clock_offset)
                  : fmt::format("{}ns", ns));
    }
    if (v.voice_activity) field(s, "voice_activity", *v.voice_activity ? "true" : "false");
    if (v.audio_level) field(s, "audio_level", std::to_string(*v.audio_level));
    if (v.tx_time_offs) field(s, "tx_time_offs", std::to_string(*v.tx_time_offs));
    if (v.video_orientation) field(s, "video_orientation", std::to_string(*v.video_orientation));
    if (v.transport_cc) field(s, "transport_cc", std::to_string(*v.transport_cc));
    // Printed as ticks over frequency without reducing: 200 ms read from the wire shows as 20/100.
    if (v.play_delay_min)
        field(s, "play_delay_min", fmt::format("{}/{}", v.play_delay_min->ticks(), v.play_delay_min->frequency()));
    if (v.play_delay_max)
        field(s, "play_delay_max", fmt::format("{}/{}", v.play_delay_max->ticks(), v.play_delay_max->frequency()));
    if (v.video_content_type) field(s, "video_content_type", std::to_string(*v.video_content_type));
    if (v.video_timing) {
        const auto& t = *v.video_timing;
        field(s, "video_timing",
              fmt::format("{} {} {} {} {}", t.flags, t.encode_start, t.encode_finish, t.packetize_complete,
                          t.last_left_pacer));
    }
    if (v.frame_mark) field(s, "frame_mark", std::to_string(*v.frame_mark));
    s += " }";
    return s;
}

}  // namespace pelago
