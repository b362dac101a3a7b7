#include "core/state/records/agent_events/event.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json/decode.hpp"
#include "protocol/checks.hpp"

namespace halvern::core::build_info {
// The channel's texts for the event reader.
const base::json::EnumTable<BuildChannel>& json_enum(const BuildChannel*);
}  // namespace halvern::core::build_info

namespace halvern::base::json {

// A flag or a text, nothing else.
template <>
struct Decode<core::agent_events::PcSettingValue> {
    using V = core::agent_events::PcSettingValue;
    static constexpr const char* kNeither = "data did not match any variant of untagged enum PcSettingValue";
    static bool from_stream(Reader& r, V& out) {
        Value v;
        if (!r.parse_value(&v)) return false;
        JsonError err;
        return from_value(v, out, err) || r.fail(err.message);
    }
    static bool from_value(const Value& v, V& out, JsonError& err) {
        if (v.is_bool()) {
            out = v.as_bool();
            return true;
        }
        if (v.is_string()) {
            out = v.as_string();
            return true;
        }
        return detail::value_error(err, kNeither);
    }
};

}  // namespace halvern::base::json

namespace halvern::core::build_info {
const base::json::EnumTable<BuildChannel>& json_enum(const BuildChannel*) {
    // The tables here are never destroyed: detached threads read them while the
    // process exits.

    static const auto* table = new base::json::EnumTable<BuildChannel>{{"release", BuildChannel::Release},
                                                           {"dev", BuildChannel::Dev}};
    return *table;
}
}  // namespace halvern::core::build_info

