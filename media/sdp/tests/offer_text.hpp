#pragma once
// Small offers for tests: one session part and the given media sections.

#include <gtest/gtest.h>

#include <string>

#include "media/sdp/parse.hpp"

namespace pelago::sdp::testing {

inline std::string offer_text(const std::string& sections) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n" + sections;
}

// One parsed m-line made of the m= line and its attributes (LF-separated,
// a=mid:0 and a direction added when missing).
inline MediaLine parsed_line(const std::string& mline, const std::string& attrs) {
    std::string body = mline + "\r\nc=IN IP4 0.0.0.0\r\n" + attrs;
    if (attrs.find("a=mid:") == std::string::npos) body += "a=mid:0\r\n";
    if (mline.rfind("m=application", 0) != 0 && attrs.find("a=send") == std::string::npos &&
        attrs.find("a=recv") == std::string::npos && attrs.find("a=inactive") == std::string::npos)
        body += "a=sendrecv\r\n";
    auto r = parse_sdp(offer_text(body));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r || r->description.media_lines.empty()) return {};
    return r->description.media_lines[0];
}

}  // namespace pelago::sdp::testing
