#pragma once
// The queue document, the whole of `agent_events.json`: written compactly in
// a fixed member order; read leniently at the top and strictly inside each
// element, so that one damaged event costs only itself.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/state/records/agent_events/event.hpp"

namespace halvern::core::agent_events {

// One element of the event list.
struct Stored {
    std::uint64_t id = 0;
    std::uint32_t sends = 0;
    AgentEvent event;
    friend bool operator==(const Stored&, const Stored&) = default;
};

inline constexpr std::uint32_t kFormatVersion = 1;

struct QueueDocument {
    std::uint64_t next_id = 0;
    std::vector<Stored> events;
    std::vector<std::uint64_t> sends;
    std::uint64_t dropped = 0;
};

// The file's text: {"v":1,"next_id":…,"events":[…],"sends":[…],"dropped":…}.
[[nodiscard]] std::string write_queue_document(std::uint64_t next_id, const std::vector<Stored>& events,
                                               const std::vector<std::uint64_t>& sends, std::uint64_t dropped);

// Reads one element of the list (an object, or the list form [id, sends,
// event]).
[[nodiscard]] std::expected<Stored, base::json::JsonError> read_stored(const base::json::Value& value);

// What the lenient top-level reading found; elements are left to the loader
// so that it can report each.
struct DocumentRead {
    std::uint64_t v = 1;  // as found when it is an integer above 1, else 1
    std::uint64_t next_id = 0;
    std::uint64_t dropped = 0;
    std::vector<std::uint64_t> sends;
    bool events_not_a_list = false;
    std::vector<base::json::Value> elements;
};

// Fails when the text is not one JSON object.
[[nodiscard]] std::expected<DocumentRead, base::json::JsonError> read_queue_document(std::string_view text);

// The `kind` text inside an element's "event" object when it is a token
// text, else "-" (for the log line about an unreadable element).
[[nodiscard]] std::string element_kind_hint(const base::json::Value& element);

}  // namespace halvern::core::agent_events
