#pragma once
// Environment variables and the known folders the program keeps its files
// in. On Windows these are APPDATA, LOCALAPPDATA, Program Files and
// COMPUTERNAME; here the same variables are honoured when set, and the XDG
// base directories (and the host name) stand in when they are not.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace halvern::platform {

class Environment {
public:
    virtual ~Environment() = default;
    // The variable's value; nothing when it is not set.
    [[nodiscard]] virtual std::optional<std::string> get(const std::string& name) const = 0;
    // The machine's own name when the variable naming it is not set.
    [[nodiscard]] virtual std::optional<std::string> host_name() const = 0;
};

// The process's real environment.
[[nodiscard]] const Environment& system_environment();

// The process's environment as a program it starts inherits it: passed on
// whole and unread.
[[nodiscard]] char* const* inherited_environment();

// A scripted environment for tests.
class FakeEnvironment final : public Environment {
public:
    FakeEnvironment() = default;
    FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
    void unset(const std::string& name) { vars_.erase(name); }
    void set_host_name(std::optional<std::string> name) { host_ = std::move(name); }

    [[nodiscard]] std::optional<std::string> get(const std::string& name) const override;
    [[nodiscard]] std::optional<std::string> host_name() const override { return host_; }

private:
    std::map<std::string, std::string> vars_;
    std::optional<std::string> host_;
};

// The user's roaming application data: APPDATA, else $XDG_CONFIG_HOME (when
// absolute), else ~/.config. Nothing when none of them can be found.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data(const Environment& env);
// The user's local application data: LOCALAPPDATA, else $XDG_DATA_HOME (when
// absolute), else ~/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data(const Environment& env);
// Where programs are installed for all users: ProgramFiles, else /opt.
[[nodiscard]] std::filesystem::path program_files(const Environment& env);
// COMPUTERNAME as it is (it may hold anything); when it is not set, the host
// name. Nothing when neither is known.
[[nodiscard]] std::optional<std::string> computer_name(const Environment& env);

}  // namespace halvern::platform
