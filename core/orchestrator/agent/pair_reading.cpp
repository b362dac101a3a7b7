#include "core/orchestrator/agent/pair_reading.hpp"

namespace halvern::core::agent {

namespace {

using K = AllowPlan::Kind;
using R = AllowPlan::RefusedKind;

DeviceLine refused_line(R kind) {
    switch (kind) {
        case R::OtherPerson: return DeviceLine::OtherPerson;
        case R::Full: return DeviceLine::ListFull;
        case R::Unavailable: return DeviceLine::ListUnavailable;
    }
    return DeviceLine::ListUnavailable;
}

}  // namespace

std::string_view allow_gives_text(AllowGives gives) {
    constexpr std::string_view kNames[] = {"connects", "added", "no_key", "session", "other_person", "list_closed",
                                           "listed_waiting"};
    return kNames[static_cast<std::size_t>(gives)];
}

bool allow_connects(AllowGives gives) { return gives == AllowGives::Connects || gives == AllowGives::Added; }

std::string_view device_line_text(DeviceLine line, bool again) {
    if (line == DeviceLine::Trusted) return again ? "again" : "trusted";
    if (line == DeviceLine::Unconfirmed) return again ? "unconfirmed_again" : "unconfirmed";
    constexpr std::string_view kNames[] = {"none",  "trusted",        "unconfirmed",  "no_key",    "not_trusted",
                                           "added", "listed_waiting", "other_person", "list_full", "list_unavailable"};
    return kNames[static_cast<std::size_t>(line)];
}

std::string_view plan_log_name(const std::optional<AllowPlan>& plan) {
    if (!plan) return "not_waiting";
    switch (plan->kind) {
        case K::NoKey: return "no_key";
        case K::PcAllow: return "pc_allow";
        case K::OwnerPcAllow: return "owner_pc_allow";
        case K::Writes: return plan->unconfirmed ? "writes_unconfirmed" : "writes";
        case K::Already: return plan->confirmed ? "already" : "already_waiting";
        case K::Refused:
            if (plan->tainted) return "refused_tainted";
            switch (plan->refused) {
                case R::OtherPerson: return "refused_other_person";
                case R::Full: return "refused_full";
                case R::Unavailable: return "refused_unavailable";
            }
            return "refused_unavailable";
        case K::Role: return "role";
    }
    return "not_waiting";
}

AllowReading allow_reading(const std::optional<AllowPlan>& plan, bool strict) {
    if (!plan) return {};
    const AllowPlan& p = *plan;
    switch (p.kind) {
        case K::NoKey: return {strict ? AllowGives::NoKey : AllowGives::Connects, DeviceLine::NoKey};
        case K::PcAllow:
            // A non-owner's session is live: strict mode lets nobody in this way.
            if (strict) return {AllowGives::Session, DeviceLine::None};
            switch (p.staging) {
                case AllowPlan::Staging::Writes: return {AllowGives::Connects, DeviceLine::Unconfirmed};
                case AllowPlan::Staging::Already:
                    return {AllowGives::Connects, p.confirmed ? DeviceLine::Added : DeviceLine::ListedWaiting};
                case AllowPlan::Staging::Refused: return {AllowGives::Connects, refused_line(p.refused)};
            }
            return {AllowGives::Connects, DeviceLine::None};
        case K::OwnerPcAllow: return {AllowGives::Session, DeviceLine::None};
        case K::Writes: return {AllowGives::Connects, p.unconfirmed ? DeviceLine::Unconfirmed : DeviceLine::Trusted};
        case K::Already:
            if (p.confirmed) return {AllowGives::Added, DeviceLine::Added};
            return {strict ? AllowGives::ListedWaiting : AllowGives::Connects, DeviceLine::ListedWaiting};
        case K::Refused:
            if (p.tainted) return {strict ? AllowGives::Session : AllowGives::Connects, DeviceLine::NotTrusted};
            if (p.refused == R::OtherPerson) {
                return {strict ? AllowGives::OtherPerson : AllowGives::Connects, DeviceLine::OtherPerson};
            }
            return {strict ? AllowGives::ListClosed : AllowGives::Connects, refused_line(p.refused)};
        case K::Role: return {strict ? AllowGives::ListClosed : AllowGives::Connects, DeviceLine::None};
    }
    return {};
}

}  // namespace halvern::core::agent
