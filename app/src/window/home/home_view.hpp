#pragma once
// The main view's decisions, made from one snapshot and the instant: where
// the access list comes from and who is on it, each person's owner request,
// a held pairing, the link's verdict, the zone under the hero, the pairing
// steps and the home rows. No lock, no clock, no log: the page's one-second
// poll answers with this (status_writer.hpp) and logs what changed
// (status_lines.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/window/home/status_snapshot.hpp"
#include "base/time.hpp"
#include "core/state/config/autostart_offer.hpp"

namespace halvern::app::home {

// A person's owner request as the page shows it: in flight, or the newest
// finished one.
struct OwnerView {
    std::string kind;   // "make_owner", "unbind_owner", "pc_allow"
    std::string stage;  // "asked", "pending", "cancelling", "rechecking", "ended"
    bool owner_asked = false;
    std::optional<std::string> outcome;
    std::optional<std::uint64_t> expires_at;
};

// One person of the access list.
struct AccessEntry {
    std::int64_t id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::optional<transport::signaling::Role> role;
    bool party_only = false;
    std::vector<std::string> parties;
    std::optional<OwnerView> owner_request;
};

// The person of a pairing held for the owner's word, not on the list yet.
struct HeldPair {
    std::int64_t id = 0;
    std::optional<OwnerView> owner_request;
};

struct HomeRows {
    std::string driver;       // "checking", "not_installed", "needed", "installed", "broken", "unknown"
    std::string driver_read;  // the reading as the log names it: "NotYet", "Failed", "Read(Installed)", …
    std::string game;         // "choose", "off", "on", "no_game"
    std::optional<std::string> game_name;
    bool helper_update = false;
    core::config::AutostartOffer offer = core::config::AutostartOffer::NotYet;
    bool autostart_due = false;
    // config.json was damaged and nothing held the device id any more: the
    // PC is a new device to the server, and its browsers must pair again.
    bool new_device_id = false;
    std::string zone;   // "loading", "refused", "steps", "autostart", "card"
    std::string steps;  // "request", "start"
};

struct HomeView {
    bool offline = false;
    std::optional<std::string> refusal;  // "replaced", "blocked", "outdated", "fatal"
    std::optional<std::string> live_for;
    std::optional<std::string> deep_link;
    access_cache::AccessSource source = access_cache::AccessSource::Unknown;
    std::vector<AccessEntry> access;
    std::optional<HeldPair> held;
    HomeRows rows;
};

[[nodiscard]] HomeView home_view(const HomeSnapshot& snapshot, base::Instant now);

}  // namespace halvern::app::home