namespace halvern::core::agent_events {

namespace json = base::json;

const json::EnumTable<PreviousRecordLabel>& json_enum(const PreviousRecordLabel*) {

    static const auto* table = new json::EnumTable<PreviousRecordLabel>{{"found", PreviousRecordLabel::Found},
                                                            {"missing", PreviousRecordLabel::Missing},
                                                            {"unreadable", PreviousRecordLabel::Unreadable}};
    return *table;
}
const json::EnumTable<UpdateOutcome>& json_enum(const UpdateOutcome*) {

    static const auto* table = new json::EnumTable<UpdateOutcome>{{"confirmed", UpdateOutcome::Confirmed},
                                                      {"rolled_back", UpdateOutcome::RolledBack}};
    return *table;
}
const json::EnumTable<DriverOutcome>& json_enum(const DriverOutcome*) {

    static const auto* table = new json::EnumTable<DriverOutcome>{
        {"ok", DriverOutcome::Ok}, {"failed", DriverOutcome::Failed}, {"cancelled", DriverOutcome::Cancelled}};
    return *table;
}
const json::EnumTable<PcSettingKey>& json_enum(const PcSettingKey*) {

    static const auto* table = new json::EnumTable<PcSettingKey>{
        {"game_only", PcSettingKey::GameOnly},   {"game_only_for_guests", PcSettingKey::GameOnlyForGuests},
        {"game_helper", PcSettingKey::GameHelper}, {"autostart", PcSettingKey::Autostart},
        {"auto_update", PcSettingKey::AutoUpdate}, {"log_level", PcSettingKey::LogLevel}};
    return *table;
}

const json::Fields<AgentBuildInfo>& json_fields(const AgentBuildInfo*) {

    static const auto* f = new json::Fields<AgentBuildInfo>("struct AgentBuildInfo",
                                                {json::req<&AgentBuildInfo::version>("version"),
                                                 json::opt<&AgentBuildInfo::commit>("commit"),
                                                 json::req<&AgentBuildInfo::channel>("channel"),
                                                 json::opt<&AgentBuildInfo::dirty>("dirty")});
    return *f;
}
const json::Fields<AgentLastExit>& json_fields(const AgentLastExit*) {

    static const auto* f = new json::Fields<AgentLastExit>(
        "struct AgentLastExit", {json::req<&AgentLastExit::kind>("kind"), json::opt<&AgentLastExit::at>("at")});
    return *f;
}
const json::Fields<AgentStarted>& json_fields(const AgentStarted*) {

    static const auto* f = new json::Fields<AgentStarted>(
        "struct variant AgentEventKind::agent_started",
        {json::req<&AgentStarted::boot_id>("boot_id"), json::req<&AgentStarted::first_run>("first_run"),
         json::req<&AgentStarted::build>("build"), json::req<&AgentStarted::last_exit>("last_exit"),
         json::req<&AgentStarted::autostart>("autostart"), json::opt<&AgentStarted::previous_record>("previous_record"),
         json::opt<&AgentStarted::pc_restarted>("pc_restarted")});
    return *f;
}
const json::Fields<AgentCrashed>& json_fields(const AgentCrashed*) {

    static const auto* f = new json::Fields<AgentCrashed>(
        "struct variant AgentEventKind::agent_crashed",
        {json::req<&AgentCrashed::version>("version"), json::req<&AgentCrashed::place_hash>("place_hash"),
         json::req<&AgentCrashed::thread>("thread"), json::req<&AgentCrashed::uptime_s>("uptime_s"),
         json::opt<&AgentCrashed::boot_id>("boot_id")});
    return *f;
}
const json::Fields<UpdateFinished>& json_fields(const UpdateFinished*) {

    static const auto* f = new json::Fields<UpdateFinished>(
        "struct variant AgentEventKind::update_finished",
        {json::req<&UpdateFinished::from>("from"), json::req<&UpdateFinished::to>("to"),
         json::req<&UpdateFinished::outcome>("outcome"), json::opt<&UpdateFinished::reason>("reason")});
    return *f;
}
const json::Fields<DriverInstallFinished>& json_fields(const DriverInstallFinished*) {

    static const auto* f = new json::Fields<DriverInstallFinished>(
        "struct variant AgentEventKind::driver_install_finished",
        {json::req<&DriverInstallFinished::outcome>("outcome"), json::req<&DriverInstallFinished::step>("step"),
         json::opt<&DriverInstallFinished::code>("code"), json::req<&DriverInstallFinished::ms>("ms")});
    return *f;
}
const json::Fields<PcSettingChanged>& json_fields(const PcSettingChanged*) {

    static const auto* f = new json::Fields<PcSettingChanged>(
        "struct variant AgentEventKind::pc_setting_changed",
        {json::req<&PcSettingChanged::key>("key"), json::req<&PcSettingChanged::value>("value")});
    return *f;
}
const json::Fields<SecureDesktopEnded>& json_fields(const SecureDesktopEnded*) {

    static const auto* f = new json::Fields<SecureDesktopEnded>(
        "struct variant AgentEventKind::secure_desktop_ended",
        {json::req<&SecureDesktopEnded::desktop>("desktop"), json::req<&SecureDesktopEnded::duration_ms>("duration_ms"),
         json::opt<&SecureDesktopEnded::session_id>("session_id"),
         json::opt<&SecureDesktopEnded::game_only>("game_only")});
    return *f;
}

namespace {

constexpr std::array<std::string_view, 6> kKindNames{"agent_started",           "agent_crashed",
                                                     "update_finished",         "driver_install_finished",
                                                     "pc_setting_changed",      "secure_desktop_ended"};

template <class E>
std::string_view text_of(E value) {
    return json_enum(static_cast<const E*>(nullptr)).name_of(value);
}

bool lower_hex(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::uint64_t kMaxDurationMs = 2'592'000'000;

std::optional<std::string_view> check(const AgentStarted& e) {
    if (!protocol::is_device_id(e.boot_id)) return "boot_id";
    if (!protocol::is_version_text(e.build.version)) return "build.version";
    if (e.build.commit && !lower_hex(*e.build.commit, 7, 40)) return "build.commit";
    if (e.last_exit.at && *e.last_exit.at > kLatestAt) return "last_exit.at";
    return std::nullopt;
}
std::optional<std::string_view> check(const AgentCrashed& e) {
    if (!protocol::is_version_text(e.version)) return "version";
    if (!lower_hex(e.place_hash, 8, 64)) return "place_hash";
    if (!is_thread_text(e.thread)) return "thread";
    if (e.uptime_s > run_state::kMaxUptimeS) return "uptime_s";
    if (e.boot_id && !protocol::is_device_id(*e.boot_id)) return "boot_id";
    return std::nullopt;
}
std::optional<std::string_view> check(const UpdateFinished& e) {
    if (!protocol::is_version_text(e.from)) return "from";
    if (!protocol::is_version_text(e.to)) return "to";
    if (e.reason && !is_token_text(*e.reason)) return "reason";
    return std::nullopt;
}
std::optional<std::string_view> check(const DriverInstallFinished& e) {
    if (!is_token_text(e.step)) return "step";
    if (e.code && (*e.code < -2'147'483'648LL || *e.code > 4'294'967'295LL)) return "code";
    if (e.ms > kMaxDurationMs) return "ms";
    return std::nullopt;
}
std::optional<std::string_view> check(const PcSettingChanged& e) {
    if (const auto* text = std::get_if<std::string>(&e.value); text && !is_token_text(*text)) return "value";
    return std::nullopt;
}
std::optional<std::string_view> check(const SecureDesktopEnded& e) {
    if (e.duration_ms > kMaxDurationMs) return "duration_ms";
    if (e.session_id && !protocol::is_device_id(*e.session_id)) return "session_id";
    return std::nullopt;
}

void write_members(json::Writer& w, const AgentStarted& e) {
    w.member("boot_id", e.boot_id);
    w.member("first_run", e.first_run);
    w.key("build").begin_object();
    w.member("version", e.build.version);
    if (e.build.commit) w.member("commit", *e.build.commit);
    w.member("channel", build_info::channel_text(e.build.channel));
    if (e.build.dirty) w.member("dirty", *e.build.dirty);
    w.end_object();
    w.key("last_exit").begin_object();
    w.member("kind", run_state::exit_kind_text(e.last_exit.kind));
    if (e.last_exit.at) w.member("at", *e.last_exit.at);
    w.end_object();
    w.member("autostart", e.autostart);
    if (e.previous_record) w.member("previous_record", text_of(*e.previous_record));
    if (e.pc_restarted) w.member("pc_restarted", *e.pc_restarted);
}
void write_members(json::Writer& w, const AgentCrashed& e) {
    w.member("version", e.version);
    w.member("place_hash", e.place_hash);
    w.member("thread", e.thread);
    w.member("uptime_s", e.uptime_s);
    if (e.boot_id) w.member("boot_id", *e.boot_id);
}
void write_members(json::Writer& w, const UpdateFinished& e) {
    w.member("from", e.from);
    w.member("to", e.to);
    w.member("outcome", text_of(e.outcome));
    if (e.reason) w.member("reason", *e.reason);
}
void write_members(json::Writer& w, const DriverInstallFinished& e) {
    w.member("outcome", text_of(e.outcome));
    w.member("step", e.step);
    if (e.code) w.member("code", *e.code);
    w.member("ms", e.ms);
}
void write_members(json::Writer& w, const PcSettingChanged& e) {
    w.member("key", text_of(e.key));
    w.key("value");
    if (const bool* flag = std::get_if<bool>(&e.value)) {
        w.boolean(*flag);
    } else {
        w.string(std::get<std::string>(e.value));
    }
}
void write_members(json::Writer& w, const SecureDesktopEnded& e) {
    w.member("desktop", secure_desktop::kind_text(e.desktop));
    w.member("duration_ms", e.duration_ms);
    if (e.session_id) w.member("session_id", *e.session_id);
    if (e.game_only) w.member("game_only", *e.game_only);
}

template <class T>
std::string or_dash(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, bool>) {
        return *v ? "true" : "false";
    } else {
        return fmt::format("{}", *v);
    }
}

std::string props(const AgentStarted& e) {
    return fmt::format("boot_id={} first_run={} version={} last_exit={} autostart={} previous_record={} pc_restarted={}",
                       e.boot_id, e.first_run, e.build.version, run_state::exit_kind_text(e.last_exit.kind),
                       e.autostart,
                       e.previous_record ? std::string(text_of(*e.previous_record)) : std::string("-"),
                       or_dash(e.pc_restarted));
}
std::string props(const AgentCrashed& e) {
    return fmt::format("version={} place_hash={} thread={} uptime_s={}", e.version, e.place_hash, e.thread,
                       e.uptime_s);
}
std::string props(const UpdateFinished& e) {
    return fmt::format("from={} to={} outcome={} reason={}", e.from, e.to, text_of(e.outcome), or_dash(e.reason));
}
std::string props(const DriverInstallFinished& e) {
    return fmt::format("outcome={} step={} code={} ms={}", text_of(e.outcome), e.step, or_dash(e.code), e.ms);
}
std::string props(const PcSettingChanged& e) {
    std::string value = std::holds_alternative<bool>(e.value) ? (std::get<bool>(e.value) ? "true" : "false")
                                                              : std::get<std::string>(e.value);
    return fmt::format("key={} value={}", text_of(e.key), value);
}
std::string props(const SecureDesktopEnded& e) {
    return fmt::format("desktop={} duration_ms={} session={} game_only={}", secure_desktop::kind_text(e.desktop),
                       e.duration_ms, or_dash(e.session_id), or_dash(e.game_only));
}

template <class K>
bool decode_kind(const json::Value& members, AgentEventKind& out, json::JsonError& err) {
    K k{};
    if (!json::Decode<K>::from_value(members, k, err)) return false;
    out = std::move(k);
    return true;
}

using KindDecoder = bool (*)(const json::Value&, AgentEventKind&, json::JsonError&);
constexpr std::array<KindDecoder, 6> kDecoders{decode_kind<AgentStarted>,          decode_kind<AgentCrashed>,
                                               decode_kind<UpdateFinished>,        decode_kind<DriverInstallFinished>,
                                               decode_kind<PcSettingChanged>,      decode_kind<SecureDesktopEnded>};

std::unexpected<json::JsonError> error(std::string message) { return std::unexpected(json::JsonError{std::move(message), 0, 0}); }

}  // namespace

std::string_view kind_name(std::size_t index) { return index < kKindNames.size() ? kKindNames[index] : "-"; }
std::string_view kind_name(const AgentEventKind& kind) { return kind_name(kind.index()); }

bool is_kind_name(std::string_view text) {
    return std::find(kKindNames.begin(), kKindNames.end(), text) != kKindNames.end();
}

std::string_view label_text(PreviousRecordLabel label) { return text_of(label); }

bool is_thread_text(std::string_view s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '_';
    });
}

