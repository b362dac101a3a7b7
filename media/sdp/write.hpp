#pragma once
// The text of a session description: exactly the lines below, in RFC 8866
// order, each ending in CR LF. No validation of its own and no folding; the
// one use is the answer the stack sends.

#include <string>

#include "media/sdp/model.hpp"

namespace pelago::sdp {

// v=, o=, s=, b=, t= and the session attributes, then every media section in
// list order. Formatting into memory cannot fail.
[[nodiscard]] std::string write_sdp(const SessionDescription& d);

// Each appends its lines to `out`.
void write_media_section(std::string& out, const MediaLine& line);
void write_session_attribute(std::string& out, const SessionAttribute& attr);
void write_media_attribute(std::string& out, const MediaAttribute& attr);

}  // namespace pelago::sdp
