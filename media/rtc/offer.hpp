#pragma once
// The media model's side of offer and answer: remote m-lines applied to the
// session's media, new lines added with their payload types negotiated, send
// streams for every sending media, transport-wide feedback switched on.

#include <span>
#include <vector>

#include "base/random.hpp"
#include "media/rtc/media_session.hpp"
#include "media/sdp/model.hpp"

namespace pelago {

// Sets the direction; `changed_pending` tells whether it differs.
void set_media_direction(Media& media, Direction d);
// Brings a media up to date with its remote line: rejection, direction,
// rids, the remote payload order (first time only), header extensions,
// simulcast (first time only) and the receive streams its a=ssrc lines
// announce.
void apply_remote_media(Session& session, Media& media, const sdp::MediaLine& line, std::span<const Mid> bundle);
// Gives every sending media its send streams with fresh SSRCs.
void ensure_send_streams(Session& session, halvern::base::RandomSource& random);
// On when a payload of the offer asks for transport-wide feedback and the
// session map holds its sequence number; never switched off.
void enable_twcc_feedback(Session& session, const std::vector<sdp::MediaLine>& lines);

}  // namespace pelago
