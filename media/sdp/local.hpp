#pragma once
// The answer: the session's local description, built from its state and a
// few inputs. A pure function; it changes nothing.

#include <optional>
#include <string>
#include <vector>

#include "media/sdp/session_state.hpp"

namespace pelago::sdp {

struct LocalDescriptionInputs {
    std::vector<Candidate> candidates;  // in order
    std::string ice_ufrag;
    std::string ice_pwd;
    std::optional<std::string> sctp_init;  // text of the data channel's a=sctp-init
    Fingerprint fingerprint;
    std::optional<std::vector<PendingChange>> pending;
    Setup setup = Setup::Passive;
};

// Anything that gives an m-line: a media of the session, the data channel,
// or a provisional media made from a pending addition. Holds no copy of the
// session's media; the session must outlive it.
class MlineSource {
public:
    static MlineSource of_media(const LocalMedia& media) { return MlineSource(&media); }
    static MlineSource of_channel(const DataChannelLine& channel) { return MlineSource(channel); }

    [[nodiscard]] Mid mid() const;
    // The media's msid when it is enabled and has payload types; nothing for
    // the data channel.
    [[nodiscard]] std::optional<Msid> msid() const;
    [[nodiscard]] std::size_t index() const;
    [[nodiscard]] bool is_video() const;
    // Builds an application line: the data channel, or a media made from a
    // pending data-channel addition.
    [[nodiscard]] bool is_data_channel() const { return !media_ || media_->data_channel; }
    // Completes the line from the attributes collected for it (ICE lines,
    // fingerprint, setup), its SSRC entries and the payload records of its
    // kind.
    [[nodiscard]] MediaLine as_media_line(std::vector<MediaAttribute> attrs, const std::vector<SsrcEntry>& ssrcs,
                                          const std::vector<const PayloadParams*>& records) const;

private:
    explicit MlineSource(const LocalMedia* media) : media_(media) {}
    explicit MlineSource(DataChannelLine channel) : channel_(channel) {}

    const LocalMedia* media_ = nullptr;
    DataChannelLine channel_;
};

// A media record for a pending media or data-channel addition at `index`;
// nothing for other changes. The addition's header extensions are kept only
// where they suit its kind.
[[nodiscard]] std::optional<LocalMedia> provisional_media(const PendingChange& change, std::size_t index);

// The answer. One BUNDLE group of every enabled line; ICE credentials,
// fingerprint and setup on every line; the local candidates on the first
// line of the BUNDLE group (m-line 0 whenever it is enabled).
[[nodiscard]] SessionDescription build_local_description(const SessionState& session,
                                                         const LocalDescriptionInputs& inputs);

}  // namespace pelago::sdp
