#include "core/state/records/agent_events/document.hpp"

#include "base/json/decode.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace halvern::core::agent_events {

namespace json = base::json;

namespace {

// The element as the file holds it, its event still a plain value.
struct RawStored {
    std::uint64_t id = 0;
    std::uint32_t sends = 0;
    json::Value event;
};

const json::Fields<RawStored>& json_fields(const RawStored*) {
    // Never destroyed: detached threads read it while the process exits.

    static const auto* f = new json::Fields<RawStored>("struct Stored", {json::opt<&RawStored::id>("id"),
                                                             json::opt<&RawStored::sends>("sends"),
                                                             json::req<&RawStored::event>("event")});
    return *f;
}

std::uint64_t non_negative_or_zero(const json::Value* v) { return v && v->is_u64() ? v->as_u64() : 0; }

}  // namespace

std::string write_queue_document(std::uint64_t next_id, const std::vector<Stored>& events,
                                 const std::vector<std::uint64_t>& sends, std::uint64_t dropped) {
    json::Writer w;
    w.begin_object();
    w.member("v", kFormatVersion);
    w.member("next_id", next_id);
    w.key("events").begin_array();
    for (const auto& s : events) {
        w.begin_object();
        w.member("id", s.id);
        w.member("sends", s.sends);
        w.key("event");
        write_agent_event(w, s.event);
        w.end_object();
    }
    w.end_array();
    w.key("sends").begin_array();
    for (auto t : sends) w.u64(t);
    w.end_array();
    w.member("dropped", dropped);
    w.end_object();
    return w.take();
}

std::expected<Stored, json::JsonError> read_stored(const json::Value& value) {
    auto raw = json::from_value<RawStored>(value);
    if (!raw) return std::unexpected(raw.error());
    auto event = read_agent_event(raw->event);
    if (!event) return std::unexpected(event.error());
    return Stored{raw->id, raw->sends, std::move(*event)};
}

std::expected<DocumentRead, json::JsonError> read_queue_document(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) {
        return std::unexpected(
            json::JsonError{json::detail::invalid_type_text(parsed->unexpected(), "struct QueueDocument"), 0, 0});
    }
    DocumentRead out;
    if (const json::Value* v = parsed->find("v"); v && v->is_u64() && v->as_u64() > 1) out.v = v->as_u64();
    out.next_id = non_negative_or_zero(parsed->find("next_id"));
    out.dropped = non_negative_or_zero(parsed->find("dropped"));
    if (const json::Value* sends = parsed->find("sends"); sends && sends->is_array()) {
        for (const auto& t : sends->as_array()) {
            if (t.is_u64()) out.sends.push_back(t.as_u64());
        }
    }
    if (const json::Value* events = parsed->find("events")) {
        if (events->is_array()) {
            out.elements = events->as_array();
        } else {
            out.events_not_a_list = true;
        }
    }
    return out;
}

std::string element_kind_hint(const json::Value& element) {
    const json::Value* event = nullptr;
    if (element.is_object()) {
        event = element.find("event");
    } else if (element.is_array() && element.as_array().size() == 3) {
        event = &element.as_array()[2];
    }
    const json::Value* kind = event && event->is_object() ? event->find("kind") : nullptr;
    if (kind && kind->is_string() && is_token_text(kind->as_string())) return kind->as_string();
    return "-";
}

}  // namespace halvern::core::agent_events
