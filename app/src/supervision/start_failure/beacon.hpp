#pragma once
// The start-failure report ("start failure beacon" in the logs): when a
// launch ends because the webview runtime is missing, one small JSON POST to
// "/api/agent/start-failure" on the backend, sent once on a thread of its
// own while the owner reads the notice, tried the other way to the server
// when the first gave no answer. The exit waits for it at most a short grace.

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/ground/user_agent/user_agent.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/server_entry.hpp"
#include "platform/os_version.hpp"

namespace halvern::base::json {
class Writer;
}

namespace halvern::app::start_failure {

inline constexpr std::string_view kPath = "/api/agent/start-failure";
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kRequestLimit{20'000};
inline constexpr std::chrono::milliseconds kGrace{2'000};
inline constexpr std::size_t kBodyLimit = 2048;
inline constexpr std::string_view kThreadName = "start-failure-beacon";

struct Status {
    std::uint16_t status = 0;
    std::optional<std::string> code;
};
struct NotSent {
    std::string why;
};
struct Unanswered {
    std::string why;
    bool timed_out = false;
};
using BeaconOutcome = std::variant<Status, NotSent, Unanswered>;
// The log form: "Status { status: 200, code: None }", "NotSent(…)",
// "Unanswered { why: …, timed_out: true }".
[[nodiscard]] std::string outcome_text(const BeaconOutcome& outcome);

struct OutcomeMessage {
    BeaconOutcome outcome;
    std::uint64_t elapsed_ms = 0;
};

struct BeaconPlan {
    std::string first;
    std::optional<std::string> fallback;
    std::string body;
    std::string user_agent;
    std::chrono::milliseconds connect_limit = kConnectLimit;
    std::chrono::milliseconds request_limit = kRequestLimit;
    base::Instant started;
    std::promise<OutcomeMessage> outcome;
    // A PEM file of certificates trusted besides the system's (tests).
    std::optional<std::string> extra_ca_file;
};

struct BeaconInFlight {
    std::future<OutcomeMessage> outcome;
    base::Instant started;
    std::chrono::milliseconds grace = kGrace;
    std::chrono::milliseconds connect_limit = kConnectLimit;
    std::chrono::milliseconds request_limit = kRequestLimit;
};

// The report's address from the configured signalling address, or the
// reason it has none.
[[nodiscard]] std::expected<std::string, std::string> report_address(std::string_view server_url);
// The last HRESULT-shaped word of `reason` as "0x" and eight lower-case digits.
[[nodiscard]] std::optional<std::string> detail_code_of(std::string_view reason);
// Writes the member `channel` into the object being written: "release", or
// "dev" for any other channel.
void write_build_channel(base::json::Writer& writer, core::build_info::BuildChannel channel);

struct BeaconBody {
    std::string device_id;
    const core::build_info::BuildInfo* build = nullptr;
    std::string os;
    std::optional<std::string> detail_code;
};
// The compact JSON body, or the not-sent reason (contract, size).
[[nodiscard]] std::expected<std::string, std::string> beacon_body(const BeaconBody& body);

struct BeaconOptions {
    platform::VersionSystem* versions = nullptr;  // the system's when null
    base::ThreadStarter start_thread;             // a detached thread when empty
    const base::Clock* clock = nullptr;
    std::optional<std::string> extra_ca_file;     // a development build's test CA when unset
};

// Prepares the report and starts its thread; none (logged why) when it will
// not be sent.
[[nodiscard]] std::optional<BeaconInFlight> start_failure_beacon(std::string_view server_url,
                                                                 const core::entry::ServerEntry& entry,
                                                                 std::string_view device_id,
                                                                 const core::build_info::BuildInfo& build,
                                                                 std::string_view reason,
                                                                 const BeaconOptions& options = {});
// After the notice closed: waits at most the grace for the outcome and logs it.
void wait_beacon_grace(BeaconInFlight in_flight, const base::Clock& clock = base::system_clock());

// The thread's work, and its two steps.
void send_start_failure_beacon(BeaconPlan plan, const base::Clock& clock = base::system_clock());
[[nodiscard]] BeaconOutcome send_both_ways(const BeaconPlan& plan, const base::Clock& clock = base::system_clock());
[[nodiscard]] BeaconOutcome send_beacon_once(const BeaconPlan& plan, const std::string& url);

}  // namespace halvern::app::start_failure
