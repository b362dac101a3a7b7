#include "core/session/input_drain/drain.hpp"

#include <array>
#include <chrono>
#include <variant>

#include "base/log/log.hpp"
#include "base/overload.hpp"

namespace halvern::core::input_drain {

namespace in = protocol::input;

namespace {

// Whole milliseconds from `a` to `b`; 0 when `b` is earlier.

bool is_pointer_move(const protocol::InputMessage& m) {
    return std::holds_alternative<in::Move>(m) || std::holds_alternative<in::Rel>(m) ||
           std::holds_alternative<in::Wheel>(m);
}

}  // namespace

std::string_view input_wire_tag(const protocol::InputMessage& message) {
    // In the order of the variant's kinds.
    static constexpr std::array<std::string_view, 16> kTags = {"m",  "r",  "w",  "d",  "u",   "k",       "combo",
                                                               "text", "ra", "q", "vl", "vv", "kf", "vis",
                                                               "cb_sync", "cb_set"};
    static_assert(std::variant_size_v<protocol::InputMessage> == kTags.size());
    return kTags[message.index()];
}

bool InputDrain::drops(const protocol::InputMessage& message, base::Instant now) {
    if (!is_pointer_move(message)) {
        auto previous = last_message_at_;
        last_message_at_ = now;
        if (previous && !started_ && now - *previous >= kSilence) note_silence(message, *previous, now);
    }
    if (const auto* vis = std::get_if<in::Visibility>(&message)) {
        if (!vis->hidden && !visible_) visible_since_ = now;
        visible_ = !vis->hidden;
    }
    if (const auto* vv = std::get_if<protocol::ViewerVideo>(&message)) {
        if (vv->visibility == "visible") {
            if (!visible_) visible_since_ = now;
            visible_ = true;
        } else if (vv->visibility == "hidden") {
            visible_ = false;
        }
        last_report_at_ = now;
    }
    return started_ && filter(message, now);
}

void InputDrain::note_silence(const protocol::InputMessage& message, base::Instant previous, base::Instant now) {
    auto silence_ms = base::whole_ms(now - previous);
    if (!visible_) {
        HLOG_DEBUG(kTarget, "input channel silent while the viewer said it was hidden: not a stall, nothing dropped",
                   {"session", session_}, {"silence_ms", silence_ms});
        return;
    }
    static constexpr const char* kPause =
        "input channel silent, but the viewer's once-a-second report was not arriving when the silence began: "
        "taken as a pause, nothing dropped";
    if (!last_report_at_) {
        HLOG_DEBUG(kTarget, kPause, {"session", session_}, {"silence_ms", silence_ms},
                   {"report_age_at_silence_ms", "none"});
        return;
    }
    auto report_age = previous - *last_report_at_;
    if (report_age > kSilence) {
        HLOG_DEBUG(kTarget, kPause, {"session", session_}, {"silence_ms", silence_ms},
                   {"report_age_at_silence_ms", base::whole_ms(previous - *last_report_at_)});
        return;
    }
    HLOG_INFO(kTarget,
              "input backlog: the viewer's input channel was stalled while its page was visible; presses, keys, text, "
              "wheel and moves are not injected until its reports arrive at their normal rate again (releases pass)",
              {"session", session_}, {"silence_ms", silence_ms},
              {"report_age_at_silence_ms", base::whole_ms(previous - *last_report_at_)},
              {"visible_for_ms", base::whole_ms(previous - visible_since_)}, {"first", input_wire_tag(message)});
    counts_ = {};
    last_drain_report_at_.reset();
    started_ = now;
}

void InputDrain::start_backlog(const protocol::InputMessage& first, std::size_t queued, base::Instant now) {
    if (started_) return;
    HLOG_INFO(kTarget,
              "input backlog: the viewer's input arrives faster than it can be injected; presses, keys, text, wheel "
              "and moves are not injected until its reports arrive at their normal rate again (releases pass)",
              {"session", session_}, {"queued", queued}, {"first", input_wire_tag(first)});
    counts_ = {};
    last_drain_report_at_.reset();
    started_ = now;
}

bool InputDrain::filter(const protocol::InputMessage& message, base::Instant now) {
    return std::visit(base::Overload{
                          [&](const in::Move&) { return ++counts_.abs, true; },
                          [&](const in::Rel&) { return ++counts_.rel, true; },
                          [&](const in::Wheel&) { return ++counts_.wheel, true; },
                          [&](const in::Down&) { return ++counts_.presses, true; },
                          [&](const in::Combo&) { return ++counts_.combos, true; },
                          [&](const in::Text&) { return ++counts_.text, true; },
                          [&](const in::Key& k) {
                              if (k.d != 0) return ++counts_.key_downs, true;
                              return ++counts_.releases_passed, false;
                          },
                          [&](const in::Up&) { return ++counts_.releases_passed, false; },
                          [&](const in::ReleaseAll&) { return ++counts_.releases_passed, false; },
                          [&](const protocol::ViewerVideo&) {
                              ++counts_.reports;
                              base::Instant since = last_drain_report_at_.value_or(*started_);
                              if (now >= since && now - since >= kOnCadence) {
                                  end_drain("reports back on cadence", now);
                              } else {
                                  last_drain_report_at_ = now;
                              }
                              return false;
                          },
                          [](const auto&) { return false; },
                      },
                      message);
}

void InputDrain::check_drain_end(base::Instant now) {
    if (!started_) return;
    base::Instant since = last_drain_report_at_.value_or(*started_);
    base::Instant quiet_end = since + kNoReport;
    base::Instant cap_end = *started_ + kLongestDrain;
    bool quiet = quiet_end < cap_end;
    base::Instant end = quiet ? quiet_end : cap_end;
    if (now >= end) end_drain(quiet ? "no report" : "cap", end);
}

void InputDrain::end_drain(std::string_view why, base::Instant end) {
    if (!started_) return;
    base::Instant began = *started_;
    started_.reset();
    HLOG_INFO(kTarget, "input backlog over: input is injected again", {"session", session_}, {"why", why},
              {"lasted_ms", base::whole_ms(end - began)}, {"dropped", counts_.dropped()}, {"presses", counts_.presses},
              {"key_downs", counts_.key_downs}, {"text", counts_.text}, {"combos", counts_.combos},
              {"wheel", counts_.wheel}, {"abs", counts_.abs}, {"rel", counts_.rel},
              {"releases_passed", counts_.releases_passed}, {"reports", counts_.reports});
}

}  // namespace halvern::core::input_drain
