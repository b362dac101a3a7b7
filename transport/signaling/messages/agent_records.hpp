#pragma once
// The records that agent messages carry. Optional members are left out of
// the JSON text when they have no value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::transport::signaling {

struct AgentBuildInfo {
    std::string version;
    std::optional<std::string> commit;
    BuildChannel channel = BuildChannel::Release;
    std::optional<bool> dirty;
};

struct AgentLastExit {
    LastExitKind kind = LastExitKind::Unknown;
    std::optional<std::uint64_t> at;  // Unix milliseconds
};

struct HwIdentity {
    std::string hash;  // SHA-256, base64url without padding
    bool vm = false;
    std::uint8_t parts = 0;
};

struct SessionEndDetail {
    std::optional<std::string> ended_detail;
    std::optional<std::string> stage;
    std::optional<std::string> verdict;
    std::optional<std::uint64_t> dtls_after_ice_ms;
    std::optional<std::string> pair_local_kind;
    std::optional<std::string> pair_remote_kind;
    std::optional<std::string> relay_transport;
    std::optional<AdmissionMode> key_mode;
};

struct SummaryEpisode {
    EpisodeKind kind = EpisodeKind::Freeze;
    std::uint64_t at_ms = 0;
    std::optional<std::uint64_t> dur_ms;
    std::optional<std::string> code;
};

struct InputCounts {
    std::uint64_t abs = 0, rel = 0, buttons = 0, keys = 0, text = 0;
};

struct SessionSummary {
    std::optional<std::map<std::string, double>> rung_s;  // written in ascending byte order of the names
    std::optional<double> freeze_s;
    std::optional<std::vector<SummaryEpisode>> episodes;
    std::optional<std::uint64_t> episodes_dropped;
    std::optional<double> encode_ms_p95;
    std::optional<InputCounts> input;
    std::optional<InputPath> input_path;
    std::optional<std::uint64_t> input_blocked_n;
    std::optional<CaptureMode> capture_mode;
    std::optional<DriverState> driver;
    std::optional<std::uint64_t> dropped_rate;
    std::optional<std::uint64_t> bytes_socket;
    std::optional<std::uint64_t> bytes_relay;
    std::optional<std::string> quality_profile;
    std::optional<ProfileSource> quality_profile_source;
    std::optional<std::string> key_verdict;
    std::optional<std::string> key_detail;
    std::optional<std::string> key_admit;
    std::optional<AdmissionMode> key_mode;
};

struct SessionStats {
    std::uint64_t duration_ms = 0;
    std::uint32_t source_w = 0;
    std::uint32_t source_h = 0;
    std::uint64_t frames_captured = 0;
    std::uint64_t frames_encoded = 0;
    std::uint64_t frames_dropped_stale = 0;
    std::uint64_t frames_dropped_paced = 0;
    std::uint64_t frames_skipped_encoder = 0;
    double encode_ms_avg = 0;  // a value that is not finite is written null
    double encode_ms_max = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t lowest_height = 0;
    std::uint64_t quality_changes = 0;
    std::optional<std::uint32_t> estimate_kbps;  // written null when there is none
    std::uint64_t encode_errors = 0;
    std::optional<std::uint64_t> bg_hold_ms;
    std::optional<std::uint64_t> bg_holds;
    std::optional<SessionSummary> summary;
};

struct PartyEntry {
    std::string party_id;
    std::string leader;
};

}  // namespace halvern::transport::signaling
