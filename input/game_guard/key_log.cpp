#include "input/game_guard/key_log.hpp"

#include "base/log/log.hpp"
#include "base/saturating.hpp"
#include "input/game_guard/key_names.hpp"
#include "input/keys/keys.hpp"

namespace halvern::input {
namespace {

constexpr const char* kLog = "halvern_input::key_log";

std::string_view source_name(KeySource s) {
    switch (s) {
        case KeySource::cell: return "cell";
        case KeySource::sheet: return "sheet";
        case KeySource::untagged: return "untagged";
    }
    return "untagged";
}

}  // namespace

KeySource key_source_of(protocol::KeyOrigin origin) {
    switch (origin) {
        case protocol::KeyOrigin::Cell: return KeySource::cell;
        case protocol::KeyOrigin::Sheet: return KeySource::sheet;
        default: return KeySource::untagged;
    }
}

std::string_view key_origin_log_text(protocol::KeyOrigin origin) {
    switch (origin) {
        case protocol::KeyOrigin::None: return "untagged";
        case protocol::KeyOrigin::Cell: return "cell";
        case protocol::KeyOrigin::Sheet: return "sheet";
        case protocol::KeyOrigin::Other: return "unknown";
    }
    return "unknown";
}

void KeyLog::start_window(base::Instant now) {
    window_start_ = now;
    max_held_ = held_.size();
}

void KeyLog::note_untagged(base::Instant now) {
    untagged_ = base::saturating_inc(untagged_);
    last_untagged_ = now;
}

void KeyLog::append_recent(std::string_view code, bool down, bool reached, KeySource source, base::Instant now) {
    if (recent_.size() >= kRecent) recent_.pop_front();
    recent_.push_back(RecentKey{std::string(code), now, untagged_, down, reached, source});
    untagged_ = 0;
}

void KeyLog::book(std::string_view code, bool down, protocol::KeyOrigin src, bool passed, base::Instant now) {
    if (!window_start_) {
        start_window(now);
    } else if (now > *window_start_ && now - *window_start_ >= std::chrono::seconds(1)) {
        flush_key_sheet(now, "second");
        start_window(now);
    }
    const KeySource source = key_source_of(src);
    const bool ours = source != KeySource::untagged;
    if (!down) {
        if (ours) {
            append_recent(code, false, passed, source, now);
        } else {
            note_untagged(now);
        }
        ups_ = base::saturating_inc(ups_);
        if (passed) {
            held_.erase(code);
        }
        return;
    }
    if (held_.contains(code)) {
        if (!ours) note_untagged(now);
        repeats_ = base::saturating_inc(repeats_);
        return;
    }
    if (!ours) {
        note_untagged(now);
        if (!passed) {
            dropped_ = base::saturating_inc(dropped_);
            return;
        }
        other_ = base::saturating_inc(other_);
    } else {
        append_recent(code, true, passed, source, now);
        if (!passed) {
            dropped_ = base::saturating_inc(dropped_);
            return;
        }
        KeyTally& tally = source == KeySource::cell ? cells_ : sheet_;
        if (modifier_code(code)) {
            tally.tally(code);
        } else {
            std::string name;
            bool after_modifier = false;
            bool under = false;
            for (const auto& [held_code, held_source] : held_) {
                if (modifier_code(held_code)) {
                    name += held_source == KeySource::untagged ? std::string("mod") : held_code;
                    name += '+';
                    after_modifier = true;
                } else if (after_modifier && held_code != code) {
                    under = true;
                }
            }
            name += code;
            tally.tally(name);
            if (under) under_held_mod_ = base::saturating_inc(under_held_mod_);
        }
    }
    if (held_.size() < kHeld) {
        held_.insert_or_assign(code, source);
        max_held_ = std::max<std::uint64_t>(max_held_, held_.size());
    } else {
        HLOG_TRACE(kLog, "keys: the book of keys down is full: this one is not booked");
    }
}

void KeyLog::flush_key_sheet(base::Instant now, std::string_view why) {
    const KeyTally cells = std::move(cells_);
    const KeyTally sheet = std::move(sheet_);
    cells_ = {};
    sheet_ = {};
    const auto start = window_start_;
    const std::uint64_t max_held = max_held_;
    const std::uint32_t other = other_, dropped = dropped_, repeats = repeats_, ups = ups_,
                        under = under_held_mod_;
    window_start_.reset();
    max_held_ = 0;
    other_ = dropped_ = repeats_ = ups_ = under_held_mod_ = 0;
    if (!start) return;
    if (cells.empty() && sheet.empty() && other == 0 && dropped == 0 && repeats == 0 && ups == 0) return;
    HLOG_DEBUG(kNames,
               "keys: presses that reached the PC — ours by name, with the modifiers down at each; every other key "
               "only counted",
               {"why", why}, {"window_ms", base::whole_ms(now - *start)}, {"cells", cells.text()}, {"sheet", sheet.text()},
               {"other", other}, {"dropped", dropped}, {"repeats", repeats}, {"ups", ups}, {"max_held", max_held},
               {"under_held_mod", under});
}

void KeyLog::flush_if_second(base::Instant now) {
    if (window_start_ && now > *window_start_ && now - *window_start_ >= std::chrono::seconds(1)) {
        flush_key_sheet(now, "second");
    }
}

void KeyLog::report_recent_keys(std::string_view why, base::Instant now) const {
    if (recent_.empty() && untagged_ == 0) {
        HLOG_TRACE(kLog, "keys: recorder empty: no key message this session", {"why", why});
        return;
    }
    std::string keys;
    std::uint64_t untagged_since_oldest = untagged_;
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const RecentKey& k = recent_[i];
        if (i > 0) {
            keys += ", ";
            untagged_since_oldest += k.untagged_before;
        }
        keys += source_name(k.source);
        keys += ' ';
        keys += k.code;
        keys += k.down ? " down" : " up";
        if (!k.reached) keys += " dropped";
        keys += " -" + std::to_string(base::whole_ms(now - k.time)) + "ms";
    }
    const std::string last_ms = last_untagged_ ? std::to_string(base::whole_ms(now - *last_untagged_)) : std::string("-");
    HLOG_DEBUG(kNames,
               "keys: the last of ours before this, oldest first, with how long before it (the viewer's own keyboard "
               "only counted)",
               {"why", why}, {"recorded", recent_.size()}, {"keys", keys},
               {"untagged_since_oldest", untagged_since_oldest}, {"untagged_last_ms", last_ms});
}

}  // namespace halvern::input
