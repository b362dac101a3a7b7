#pragma once
// The in-memory form of a session description: the one record every SDP
// passes through. The grammar fills it from an offer, the checks and the
// media model read it, the writer turns an answer built in it into text.
// Plain values throughout; any `a=` line the stack does not understand is
// kept as text (`Other`). The attribute lines of each section are kept in an
// `AttributeList`, whose records' texts are `Text`s (see there: a text read
// from an offer costs no copy of its own).

#include <cstdint>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "media/common/ids.hpp"
#include "media/ice/candidate.hpp"
#include "media/packet/codec.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/attribute_list.hpp"
#include "media/sdp/format_param.hpp"
#include "media/sdp/text.hpp"

namespace pelago::sdp {

using KeyValue = std::pair<std::string, std::string>;

struct Bandwidth {
    std::string typ;    // text before the colon, e.g. AS
    std::string value;  // text after it
    friend bool operator==(const Bandwidth&, const Bandwidth&) = default;
};

enum class Setup : std::uint8_t { ActPass, Active, Passive };
// "actpass", "active", "passive".
[[nodiscard]] std::string_view setup_text(Setup s);

struct Fingerprint {
    Text hash_func;  // as written, e.g. sha-256
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// A candidate is the ICE agent's record of a remote candidate, carried
// unchanged from the a=candidate line to the agent.
using Candidate = ice::Candidate;

// A value kept on the heap, copied with its holder: for the few attribute
// payloads far larger than the rest (a candidate, a rid line), so that every
// attribute of a line does not take their room. Reads as the value itself
// (`attr_if`, `*`, `->`, and a conversion for visitors naming the value).
template <class T>
class Boxed {
public:
    Boxed() : value_(std::make_unique<T>()) {}
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
    Boxed(const Boxed& o) : value_(std::make_unique<T>(*o)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) value_ = std::make_unique<T>(*o);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    [[nodiscard]] T& operator*() { return *value_; }
    [[nodiscard]] const T& operator*() const { return *value_; }
    [[nodiscard]] T* operator->() { return value_.get(); }
    [[nodiscard]] const T* operator->() const { return value_.get(); }
    operator const T&() const { return *value_; }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

private:
    std::unique_ptr<T> value_;  // never null but after a move
};

// ---- attribute payloads shared by both levels

struct IceUfrag {
    Text value;
    friend bool operator==(const IceUfrag&, const IceUfrag&) = default;
};
struct IcePwd {
    Text value;
    friend bool operator==(const IcePwd&, const IcePwd&) = default;
};
struct IceOptions {
    Text value;  // not split into options
    friend bool operator==(const IceOptions&, const IceOptions&) = default;
};
struct EndOfCandidates {
    friend bool operator==(const EndOfCandidates&, const EndOfCandidates&) = default;
};
// Any other `a=` line: the text after "a=".
struct Other {
    Text text;
    friend bool operator==(const Other&, const Other&) = default;
};

// ---- session level

struct Group {
    Text typ;  // the semantics, e.g. BUNDLE
    std::vector<Mid> mids;
    friend bool operator==(const Group&, const Group&) = default;
};
struct MsidSemantic {
    Text semantic;
    std::vector<Text> stream_ids;
    friend bool operator==(const MsidSemantic&, const MsidSemantic&) = default;
};
struct ExtmapAllowMixed {
    friend bool operator==(const ExtmapAllowMixed&, const ExtmapAllowMixed&) = default;
};
struct IceLite {
    friend bool operator==(const IceLite&, const IceLite&) = default;
};

// Variant order is the tag order shared with the writer.
using SessionAttribute = std::variant<Group, MsidSemantic, ExtmapAllowMixed, IceLite, IceUfrag, IcePwd, IceOptions,
                                      Fingerprint, Setup, Boxed<Candidate>, EndOfCandidates, Other>;

// ---- media level

struct Rtcp {
    Text value;
    friend bool operator==(const Rtcp&, const Rtcp&) = default;
};
struct SctpPort {
    std::uint16_t value = 0;
    friend bool operator==(const SctpPort&, const SctpPort&) = default;
};
struct MaxMessageSize {
    std::uint64_t value = 0;
    friend bool operator==(const MaxMessageSize&, const MaxMessageSize&) = default;
};
struct SctpInit {
    Text value;
    friend bool operator==(const SctpInit&, const SctpInit&) = default;
};
struct ExtMap {
    std::uint8_t id = 0;
    Extension ext{ExtensionKind::AbsoluteSendTime};  // no direction is kept
    friend bool operator==(const ExtMap&, const ExtMap&) = default;
};
struct RecvOnly {
    friend bool operator==(const RecvOnly&, const RecvOnly&) = default;
};
struct SendRecv {
    friend bool operator==(const SendRecv&, const SendRecv&) = default;
};
struct SendOnly {
    friend bool operator==(const SendOnly&, const SendOnly&) = default;
};
struct Inactive {
    friend bool operator==(const Inactive&, const Inactive&) = default;
};
struct Msid {
    Text stream_id;
    Text track_id;
    friend bool operator==(const Msid&, const Msid&) = default;
};
struct RtcpMux {
    friend bool operator==(const RtcpMux&, const RtcpMux&) = default;
};
struct RtcpMuxOnly {
    friend bool operator==(const RtcpMuxOnly&, const RtcpMuxOnly&) = default;
};
struct RtcpRsize {
    friend bool operator==(const RtcpRsize&, const RtcpRsize&) = default;
};
struct RtpMap {
    Pt pt = 0;
    Codec codec = Codec::Unknown;
    std::uint32_t clock_rate = 0;  // as written
    std::optional<std::uint8_t> channels;
    friend bool operator==(const RtpMap&, const RtpMap&) = default;
};
struct RtcpFb {
    Pt pt = 0;
    Text value;  // e.g. "nack pli", as written
    friend bool operator==(const RtcpFb&, const RtcpFb&) = default;
};
struct Fmtp {
    Pt pt = 0;
    FormatParamList params;
    friend bool operator==(const Fmtp&, const Fmtp&) = default;
};
struct RidLine {
    Text id;
    Text direction;  // "send" or "recv"
    std::vector<Pt> pt;
    std::vector<KeyValue> restrictions;
    bool active = true;  // false for a paused simulcast layer
    friend bool operator==(const RidLine&, const RidLine&) = default;
};

struct RestrictionId {
    std::string rid;
    bool active = true;
    friend bool operator==(const RestrictionId&, const RestrictionId&) = default;
};
struct SimulcastLayer {
    RestrictionId restriction_id;
    std::optional<std::vector<KeyValue>> attributes;
    friend bool operator==(const SimulcastLayer&, const SimulcastLayer&) = default;
};
struct SimulcastGroups {
    std::vector<SimulcastLayer> layers;
    friend bool operator==(const SimulcastGroups&, const SimulcastGroups&) = default;
};
struct Simulcast {
    SimulcastGroups send;
    SimulcastGroups recv;
    bool is_munged = false;  // never set on a simulcast read from SDP
    friend bool operator==(const Simulcast&, const Simulcast&) = default;
};

struct SsrcGroup {
    Text semantics;  // e.g. FID
    std::vector<Ssrc> ssrcs;
    friend bool operator==(const SsrcGroup&, const SsrcGroup&) = default;
};
struct SsrcLine {
    Ssrc ssrc = 0;
    Text attr;   // text before the colon, e.g. cname
    Text value;  // text after it
    friend bool operator==(const SsrcLine&, const SsrcLine&) = default;
};

// The records the fast reader fills with nothing but borrowed texts (its
// fmtp lines are only those whose text and parameters fit the record).
template <class T>
    requires(std::is_same_v<T, IceUfrag> || std::is_same_v<T, IcePwd> || std::is_same_v<T, IceOptions> ||
             std::is_same_v<T, Other> || std::is_same_v<T, Rtcp> || std::is_same_v<T, SctpInit> ||
             std::is_same_v<T, Msid> || std::is_same_v<T, RtcpFb> || std::is_same_v<T, SsrcLine> ||
             std::is_same_v<T, Fmtp>)
inline constexpr bool kBorrowsOnly<T> = true;

// Variant order is the tag order shared with the writer.
using MediaAttribute =
    std::variant<Rtcp, IceUfrag, IcePwd, IceOptions, Fingerprint, Setup, Mid, SctpPort, MaxMessageSize, SctpInit,
                 ExtMap, RecvOnly, SendRecv, SendOnly, Inactive, Msid, RtcpMux, RtcpMuxOnly, RtcpRsize, Boxed<Candidate>,
                 EndOfCandidates, RtpMap, RtcpFb, Fmtp, Boxed<RidLine>, Simulcast, SsrcGroup, SsrcLine, Other>;

// Whether attribute payload `T` is kept boxed in the attribute variant `V`.
template <class V, class T>
inline constexpr bool kBoxedIn = false;
template <class T, class... Ts>
inline constexpr bool kBoxedIn<std::variant<Ts...>, T> = (std::is_same_v<Ts, Boxed<T>> || ...);

// The attribute's payload of type `T`, or null: `std::get_if`, reading
// through a boxed payload as through any other.
template <class T, class V>
[[nodiscard]] const T* attr_if(const V& attr) {
    if constexpr (kBoxedIn<V, T>) {
        const auto* b = std::get_if<Boxed<T>>(&attr);
        return b ? &**b : nullptr;
    } else {
        return std::get_if<T>(&attr);
    }
}
template <class T, class V>
    requires(!std::is_const_v<V>)
[[nodiscard]] T* attr_if(V& attr) {
    return const_cast<T*>(attr_if<T>(std::as_const(attr)));
}

// Makes the attribute a fresh `T` and gives it to fill.
template <class T, class V>
T& emplace_attr(V& attr) {
    if constexpr (kBoxedIn<V, T>) {
        return *attr.template emplace<Boxed<T>>();
    } else {
        return attr.template emplace<T>();
    }
}

// ---- lines and the description

class MediaType {
public:
    enum class Kind : std::uint8_t { Audio, Video, Application, Other };

