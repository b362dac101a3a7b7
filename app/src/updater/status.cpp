#include "app/src/updater/status.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvern::app::updater {

std::string_view defer_reason_name(DeferReason reason) {
    switch (reason) {
        case DeferReason::InFlight: return "InFlight";
        case DeferReason::Paused: return "Paused";
        case DeferReason::AutoOff: return "AutoOff";
        case DeferReason::Maintenance: return "Maintenance";
        case DeferReason::Pairing: return "Pairing";
        case DeferReason::Session: return "Session";
        case DeferReason::Offline: return "Offline";
    }
    return "?";
}

std::string_view defer_reason_text(DeferReason reason) {
    switch (reason) {
        case DeferReason::InFlight: return "another update is in flight";
        case DeferReason::Paused: return "connections are paused on this PC (until the owner resumes)";
        case DeferReason::AutoOff: return "automatic updates are off";
        case DeferReason::Maintenance: return "FakerInput maintenance is running";
        case DeferReason::Pairing: return "pairing is under way";
        case DeferReason::Session: return "a session is active";
        case DeferReason::Offline: return "the server is not reachable";
    }
    return "?";
}

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string with_version(std::string_view name, const std::string& version) {
    return fmt::format("{} {{ version: \"{}\" }}", name, version);
}

}  // namespace

std::string phase_text(const UpdatePhase& phase) {
    return std::visit(Overloaded{
                          [](const phase::Idle&) { return std::string("Idle"); },
                          [](const phase::Checking&) { return std::string("Checking"); },
                          [](const phase::UpToDate&) { return std::string("UpToDate"); },
                          [](const phase::Available& p) { return with_version("Available", p.version); },
                          [](const phase::Downloading& p) { return with_version("Downloading", p.version); },
                          [](const phase::Ready& p) {
                              return fmt::format("Ready {{ version: \"{}\", defer: {} }}", p.version,
                                                 defer_reason_name(p.defer));
                          },
                          [](const phase::Installing& p) { return with_version("Installing", p.version); },
                          [](const phase::CheckFailed&) { return std::string("CheckFailed"); },
                          [](const phase::DownloadFailed& p) { return with_version("DownloadFailed", p.version); },
                          [](const phase::Blocked& p) { return with_version("Blocked", p.version); },
                      },
                      phase);
}

std::optional<std::string> phase_version(const UpdatePhase& phase) {
    return std::visit([](const auto& p) -> std::optional<std::string> {
        if constexpr (requires { p.version; }) {
            return p.version;
        } else {
            return std::nullopt;
        }
    }, phase);
}

bool same_update_status(const UpdatePhase& a, const UpdatePhase& b) {
    if (a.index() != b.index()) return false;
    if (const auto* ra = std::get_if<phase::Ready>(&a)) {
        const auto& rb = std::get<phase::Ready>(b);
        return ra->version == rb.version && ra->defer == rb.defer;
    }
    return phase_version(a) == phase_version(b);
}

std::string unavailable_text(std::optional<Unavailable> unavailable) {
    if (!unavailable) return "None";
    return *unavailable == Unavailable::Dev ? "Some(Dev)" : "Some(Off)";
}

UpdateStatus build_update_status(std::string version, std::optional<Unavailable> unavailable, bool automatic,
                                 bool session_live, const UpdateStatusRecord& record) {
    UpdateStatus s;
    s.version = std::move(version);
    s.unavailable = unavailable;
    s.automatic = automatic;
    s.checked_at_ms = record.checked_at_ms;
    s.updated = record.updated;
    s.seq = record.seq;
    s.latest = phase_version(record.phase);
    const std::optional<std::string> install = session_live ? std::nullopt : std::optional<std::string>("install");
    std::visit(Overloaded{
                   [&](const phase::Idle&) { s.state = "idle", s.action = "check"; },
                   [&](const phase::Checking&) { s.state = "checking", s.action = "check", s.busy = true; },
                   [&](const phase::UpToDate&) { s.state = "up_to_date", s.action = "check"; },
                   [&](const phase::Available&) { s.state = "available", s.action = install; },
                   [&](const phase::Downloading&) {
                       s.state = "downloading";
                       s.busy = true;
                       s.progress = record.progress;
                   },
                   [&](const phase::Ready& p) {
                       if (p.defer == DeferReason::AutoOff) {
                           s.state = "available", s.action = install;
                       } else if (p.defer == DeferReason::Session) {
                           s.state = "after_session";
                       } else {
                           s.state = "later";
                       }
                   },
                   [&](const phase::Installing&) { s.state = "installing", s.busy = true; },
                   [&](const phase::CheckFailed&) { s.state = "check_failed", s.action = "retry_check"; },
                   [&](const phase::DownloadFailed&) { s.state = "download_failed", s.action = "retry_update"; },
                   [&](const phase::Blocked&) { s.state = "rolled_back", s.action = "retry_update"; },
               },
               record.phase);
    if (unavailable) s.action.reset();
    return s;
}

std::string serialize_update_status(const UpdateStatus& s) {
    using J = nlohmann::ordered_json;
    auto opt_text = [](const std::optional<std::string>& t) { return t ? J(*t) : J(nullptr); };
    J out;
    out["version"] = s.version;
    out["unavailable"] = !s.unavailable ? J(nullptr) : J(*s.unavailable == Unavailable::Dev ? "dev" : "off");
    out["auto"] = s.automatic;
    out["state"] = s.state;
    out["latest"] = opt_text(s.latest);
    out["action"] = opt_text(s.action);
    out["busy"] = s.busy;
    out["progress"] = s.progress ? J(static_cast<unsigned>(*s.progress)) : J(nullptr);
    out["checked_at_ms"] = s.checked_at_ms ? J(*s.checked_at_ms) : J(nullptr);
    out["updated"] = s.updated;
    out["seq"] = s.seq;
    return out.dump();
}

}  // namespace halvern::app::updater
