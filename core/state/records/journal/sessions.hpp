#pragma once
// The journal operations other subsystems call while the program runs: a
// session's entry from the moment its video comes up until it is closed
// (with the backend's end reason able to replace the peer's within a short
// wait, and `app_closed` at exit), trusted-device events, and batches of
// access changes. Each takes the journal's lock, changes memory and queues
// the changed entry for the writer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/records/journal/journal.hpp"

namespace halvern::core::journal {

// How long after a peer's own end the backend's reason may replace it.
inline constexpr std::chrono::milliseconds kReasonWait{2000};
// A running session's entry is written again after this long unchanged.
inline constexpr std::chrono::milliseconds kSeenEvery{59'999};

// At least 10 weak seconds, and at least a fifth of all seconds.
[[nodiscard]] bool weak_rule(std::uint32_t seconds, std::uint32_t weak_seconds);

// A platform text as a journal keeps it: trimmed, 1 to 32 ASCII letters,
// digits, "-" and "_", in lower case; nothing for any other text.
[[nodiscard]] std::optional<std::string> keepable_platform(std::string_view text);

void open_session_entry(Journal& journal, std::string_view session, const Person& person, bool game_only,
                        std::int64_t now);
void count_session_second(Journal& journal, std::string_view session, bool weak, bool game_only_now,
                          std::int64_t now);
// False when the session's entry is not open yet (ask again later).
[[nodiscard]] bool note_session_platform(Journal& journal, std::string_view session, std::string_view platform,
                                         std::int64_t now);
void end_session_entry(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now);
void close_by_peer_end(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now);
void apply_backend_reason(Journal& journal, std::string_view session, std::optional<std::string_view> reason,
                          std::int64_t now);
void keep_peer_reason(Journal& journal, std::int64_t now);
void close_journal_at_exit(Journal& journal, std::int64_t now);

void write_trusted_event(Journal& journal, EntryKind kind, const std::optional<Person>& person,
                         const std::optional<TrustedDevice>& device, std::int64_t now);

struct BatchEvent {
    EntryKind kind = EntryKind::Granted;
    Person person;
};
void write_journal_batch(Journal& journal, const std::vector<BatchEvent>& events, std::int64_t now);

// Steps under the journal's lock.
// The shared step of the three ends; true when an open entry was closed.
bool close_session_entry(const Journal::Locked& held, std::string_view session, std::string_view reason,
                         std::int64_t now);
// The log step of an end that finds no open entry.
void end_journal_entry(const Journal::Locked& held, std::string_view session, std::string_view reason,
                       std::int64_t now);
void keep_peer_reason(const Journal::Locked& held, std::int64_t now);

}  // namespace halvern::core::journal
