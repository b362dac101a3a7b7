#include "core/quality/quality/policy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

constexpr FieldKind kind_of_W32 = FieldKind::Whole;
constexpr FieldKind kind_of_W64 = FieldKind::Whole;
constexpr FieldKind kind_of_F32 = FieldKind::F32;
constexpr FieldKind kind_of_F64 = FieldKind::F64;
constexpr FieldKind kind_of_LADDER = FieldKind::Ladder;
constexpr FieldKind kind_of_PINNED = FieldKind::PinnedFps;

constexpr std::array kFields = {
#define QP_FIELD(kind, key, lo, hi, exclusive, fallback) PolicyFieldSpec{#key, lo, hi, kind_of_##kind, exclusive},
#define QP_LIST(kind, key, lo, hi) PolicyFieldSpec{#key, lo, hi, kind_of_##kind, false},
#include "core/quality/quality/policy_fields.inc"
#undef QP_FIELD
#undef QP_LIST
};
static_assert(kFields.size() == 90);

// The last member named `key`: a repeated key counts once, with its last value.
const base::json::Value* last_member(const base::json::Object& object, std::string_view key) {
    const base::json::Value* found = nullptr;
    for (const auto& [name, value] : object) {
        if (name == key) found = &value;
    }
    return found;
}

std::vector<std::string_view> distinct_sorted_keys(const base::json::Object& object) {
    std::vector<std::string_view> keys;
    keys.reserve(object.size());
    for (const auto& member : object) keys.emplace_back(member.first);
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool whole_in(const base::json::Value& value, double lo, double hi, bool exclusive = false) {
    if (!value.is_u64()) return false;
    const auto d = static_cast<double>(value.as_u64());
    return (exclusive ? d > lo : d >= lo) && d <= hi;
}

std::optional<double> number_of(const base::json::Value& value) {
    if (value.is_u64()) return static_cast<double>(value.as_u64());
    if (value.is_i64()) return static_cast<double>(value.as_i64());
    if (value.is_f64() && std::isfinite(value.as_f64())) return value.as_f64();
    return std::nullopt;
}

bool is_slug(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    if (id[0] < 'a' || id[0] > 'z') return false;
    return std::ranges::all_of(id.substr(1), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void check_field(const PolicyFieldSpec& spec, const base::json::Value* value, std::vector<ProfileProblem>& problems) {
    // The path is made only for a problem: most fields pass.
    const auto path_of = [&spec] { return fmt::format("values.{}", spec.key); };
    if (value == nullptr) {
        problems.push_back({path_of(), "a required field"});
        return;
    }
    switch (spec.kind) {
        case FieldKind::Whole:
            if (!whole_in(*value, spec.min, spec.max, spec.min_exclusive))
                problems.push_back({path_of(), "a whole number in its range"});
            return;
        case FieldKind::F32:
        case FieldKind::F64: {
            const auto d = number_of(*value);
            const bool low_ok = d && (spec.min_exclusive ? *d > spec.min : *d >= spec.min);
            if (!low_ok || *d > spec.max) problems.push_back({path_of(), "a number in its range"});
            return;
        }
        case FieldKind::Ladder:
        case FieldKind::PinnedFps: break;
    }
    if (!value->is_array()) {
        problems.push_back({path_of(), "a list"});
        return;
    }
    const auto& entries = value->as_array();
    const auto n = static_cast<double>(entries.size());
    if (n < spec.min || n > spec.max) {
        problems.push_back({path_of(), "a list of the allowed length"});
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const auto entry_path = [&] { return fmt::format("values.{}.{}", spec.key, i); };
        if (spec.kind == FieldKind::PinnedFps) {
            if (!whole_in(entry, 1, 120)) problems.push_back({entry_path(), "a frame rate of 1 to 120"});
            continue;
        }
        if (!entry.is_object()) {
            problems.push_back({entry_path(), "a rung {max_h, fps}"});
            continue;
        }
        const auto* max_h = last_member(entry.as_object(), "max_h");
        if (max_h == nullptr || !whole_in(*max_h, 144, 2160))
            problems.push_back({entry_path() + ".max_h", "a height of 144 to 2160"});
        const auto* fps = last_member(entry.as_object(), "fps");
        if (fps == nullptr || !whole_in(*fps, 1, 120))
            problems.push_back({entry_path() + ".fps", "a frame rate of 1 to 120"});
    }
}

// The table's keys in byte order with their rows, for one lookup per member.
constexpr auto kSortedKeys = [] {
    std::array<std::pair<std::string_view, std::size_t>, kFields.size()> keys{};
    for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = {kFields[i].key, i};
    std::ranges::sort(keys);
    return keys;
}();

std::optional<std::size_t> field_row(std::string_view key) {
    const auto it = std::ranges::lower_bound(kSortedKeys, key, {}, &std::pair<std::string_view, std::size_t>::first);
    if (it == kSortedKeys.end() || it->first != key) return std::nullopt;
    return it->second;
}

// The value of each field (the last one written) and the unknown keys, in
// one pass over the members.
struct IndexedValues {
    std::array<const base::json::Value*, kFields.size()> by_row{};
    std::vector<std::string_view> unknown;  // distinct, in byte order
};

IndexedValues index_values(const base::json::Object& values) {
    IndexedValues out;
    for (const auto& [name, value] : values) {
        if (const auto row = field_row(name)) {
            out.by_row[*row] = &value;
        } else {
            out.unknown.emplace_back(name);
        }
    }
    std::ranges::sort(out.unknown);
    out.unknown.erase(std::unique(out.unknown.begin(), out.unknown.end()), out.unknown.end());
    return out;
}

template <class T>
bool take(const IndexedValues& values, std::string_view key, T& out) {
    const auto row = field_row(key);
    const auto* value = row ? values.by_row[*row] : nullptr;
    if (value == nullptr) return false;
    if constexpr (std::is_same_v<T, std::vector<Rung>>) {
        if (!value->is_array()) return false;
        out.clear();
        for (const auto& entry : value->as_array()) {
            if (!entry.is_object()) return false;
            const auto* h = last_member(entry.as_object(), "max_h");
            const auto* f = last_member(entry.as_object(), "fps");
            if (h == nullptr || f == nullptr || !whole_in(*h, 0, 4294967295.0) || !whole_in(*f, 0, 4294967295.0))
                return false;
            out.push_back({static_cast<std::uint32_t>(h->as_u64()), static_cast<std::uint32_t>(f->as_u64())});
        }
        return true;
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
        if (!value->is_array()) return false;
        out.clear();
        for (const auto& entry : value->as_array()) {
            if (!whole_in(entry, 0, 4294967295.0)) return false;
            out.push_back(static_cast<std::uint32_t>(entry.as_u64()));
        }
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        const auto d = number_of(*value);
        if (!d) return false;
        out = static_cast<T>(*d);
        return true;
    } else {
        if (!value->is_u64() || value->as_u64() > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(value->as_u64());
        return true;
    }
}

std::optional<QualityPolicy> typed_read(const IndexedValues& values) {
    QualityPolicy p;
#define QP_FIELD(kind, key, lo, hi, exclusive, fallback) \
    if (!take(values, #key, p.key)) return std::nullopt;
#define QP_LIST(kind, key, lo, hi) \
    if (!take(values, #key, p.key)) return std::nullopt;
#include "core/quality/quality/policy_fields.inc"
#undef QP_FIELD
#undef QP_LIST
    return p;
}

ProfileRefusal refusal(std::vector<ProfileProblem> problems) {
    ProfileRefusal r;
    r.total = problems.size();
    if (problems.size() > kMaxKeptProblems) problems.resize(kMaxKeptProblems);
    r.problems = std::move(problems);
    return r;
}

std::string join_paths(const std::vector<ProfileProblem>& problems) {
    std::string out;
    for (const auto& p : problems) {
        if (!out.empty()) out += ',';
        out += p.path;
    }
    return out;
}

void log_outcome(std::string_view session, const SessionPolicy& policy) {
    std::string reason;
    if (policy.source == PolicySource::Fallback && policy.reason) {
        reason = *policy.reason == FallbackReason::Absent ? " reason=absent" : " reason=invalid";
    }
    HLOG_INFO(kQualityTarget, fmt::format("quality profile session={} profile={} source={}{}", session, policy.name,
                                          transport::signaling::wire_text(policy.source), reason));
}

}  // namespace

std::string rung_text(const Rung& rung) { return fmt::format("{}p@{}", rung.max_h, rung.fps); }

std::span<const PolicyFieldSpec> policy_field_table() { return kFields; }

void check_cross_field_rules(const QualityPolicy& p, std::vector<ProfileProblem>& problems) {
    struct Rule {
        std::string_view path;
        bool holds;
        std::string_view message;
    };
    const Rule rules[] = {
        {"values.brake_clear_loss", p.brake_loss > p.brake_clear_loss, "brake_clear_loss must be under brake_loss"},
        {"values.hold_wake_loss", p.hold_wake_loss >= p.brake_loss, "hold_wake_loss must be at least brake_loss"},
        {"values.probe_opening_latest_ms", p.probe_opening_ms <= p.probe_opening_latest_ms,
         "probe_opening_latest_ms must be at least probe_opening_ms"},
        // The opening must end 400 ms before the estimator's own periodic probe at 5 s.
        {"values.probe_opening_ms", std::uint64_t{p.probe_opening_ms} + 400 < 5000,
         "probe_opening_ms must end before pelago's periodic probe"},
        {"values.qp_up", p.qp_down > p.qp_up, "qp_up must be under qp_down"},
        {"values.drain_max_proven_ms", p.drain_max_ms <= p.drain_max_proven_ms,
         "drain_max_proven_ms must be at least drain_max_ms"},
        {"values.leading_share_pct", p.loaded_share_pct < p.leading_share_pct,
         "leading_share_pct must be above loaded_share_pct"},
        {"values.trying_share", p.spending_share >= p.trying_share, "trying_share must be at most spending_share"},
        {"values.encode_climb_share", p.encode_budget_share > p.encode_climb_share,
         "encode_climb_share must be under encode_budget_share"},
        {"values.cpu_climb_dwell_max_ms", p.up_after_ms <= p.cpu_climb_dwell_max_ms,
         "cpu_climb_dwell_max_ms must be at least up_after_ms"},
        {"values.startup_trying_ms", p.startup_trying_ms <= p.startup_decide_after_ms,
         "startup_trying_ms must fit in startup_decide_after_ms"},
        {"values.clean_rtt_margin_ms", p.clean_rtt_margin_ms <= p.rtt_margin_ms,
         "clean_rtt_margin_ms must be at most rtt_margin_ms"},
        {"values.start_rung_index", p.start_rung_index < p.ladder.size(),
         "start_rung_index must be a rung of the ladder"},
    };
    for (const auto& rule : rules) {
        if (!rule.holds) problems.push_back({std::string(rule.path), std::string(rule.message)});
    }
    for (std::size_t i = 1; i < p.ladder.size(); ++i) {
        const auto& up = p.ladder[i - 1];
        const auto& here = p.ladder[i];
        const bool below = here.max_h < up.max_h || (here.max_h == up.max_h && here.fps < up.fps);
        if (!below)
            problems.push_back(
                {fmt::format("values.ladder.{}", i), "the ladder goes best first: heights fall, fps falls within one"});
    }
    for (std::size_t i = 1; i < p.pinned_fps.size(); ++i) {
        if (p.pinned_fps[i] >= p.pinned_fps[i - 1])
            problems.push_back({fmt::format("values.pinned_fps.{}", i), "pinned frame rates fall, best first"});
    }
    const std::pair<float, std::string_view> ratios[] = {
        {p.quality_ratio_low, "quality_ratio_low"},
        {p.quality_ratio_balanced, "quality_ratio_balanced"},
        {p.quality_ratio_best, "quality_ratio_best"},
    };
    for (const auto& [ratio, name] : ratios) {
        if (p.absorb_ratio < static_cast<double>(ratio))
            problems.push_back({fmt::format("values.{}", name), fmt::format("absorb_ratio must be at least {}", name)});
    }
}

ProfileReading read_quality_profile(const base::json::Value& profile) {
    std::vector<ProfileProblem> problems;
    if (!profile.is_object()) return refusal({{"profile", "an object {id, v, values}"}});
    const auto& top = profile.as_object();

    const auto* id = last_member(top, "id");
    if (id == nullptr || !id->is_string() || !is_slug(id->as_string())) problems.push_back({"id", "a lowercase slug"});
    const auto* v = last_member(top, "v");
    if (v == nullptr || !whole_in(*v, 1, 1000000)) problems.push_back({"v", "a version of 1 to 1000000"});

    AcceptedProfile accepted;
    const auto note_unknown = [&accepted](std::string name) {
        ++accepted.unknown_count;
        if (accepted.unknown_fields.size() < kMaxKeptUnknownNames) accepted.unknown_fields.push_back(std::move(name));
    };
    for (const auto key : distinct_sorted_keys(top)) {
        if (key != "id" && key != "v" && key != "values") note_unknown(std::string(key));
    }

    const auto* values = last_member(top, "values");
    if (values == nullptr || !values->is_object()) {
        problems.push_back({"values", "an object of every field"});
        return refusal(std::move(problems));
    }
    const auto fields = index_values(values->as_object());
    for (std::size_t row = 0; row < kFields.size(); ++row) check_field(kFields[row], fields.by_row[row], problems);
    for (const auto key : fields.unknown) note_unknown(fmt::format("values.{}", key));
    if (!problems.empty()) return refusal(std::move(problems));

    auto policy = typed_read(fields);
    if (!policy) return refusal({{"values", "fields of their types"}});
    check_cross_field_rules(*policy, problems);
    if (!problems.empty()) return refusal(std::move(problems));

    accepted.id = id->as_string();
    accepted.v = v->as_u64();
    accepted.policy = std::move(*policy);
    return accepted;
}

QualityPolicy builtin_quality_policy() {
    QualityPolicy p;
#define QP_FIELD(kind, key, lo, hi, exclusive, fallback) p.key = fallback;
#define QP_LIST(kind, key, lo, hi)
#include "core/quality/quality/policy_fields.inc"
#undef QP_FIELD
#undef QP_LIST
    p.ladder = {{720, 30}, {540, 30}, {360, 30}, {360, 15}, {360, 8}};
    p.pinned_fps = {30, 15, 8};
    return p;
}

SessionPolicy fallback_quality_policy(FallbackReason reason) {
    return SessionPolicy{"builtin.v1", std::make_shared<const QualityPolicy>(builtin_quality_policy()),
                         PolicySource::Fallback, reason};
}

std::string loggable_field_name(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < name.size() && chars < 48; ++chars) {
        const std::size_t start = pos;
        const char32_t c = base::next_code_point(name, pos);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        if (plain && pos == start + 1) {
            out += static_cast<char>(c);
        } else {
            out += '?';
        }
    }
    return out;
}

SessionPolicy load_quality_profile(std::string_view session, const base::json::Value* profile) {
    SessionPolicy result;
    if (profile == nullptr) {
        result = fallback_quality_policy(FallbackReason::Absent);
    } else {
        auto reading = read_quality_profile(*profile);
        if (auto* refused = std::get_if<ProfileRefusal>(&reading)) {
            HLOG_DEBUG(kQualityTarget, "quality profile refused; the session runs on the fallback",
                       {"session", session}, {"count", refused->total}, {"rules", join_paths(refused->problems)});
            result = fallback_quality_policy(FallbackReason::Invalid);
        } else {
            auto& ok = std::get<AcceptedProfile>(reading);
            if (ok.unknown_count > 0) {
                std::string names;
                for (const auto& name : ok.unknown_fields) {
                    if (!names.empty()) names += ',';
                    names += loggable_field_name(name);
                }
                HLOG_DEBUG(kQualityTarget, "quality profile: fields this agent does not know, ignored",
                           {"session", session}, {"count", ok.unknown_count}, {"fields", std::move(names)});
            }
            result = SessionPolicy{fmt::format("{}.v{}", ok.id, ok.v),
                                   std::make_shared<const QualityPolicy>(std::move(ok.policy)), PolicySource::Server,
                                   std::nullopt};
        }
    }
    log_outcome(session, result);
    return result;
}

SessionPolicy load_quality_profile(std::string_view session,
                                   const std::optional<transport::signaling::JsonDocument>& profile) {
    return load_quality_profile(session, profile ? &profile->value : nullptr);
}

}  // namespace halvern::core::quality
