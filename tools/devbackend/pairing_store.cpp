#include "tools/devbackend/pairing_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/durable.hpp"
#include "tools/devbackend/log_target.hpp"

namespace halvern::devbackend {

using nlohmann::json;

namespace {

constexpr int kStateVersion = 1;

// Its members exactly these, else what is wrong.
std::optional<std::string> exact_members(const json& j, std::string_view what, std::set<std::string> names) {
    if (!j.is_object()) return std::string(what) + " is not an object";
    for (const auto& [name, _] : j.items()) {
        if (!names.erase(name)) return std::string(what) + " has an unknown member \"" + name + "\"";
    }
    if (!names.empty()) return std::string(what) + " lacks \"" + *names.begin() + "\"";
    return std::nullopt;
}

bool plain_text(const json& j) { return j.is_string() && !j.get_ref<const std::string&>().empty(); }

}  // namespace

bool PairingState::add_person(const ViewerPerson& p) {
    for (auto& known : people) {
        if (known.telegram_user_id != p.telegram_user_id) continue;
        if (known == p) return false;
        known = p;
        return true;
    }
    people.push_back(p);
    return true;
}

bool PairingState::add_device(std::string_view device_id) {
    if (std::find(devices.begin(), devices.end(), device_id) != devices.end()) return false;
    devices.emplace_back(device_id);
    return true;
}

bool PairingState::bind(std::string_view device_id, std::int64_t telegram_user_id, std::string_view role) {
    bool changed = add_device(device_id);
    for (auto& b : bindings) {
        if (b.device_id != device_id || b.telegram_user_id != telegram_user_id) continue;
        if (b.role == role) return changed;
        b.role = role;
        return true;
    }
    bindings.push_back({std::string(device_id), telegram_user_id, std::string(role)});
    return true;
}

const ViewerPerson* PairingState::person(std::int64_t telegram_user_id) const {
    for (const auto& p : people)
        if (p.telegram_user_id == telegram_user_id) return &p;
    return nullptr;
}

std::optional<std::string> PairingState::role_on(std::string_view device_id, std::int64_t telegram_user_id) const {
    for (const auto& b : bindings)
        if (b.device_id == device_id && b.telegram_user_id == telegram_user_id) return b.role;
    return std::nullopt;
}

std::optional<std::int64_t> PairingState::owner_of(std::string_view device_id) const {
    for (const auto& b : bindings)
        if (b.device_id == device_id && b.role == "owner") return b.telegram_user_id;
    return std::nullopt;
}

std::string pairing_state_text(const PairingState& state) {
    json people = json::array(), bindings = json::array();
    for (const auto& p : state.people)
        people.push_back({{"telegram_user_id", p.telegram_user_id}, {"first_name", p.first_name}, {"username", p.username}});
    for (const auto& b : state.bindings)
        bindings.push_back({{"device_id", b.device_id}, {"telegram_user_id", b.telegram_user_id}, {"role", b.role}});
    return json{{"version", kStateVersion}, {"people", people}, {"devices", state.devices}, {"bindings", bindings}}
               .dump(2) +
           "\n";
}

std::expected<PairingState, std::string> parse_pairing_state(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected("not JSON");
    if (auto bad = exact_members(doc, "the record", {"version", "people", "devices", "bindings"}))
        return std::unexpected(*bad);
    if (!doc["version"].is_number_integer() || doc["version"].get<std::int64_t>() != kStateVersion)
        return std::unexpected("version is not 1");
    if (!doc["people"].is_array() || !doc["devices"].is_array() || !doc["bindings"].is_array())
        return std::unexpected("people, devices and bindings must be arrays");
    PairingState state;
    for (const auto& p : doc["people"]) {
        if (auto bad = exact_members(p, "a person", {"telegram_user_id", "first_name", "username"}))
            return std::unexpected(*bad);
        if (!p["telegram_user_id"].is_number_integer() || !p["first_name"].is_string() || !p["username"].is_string())
            return std::unexpected("a person's members have the wrong types");
        ViewerPerson person{p["telegram_user_id"].get<std::int64_t>(), p["first_name"].get<std::string>(),
                            p["username"].get<std::string>()};
        if (state.person(person.telegram_user_id)) return std::unexpected("a person is listed twice");
        state.people.push_back(std::move(person));
    }
    for (const auto& d : doc["devices"]) {
        if (!plain_text(d)) return std::unexpected("a device is not a device id");
        if (!state.add_device(d.get<std::string>())) return std::unexpected("a device is listed twice");
    }
    for (const auto& b : doc["bindings"]) {
        if (auto bad = exact_members(b, "a binding", {"device_id", "telegram_user_id", "role"}))
            return std::unexpected(*bad);
        if (!plain_text(b["device_id"]) || !b["telegram_user_id"].is_number_integer() || !b["role"].is_string())
            return std::unexpected("a binding's members have the wrong types");
        const auto device = b["device_id"].get<std::string>();
        const auto uid = b["telegram_user_id"].get<std::int64_t>();
        const auto role = b["role"].get<std::string>();
        if (role != "owner" && role != "guest") return std::unexpected("a binding's role is neither owner nor guest");
        if (std::find(state.devices.begin(), state.devices.end(), device) == state.devices.end())
            return std::unexpected("a binding names a device that is not listed");
        if (!state.person(uid)) return std::unexpected("a binding names a person who is not listed");
        for (const auto& known : state.bindings)
            if (known.device_id == device && known.telegram_user_id == uid)
                return std::unexpected("a binding is listed twice");
        state.bindings.push_back({device, uid, role});
    }
    return state;
}

std::expected<std::optional<PairingState>, std::string> read_pairing_state(const std::filesystem::path& file) {
    platform::clear_on_first_read(platform::real_files(), file, platform::RecordOwner{kTarget, "pairing store"});
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::optional<PairingState>{};
        return std::unexpected(file.string() + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto state = parse_pairing_state(text.str());
    if (!state) return std::unexpected(file.string() + ": " + state.error());
    return std::optional<PairingState>(std::move(*state));
}

std::expected<void, std::string> write_pairing_state(const std::filesystem::path& file, const PairingState& state) {
    platform::ReplaceSeams seams;
    seams.log_target = kTarget;
    seams.who = "pairing store";
    auto written = platform::replace_record(platform::real_files(), file, pairing_state_text(state), seams);
    if (!written) return std::unexpected(written.error().display());
    return {};
}

}  // namespace halvern::devbackend
