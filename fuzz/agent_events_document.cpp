// `agent_events.json` as the loader reads it: the lenient top, each element
// strictly; every element read writes back and reads to the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/state/records/agent_events/document.hpp"
#include "fuzz/quiet_log.hpp"

// An unreadable document is a normal return; only a broken round trip aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    using namespace halvern::core::agent_events;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = read_queue_document(text);
    if (!doc) return 0;
    std::vector<Stored> kept;
    for (const auto& element : doc->elements) {
        (void)element_kind_hint(element);
        auto stored = read_stored(element);
        // A bad element is skipped alone, so kept can be shorter than the document's list.
        if (!stored) continue;
        (void)check_agent_event(stored->event);
        (void)fmt_agent_event(stored->event);
        // The move comes last because the calls above still read the event.
        kept.push_back(std::move(*stored));
    }
    std::string written = write_queue_document(doc->next_id, kept, doc->sends, doc->dropped);
    auto back = read_queue_document(written);
    // The count is held against kept: of five elements with two unreadable, three must come back.
    if (!back || back->elements.size() != kept.size()) std::abort();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Pairing by index also requires the order to survive.
        auto again = read_stored(back->elements[i]);
        if (!again || !(*again == kept[i])) std::abort();
    }
    return 0;
}
