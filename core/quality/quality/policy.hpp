#pragma once
// The quality policy: every number that steers quality control, read
// strictly from the profile a session request carries, or the built-in
// "builtin.v1" when none came or it was refused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "transport/signaling/messages/server_records.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::quality {

// One step of the ladder: the largest picture height and the frame rate.
struct Rung {
    std::uint32_t max_h = 0;
    std::uint32_t fps = 0;
    friend bool operator==(const Rung&, const Rung&) = default;
};

// "720p@30".
[[nodiscard]] std::string rung_text(const Rung& rung);

struct QualityPolicy {
#define QP_W32 std::uint32_t
#define QP_W64 std::uint64_t
#define QP_F32 float
#define QP_F64 double
#define QP_LADDER std::vector<Rung>
#define QP_PINNED std::vector<std::uint32_t>
#define QP_FIELD(kind, key, lo, hi, exclusive, fallback) QP_##kind key{};
#define QP_LIST(kind, key, lo, hi) QP_##kind key;
#include "core/quality/quality/policy_fields.inc"
#undef QP_FIELD
#undef QP_LIST
#undef QP_W32
#undef QP_W64
#undef QP_F32
#undef QP_F64
#undef QP_LADDER
#undef QP_PINNED
    friend bool operator==(const QualityPolicy&, const QualityPolicy&) = default;
};

enum class FieldKind : std::uint8_t { Whole, F32, F64, Ladder, PinnedFps };

// One row of the reading table; for the lists the bounds are entry counts.
struct PolicyFieldSpec {
    std::string_view key;
    double min = 0;
    double max = 0;
    FieldKind kind = FieldKind::Whole;
    bool min_exclusive = false;
};

// The rows in reading order.
[[nodiscard]] std::span<const PolicyFieldSpec> policy_field_table();

struct ProfileProblem {
    std::string path;
    std::string expected;
    friend bool operator==(const ProfileProblem&, const ProfileProblem&) = default;
};

inline constexpr std::size_t kMaxKeptProblems = 32;
inline constexpr std::size_t kMaxKeptUnknownNames = 16;

struct AcceptedProfile {
    std::string id;
    std::uint64_t v = 0;
    QualityPolicy policy;
    std::vector<std::string> unknown_fields;  // at most 16, raw
    std::size_t unknown_count = 0;
};

struct ProfileRefusal {
    std::vector<ProfileProblem> problems;  // the first 32, in the order found
    std::size_t total = 0;
};

using ProfileReading = std::variant<AcceptedProfile, ProfileRefusal>;

// Never throws and reads nothing outside `profile`; a key repeated in an
// object counts once, with its last value.
[[nodiscard]] ProfileReading read_quality_profile(const base::json::Value& profile);

// Appends a problem for every rule between fields that fails.
void check_cross_field_rules(const QualityPolicy& policy, std::vector<ProfileProblem>& problems);

using PolicySource = transport::signaling::ProfileSource;
enum class FallbackReason : std::uint8_t { Absent, Invalid };

struct SessionPolicy {
    std::string name;
    std::shared_ptr<const QualityPolicy> policy;
    PolicySource source = PolicySource::Fallback;
    std::optional<FallbackReason> reason;  // on the fallback only
};

// The values of "builtin.v1".
[[nodiscard]] QualityPolicy builtin_quality_policy();
[[nodiscard]] SessionPolicy fallback_quality_policy(FallbackReason reason);

// The policy a session runs on; `profile` is null when the request carried
// none. Logs the outcome; never fails.
[[nodiscard]] SessionPolicy load_quality_profile(std::string_view session, const base::json::Value* profile);
// The same for the `quality_profile` of a session request as it arrived.
[[nodiscard]] SessionPolicy load_quality_profile(std::string_view session,
                                                 const std::optional<transport::signaling::JsonDocument>& profile);

// The form in which unknown names are logged: the first 48 characters, each
// one other than an ASCII letter, digit, "-", "." or "_" written as "?".
[[nodiscard]] std::string loggable_field_name(std::string_view name);

}  // namespace halvern::core::quality
