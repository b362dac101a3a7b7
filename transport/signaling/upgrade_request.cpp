/*
 * Builds the request for one upgrade attempt: the URL is parsed first, then a random key is drawn,
 * and the User-Agent is added last if it can stand in a header. A bad URL or a failing random
 * source ends the build with an error, while a bad User-Agent only costs that header. The text for
 * the wire is made later, by http_text(), from the stored parts.
 */
#include "transport/signaling/upgrade_request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"
#include "transport/signaling/ws/http_upgrade.hpp"

namespace halvern::transport::signaling {

namespace {

// A header value: tabs, visible ASCII and bytes from 0x80 up; no other
// control byte and no DEL.
bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
        // 0x20. CR and LF are refused, so a value cannot end its header line and start another.
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

}  // namespace

std::string UpgradeRequest::http_text() const { return ws::upgrade_request_text(url, key, user_agent); }

base::Result<UpgradeRequest> build_upgrade_request(std::string_view url, const std::optional<std::string>& user_agent,
                                                   base::RandomSource& random) {
    auto parsed = ws::parse_url(url);
    if (!parsed) return base::fail(base::Error(parsed.error()).context(fmt::format("ws url {}", url)));

    std::array<std::uint8_t, 16> nonce{};
    if (auto filled = random.fill(nonce); !filled) {
        return base::fail(filled.error().context("Sec-WebSocket-Key"));
    }

    UpgradeRequest request{std::string(url), std::move(*parsed), base::base64_encode(nonce), std::nullopt};
    if (!user_agent) {
        HLOG_DEBUG(kLogTarget, "signaling upgrade: no User-Agent given; sent without one");
    } else if (is_header_value(*user_agent)) {
        request.user_agent = *user_agent;
        HLOG_DEBUG(kLogTarget, "signaling upgrade: User-Agent set", {"user_agent", *user_agent});
    } else {
        HLOG_WARN(kLogTarget,
                  "signaling upgrade: the User-Agent is not a valid header (failed to parse header value); sent "
                  "without one",
                  {"user_agent", *user_agent});
    }
    return request;
}

}  // namespace halvern::transport::signaling