    MediaType() = default;
    explicit MediaType(Kind kind) : kind_(kind) {}
    // `Other` with the media word as written.
    [[nodiscard]] static MediaType other(std::string word) {
        MediaType t(Kind::Other);
        t.word_ = std::move(word);
        return t;
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // "audio", "video", "application", or the word itself.
    [[nodiscard]] std::string_view text() const;

    friend bool operator==(const MediaType&, const MediaType&) = default;

private:
    Kind kind_ = Kind::Audio;
    std::string word_;
};

enum class MediaProto : std::uint8_t { Srtp, Sctp };
// "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP".
[[nodiscard]] std::string_view proto_text(MediaProto p);

struct MediaLine {
    MediaType typ;
    bool disabled = false;  // the m-line's port was exactly "0"
    MediaProto proto = MediaProto::Srtp;
    std::vector<Pt> pts;
    std::optional<Bandwidth> bandwidth;
    AttributeList<MediaAttribute> attrs;

    // The first `a=mid`. Every line that passed `check_media_lines` has one;
    // reading it from a line without one stops the program ("missing a=mid").
    [[nodiscard]] Mid mid() const;

    friend bool operator==(const MediaLine&, const MediaLine&) = default;
};

struct SessionSection {
    std::uint64_t id = 0;
    std::optional<Bandwidth> bandwidth;
    AttributeList<SessionAttribute> attrs;
    friend bool operator==(const SessionSection&, const SessionSection&) = default;
};

struct SessionDescription {
    SessionSection session;
    std::vector<MediaLine> media_lines;  // index = m-line index
    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The two roles of one record.
struct SdpOffer {
    SessionDescription description;
    friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};
struct SdpAnswer {
    SessionDescription description;
    friend bool operator==(const SdpAnswer&, const SdpAnswer&) = default;
};

// Facts about one remote SSRC gathered from a media line's a=ssrc and
// a=ssrc-group lines.
struct SsrcInfo {
    Ssrc ssrc = 0;
    std::optional<Ssrc> repairs;
    std::optional<std::string> cname;
    std::optional<std::string> stream_id;
    std::optional<std::string> track_id;
    friend bool operator==(const SsrcInfo&, const SsrcInfo&) = default;
};

// One layer of the media model's simulcast: a rid with optional attributes.
struct RidLayer {
    Rid rid;
    std::optional<std::vector<KeyValue>> attributes;
};

// The SDP form of the media model's layers: each rid as text, active, with a
// copy of its attributes.
[[nodiscard]] SimulcastGroups simulcast_layers_to_sdp(const std::vector<RidLayer>& layers);

}  // namespace pelago::sdp
