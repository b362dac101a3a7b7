#pragma once

#include <optional>
#include <string>

#include "media/sdp/model.hpp"
#include "media/sdp/parser/core.hpp"

namespace pelago::sdp::pc {

// What one media section delivers before it becomes a `MediaLine`.
struct MediaSectionParts {
    std::string port;
    MediaType typ;
    MediaProto proto = MediaProto::Srtp;
    std::vector<Pt> pts;
    std::optional<std::string> connection;
    std::optional<Bandwidth> bandwidth;
    std::vector<MediaAttribute> attrs;
};

// One media section:
//
//   m=<audio|video|application|word> <port> <proto> <formats>   required
//   c=<text>                                                     optional
//   b=<type>:<value>                                             optional
//   a=...                                                        any number
//
// Fails empty when the line at the cursor does not start with "m".
R parse_media_sections(Ctx& c, MediaSectionParts& out);

}  // namespace pelago::sdp::pc
