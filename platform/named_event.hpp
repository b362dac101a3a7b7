#pragma once
// A named manual-reset event the agent sets and resets and a process of the
// same user tests without waiting. Here it is a file "{name}" in the user's
// runtime folder holding '1' (set) or '0' (reset), made exclusively (0600);
// its maker holds an open-file-description lock on it for life, so an
// opener can tell a live event from one a dead run left behind.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

class NamedEvent {
public:
    virtual ~NamedEvent() = default;
    // Set for true, reset for false; the error is the system's text.
    [[nodiscard]] virtual std::expected<void, std::string> set(bool on) = 0;
};

struct CreatedEvent {
    std::unique_ptr<NamedEvent> event;
    // Another live process made it first (the system's "already exists",
    // 183): it is shared with that process.
    bool already_existed = false;
};

class NamedEvents {
public:
    virtual ~NamedEvents() = default;
    // Made not set, or opened when it exists; the error is a text.
    [[nodiscard]] virtual std::expected<CreatedEvent, std::string> create(std::string_view name) = 0;
    // Whether the event is set; none when no live process holds it.
    [[nodiscard]] virtual std::expected<std::optional<bool>, std::string> test(std::string_view name) = 0;
};

// Files in `dir` (the user's runtime folder).
[[nodiscard]] std::shared_ptr<NamedEvents> file_named_events(std::filesystem::path dir);

// In memory, for tests: `fail_create`/`fail_set` script failures.
class SimNamedEvents final : public NamedEvents {
public:
    std::expected<CreatedEvent, std::string> create(std::string_view name) override;
    std::expected<std::optional<bool>, std::string> test(std::string_view name) override;

    struct State;
    std::shared_ptr<State> state;
    SimNamedEvents();
    void fail_create(std::optional<std::string> error);
    void fail_set(std::optional<std::string> error);
    void make_existing(std::string name);
    // How many set and reset calls reached the events.
    [[nodiscard]] int set_calls() const;
};

}  // namespace halvern::platform
