#pragma once
// What the stand-in backend keeps between runs: the people it stands in
// for, the devices (PCs) that linked to it, and which person is bound to
// which device in which role. One JSON file, written whole (a temporary
// file, flushed, renamed) at every change; read strictly at start, so that a
// file that is not exactly this record is reported and set aside, never
// half-used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::devbackend {

struct ViewerPerson {
    std::int64_t telegram_user_id = 700'001;
    std::string first_name = "Test Viewer";
    std::string username = "test_viewer";
    bool operator==(const ViewerPerson&) const = default;
};

struct StoredBinding {
    std::string device_id;
    std::int64_t telegram_user_id = 0;
    std::string role;  // "owner" or "guest"
    bool operator==(const StoredBinding&) const = default;
};

struct PairingState {
    std::vector<ViewerPerson> people;
    std::vector<std::string> devices;
    std::vector<StoredBinding> bindings;
    bool operator==(const PairingState&) const = default;

    // Adds or replaces; true when anything changed.
    bool add_person(const ViewerPerson& person);
    bool add_device(std::string_view device_id);
    bool bind(std::string_view device_id, std::int64_t telegram_user_id, std::string_view role);
    [[nodiscard]] const ViewerPerson* person(std::int64_t telegram_user_id) const;
    // The person's role on the device ("owner" or "guest"), none when not bound.
    [[nodiscard]] std::optional<std::string> role_on(std::string_view device_id, std::int64_t telegram_user_id) const;
    // The device's owner, none when it has none.
    [[nodiscard]] std::optional<std::int64_t> owner_of(std::string_view device_id) const;
};

[[nodiscard]] std::string pairing_state_text(const PairingState& state);
// The record from its text: every member present with its type, no member
// of another name, version 1, roles "owner" or "guest", bindings naming a
// listed device and person; else what is wrong.
[[nodiscard]] std::expected<PairingState, std::string> parse_pairing_state(std::string_view text);

// The file's record; none when there is no file yet; an error when it does
// not read or is damaged.
[[nodiscard]] std::expected<std::optional<PairingState>, std::string> read_pairing_state(
    const std::filesystem::path& file);
// Written whole, mode 0600, through a temporary file beside it.
[[nodiscard]] std::expected<void, std::string> write_pairing_state(const std::filesystem::path& file,
                                                                   const PairingState& state);

}  // namespace halvern::devbackend
