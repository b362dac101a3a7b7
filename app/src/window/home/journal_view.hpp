#pragma once
// How the window shows time spans and journal entries, and the journal
// command: entries as `JournalEntryView` objects, live sessions first.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/writer.hpp"
#include "core/state/records/journal/entry.hpp"
#include "core/state/records/journal/journal.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::home {

// "under a minute", "5 min", "1 hr 05 min" (no-break spaces inside).
[[nodiscard]] std::string duration_text(bool english, std::uint64_t seconds);

// A key's source as the window names it ("pairing", "migrated", …).
[[nodiscard]] std::string_view source_label(std::string_view source);

// Appends the entry's view; `live` for a session still going on.
void write_journal_entry_view(base::json::Writer& w, const core::journal::Entry& entry, bool live, bool english,
                              std::int64_t now_ms);

// The entries, live ones first, each part newest first: {"entries": [...]}.
[[nodiscard]] std::string journal_json(core::journal::Journal& journal, bool english, std::int64_t now_ms);

// "ru" and "en" choose; anything else, or none, gives the UI language.
[[nodiscard]] bool english_for(const std::optional<std::string>& lang, i18n::Locale ui);

}  // namespace halvern::app::home
