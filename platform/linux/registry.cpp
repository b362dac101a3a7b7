#include "platform/registry.hpp"

#include "platform/autostart_entry.hpp"

namespace halvern::platform::registry {

namespace {

bool same_path(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

class UserHive final : public Hive {
public:
    explicit UserHive(const Environment& env) : env_(env) {}

    KeyResult<std::unique_ptr<Key>> open(std::string_view path, Access) override { return autostart(path, false, nullptr); }

    KeyResult<OpenedKey> create(std::string_view path) override {
        OpenedKey opened;
        auto key = autostart(path, true, &opened.created);
        if (!key) return std::unexpected(key.error());
        opened.key = std::move(*key);
        return opened;
    }

private:
    KeyResult<std::unique_ptr<Key>> autostart(std::string_view path, bool create, bool* created) {
        std::optional<AutostartKey> which;
        if (same_path(path, kRunKeyPath)) which = AutostartKey::run;
        if (same_path(path, kStartupApprovedKeyPath)) which = AutostartKey::startup_approved;
        if (!which) return std::unexpected(KeyError{!create, "this build keeps no registry key but the autostart ones"});
        auto folder = autostart_folder(env_);
        if (!folder) return std::unexpected(KeyError{false, folder.error().display()});
        return open_autostart_key(*folder, *which, create, created);
    }

    const Environment& env_;
};

}  // namespace

std::unique_ptr<Hive> user_hive(const Environment& env) { return std::make_unique<UserHive>(env); }

}  // namespace halvern::platform::registry
