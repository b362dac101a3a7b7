#pragma once
// The fast reader's line readers. Each takes the text after an attribute's
// name and its ":" and says whether it read the line in full; when it did
// not, the grammar's rule for the line decides, so a reader only has to be
// exact on the forms it accepts. Those are the grammar's forms taken
// strictly: single spaces, plain ASCII digits, no blank other than a space.
// A reader that refuses may leave its record half filled: the grammar's
// reading replaces it.
//
// Each is called only on lines standing in the room of the attribute list
// they are read into (see `field.hpp`): the records borrow their texts from
// there.

#include <string>
#include <string_view>

#include "media/sdp/model.hpp"

namespace pelago::sdp::pc {

// ---- both levels
[[nodiscard]] bool read_text(std::string_view v, Text& out);
[[nodiscard]] bool read_fingerprint(std::string_view v, Fingerprint& out);
[[nodiscard]] bool read_setup(std::string_view v, Setup& out);
[[nodiscard]] bool read_candidate(std::string_view v, Candidate& out);

// ---- media level
[[nodiscard]] bool read_rtpmap(std::string_view v, RtpMap& out);
[[nodiscard]] bool read_rtcp_fb(std::string_view v, RtcpFb& out);
[[nodiscard]] bool read_fmtp(std::string_view v, Fmtp& out);
[[nodiscard]] bool read_extmap(std::string_view v, ExtMap& out);
[[nodiscard]] bool read_msid(std::string_view v, Msid& out);
[[nodiscard]] bool read_ssrc(std::string_view v, SsrcLine& out);
[[nodiscard]] bool read_ssrc_group(std::string_view v, SsrcGroup& out);
[[nodiscard]] bool read_mid(std::string_view v, Mid& out);
// A number and nothing else (of 16 or 64 bits).
template <class T>
[[nodiscard]] bool read_whole_number(std::string_view v, T& out);

// ---- session level
[[nodiscard]] bool read_group(std::string_view v, Group& out);
[[nodiscard]] bool read_msid_semantic(std::string_view v, MsidSemantic& out);

}  // namespace pelago::sdp::pc