bool is_token_text(std::string_view s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::optional<std::string_view> check_agent_event(const AgentEvent& event) {
    if (event.at > kLatestAt) return "at";
    return std::visit([](const auto& k) { return check(k); }, event.kind);
}

void write_agent_event(json::Writer& w, const AgentEvent& event) {
    w.begin_object();
    w.member("at", event.at);
    w.member("kind", kind_name(event.kind));
    std::visit([&](const auto& k) { write_members(w, k); }, event.kind);
    w.end_object();
}

std::string agent_event_object(const AgentEvent& event) {
    base::json::Writer w;
    write_agent_event(w, event);
    return w.take();
}

std::string agent_event_message(const AgentEvent& event) {
    json::Writer w;
    w.begin_object();
    w.member("type", "agent_event");
    w.member("at", event.at);
    w.member("kind", kind_name(event.kind));
    std::visit([&](const auto& k) { write_members(w, k); }, event.kind);
    w.end_object();
    return w.take();
}

std::expected<AgentEvent, json::JsonError> read_agent_event(const json::Value& value) {
    if (!value.is_object()) {
        return error(json::detail::invalid_type_text(value.unexpected(), "struct AgentEvent"));
    }
    const json::Value* at = nullptr;
    const json::Value* kind = nullptr;
    json::Object rest;
    for (const auto& [key, v] : value.as_object()) {
        if (key == "at" || key == "kind") {
            const json::Value*& slot = key == "at" ? at : kind;
            if (slot) return error(json::detail::duplicate_field_text(key));
            slot = &v;
        } else {
            rest.emplace_back(key, v);
        }
    }
    if (!at) return error(json::detail::missing_field_text("at"));
    if (!kind) return error(json::detail::missing_field_text("kind"));
    AgentEvent event;
    json::JsonError err;
    if (!json::Decode<std::uint64_t>::from_value(*at, event.at, err)) return std::unexpected(err);
    if (!kind->is_string()) {
        return error(json::detail::invalid_type_text(kind->unexpected(), "variant identifier"));
    }
    auto name = std::find(kKindNames.begin(), kKindNames.end(), kind->as_string());
    if (name == kKindNames.end()) {
        std::vector<std::string_view> names(kKindNames.begin(), kKindNames.end());
        return error(json::detail::unknown_variant_text(kind->as_string(), names));
    }
    auto index = static_cast<std::size_t>(name - kKindNames.begin());
    if (!kDecoders[index](json::Value(std::move(rest)), event.kind, err)) return std::unexpected(err);
    return event;
}

std::string fmt_agent_event(const AgentEvent& event) {
    return std::visit([](const auto& k) { return props(k); }, event.kind);
}

}  // namespace halvern::core::agent_events
