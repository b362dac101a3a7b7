#include "core/session/session/input_path.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "core/session/session/injection_lane.hpp"
#include "core/session/session/session_gate.hpp"
#include "core/session/session/start.hpp"
#include "platform/system_input.hpp"

namespace halvern::core::session {

namespace in = protocol::input;

std::uint64_t InputTallies::counted() const {
    return applied.injected + applied.failed + malformed + oversized + text_too_long + applied.held_back + drained;
}

void note_input_arrival(InputTallies& tallies, base::Instant now) { tallies.bursts.record_input_arrival(now); }

void input_window_summary(InputTallies& t, std::string_view session, base::Instant now) {
    if (!t.window_start) return;
    const base::Instant start = *t.window_start;
    t.window_start.reset();
    const auto window = t.bursts.take_burst_window();
    if (t.counted() != 0) {
        const std::int64_t window_s = now > start ? std::chrono::duration_cast<std::chrono::seconds>(now - start).count() : 0;
        const auto& a = t.applied;
        HLOG_DEBUG(kTarget, "input", {"session", session}, {"window_s", window_s}, {"injected", a.injected},
                   {"abs", a.moves}, {"rel", a.rel}, {"buttons", a.buttons}, {"wheel", a.wheel}, {"keys", a.keys},
                   {"text", a.text}, {"other", a.other}, {"failed", a.failed}, {"malformed", t.malformed},
                   {"oversized", t.oversized}, {"text_too_long", t.text_too_long}, {"held_back", a.held_back},
                   {"drained", t.drained}, {"burst_50ms", window.burst_50ms}, {"gap_max_ms", window.gap_max_ms});
    }
    auto& a = t.applied;
    a.injected = a.moves = a.rel = a.buttons = a.wheel = a.keys = a.text = a.other = a.failed = a.held_back = 0;
    t.malformed = t.oversized = t.text_too_long = t.drained = 0;
}

void note_text_too_long(InputTallies& t, std::string_view session, std::size_t chars, base::Instant now) {
    if (!t.window_start) t.window_start = now;
    ++t.text_too_long;
    if (t.text_too_long_warned) return;
    t.text_too_long_warned = true;
    HLOG_WARN(kTarget,
              "text input longer than any viewer sends: dropped whole, nothing typed (the rest of this session are "
              "counted in the input line)",
              {"session", session}, {"chars", chars}, {"max", kMaxTextChars});
}

void note_malformed_input(InputTallies& t, std::string_view session, std::string_view reason, std::size_t bytes,
                          base::Instant now) {
    if (!t.window_start) t.window_start = now;
    ++t.malformed;
    if (t.malformed_said) return;
    t.malformed_said = true;
    HLOG_DEBUG(kTarget, log::format("malformed input message dropped: {}", reason), {"session", session},
               {"bytes", bytes});
}

namespace {

bool in_range(double v) { return std::isfinite(v) && v >= 0 && v <= 60000; }

std::uint32_t tenths(double ms) {
    if (!std::isfinite(ms) || ms <= 0) return 0;
    return static_cast<std::uint32_t>(std::min(ms * 10, 600000.0));
}

}  // namespace

void note_viewer_latency(control::ControlInputs& cells, double jbuf_ms, double jitter_ms, std::uint32_t frames,
                         std::string_view session) {
    if (!in_range(jbuf_ms) || !in_range(jitter_ms)) {
        HLOG_DEBUG(kTarget, "viewer latency report out of range; clamped", {"session", session}, {"jbuf_ms", jbuf_ms},
                   {"jitter_ms", jitter_ms});
    }
    HLOG_TRACE(kTarget, "viewer latency", {"jbuf_ms", jbuf_ms}, {"jitter_ms", jitter_ms}, {"frames", frames});
    cells.viewer_jbuf_tenths_ms.store(tenths(jbuf_ms), std::memory_order_relaxed);
    cells.jitter_tenths_ms.store(tenths(jitter_ms), std::memory_order_relaxed);
    cells.viewer_frames.fetch_add(frames, std::memory_order_relaxed);
}

std::optional<std::uint32_t> parse_quality_pin(std::string_view q) {
    if (q == "auto") return 0u;
    std::string_view digits = q;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (value == 360 || value == 540 || value == 720 || value == 1080) return value;
    return std::nullopt;
}

std::string input_refusal(std::string_view text, std::string_view error) {
    // Read again only to name the refused message's kind.
    std::string reason = "?";
    if (auto value = base::json::parse(text); value && value->is_object()) {
        if (const auto* t = value->find("t"); t != nullptr && t->is_string()) reason = t->as_string();
    }
    reason += ": ";
    reason += error;
    return reason;
}

std::expected<protocol::InputMessage, std::string> read_input_message(std::string_view text) {
    auto decoded = protocol::decode_input_message(text);
    if (!decoded) return std::unexpected(input_refusal(text, decoded.error().display()));
    if (auto broken = protocol::check_input_limits(*decoded)) return std::unexpected(input_refusal(text, *broken));
    return std::move(*decoded);
}

namespace {

using own_windows::GuestInput;

GuestInput guest_input_of(const protocol::InputMessage& m) {
    GuestInput g;
    std::visit(base::Overload{
                   [&](const in::Move&) { g.kind = GuestInput::Kind::move; },
                   [&](const in::Rel& r) {
                       g.kind = GuestInput::Kind::rel;
                       if (r.s) g.seq = *r.s;
                   },
                   [&](const in::Wheel&) { g.kind = GuestInput::Kind::wheel; },
                   [&](const in::Down&) { g.kind = GuestInput::Kind::down; },
                   [&](const in::Up&) { g.kind = GuestInput::Kind::up; },
                   [&](const in::Key& k) {
                       g.kind = GuestInput::Kind::key;
                       g.key_down = k.d != 0;
                   },
                   [&](const in::Combo&) { g.kind = GuestInput::Kind::combo; },
                   [&](const in::Text&) { g.kind = GuestInput::Kind::text; },
                   [&](const auto&) { g.kind = GuestInput::Kind::other; },
               },
               m);
    return g;
}

// The apply step's view of the session's gate for one message.
class GateView final : public SessionGate {
public:
    GateView(input_session::InputSession& input, const protocol::InputMessage& message)
        : SessionGate(input), message_(message) {}
    bool hotkey_held_back(const GuestInput&) override {
        const auto* key = std::get_if<in::Key>(&message_);
        if (key == nullptr || !input_.owner_hotkeys) return false;
        held_back_ = input_session::filter_owner_hotkey(input_, key->d, key->code, *input_.owner_hotkeys);
        return held_back_;
    }
    own_windows::InjectOutcome admit(const GuestInput&) override {
        auto done = input_session::admit_key_press(input_, message_);
        if (!done) {
            ended_ = true;
            return {own_windows::InjectOutcome::Kind::neither, {}};
        }
        if (!*done) return {own_windows::InjectOutcome::Kind::failed, done->error().message()};
        return {own_windows::InjectOutcome::Kind::injected, {}};
    }

    bool held_back_ = false;
    bool ended_ = false;

private:
    const protocol::InputMessage& message_;
};

// The window reader of a session without one: input lands nowhere of ours.
class NoWindows final : public own_windows::WindowReader {
public:
    std::optional<own_windows::WindowAt> window_under_press(bool) override { return std::nullopt; }
    std::uint8_t mouse_keys_on() override { return 2; }
    std::optional<bool> window_shown(own_windows::WindowHandle) override { return std::nullopt; }
};

void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t want) {
    std::uint64_t cur = cell.load(std::memory_order_relaxed);
    while (cur < want && !cell.compare_exchange_weak(cur, want, std::memory_order_relaxed)) {
    }
}

}  // namespace

// What the lane's thread counted and the window has not taken yet.
struct LaneTallies {
    std::mutex mutex;
    own_windows::InputTallies applied;
};

namespace {

bool is_release(const protocol::InputMessage& m) {
    if (const auto* k = std::get_if<in::Key>(&m)) return k->d == 0;
    return std::holds_alternative<in::Up>(m) || std::holds_alternative<in::ReleaseAll>(m);
}

// Moves the counts of `from` onto `to`; the once-said flags stay.
void take_counts(own_windows::InputTallies& from, own_windows::InputTallies& to) {
    for (auto [a, b] : {std::pair{&to.held_back, &from.held_back}, {&to.failed, &from.failed},
                        {&to.injected, &from.injected}, {&to.moves, &from.moves}, {&to.rel, &from.rel},
                        {&to.wheel, &from.wheel}, {&to.buttons, &from.buttons}, {&to.keys, &from.keys},
                        {&to.text, &from.text}, {&to.other, &from.other}}) {
        *a += std::exchange(*b, 0);
    }
    if (!to.first_not_applied) to.first_not_applied = from.first_not_applied;
}

}  // namespace

InputPath::InputPath(InputPathParts parts, base::Instant task_start)
    : p_(std::move(parts)), drain_(p_.session, task_start), platform_noted_(p_.journal == nullptr) {
    if (p_.lane_bound == 0) return;
    lane_tallies_ = std::make_shared<LaneTallies>();
    // Counted on the lane's thread alone, handed over after each message:
    // the window's reader never waits for an injection.
    auto counted = std::make_shared<own_windows::InputTallies>();
    lane_ = std::make_unique<InjectionLane>(
        p_.session, p_.lane_bound,
        [this, counted](const protocol::InputMessage& m) {
            const bool go_on = inject(m, *counted);
            std::lock_guard lock(lane_tallies_->mutex);
            take_counts(*counted, lane_tallies_->applied);
            return go_on;
        },
        [input = p_.input](const std::function<void()>& inject_all) {
            // The hold outlives the batch: the flush at the batch's end
            // comes before a close of the gate may start.
            auto hold = input->hold_for_batch();
            platform::InjectionBatch batch;
            inject_all();
        });
}

InputPath::~InputPath() { stop_injection(); }

void InputPath::stop_injection() {
    if (lane_) lane_->stop();
}

void InputPath::after_injected(std::function<void()> call) {
    if (lane_) {
        lane_->after_queued(std::move(call));
    } else {
        call();
    }
}

InputTallies& InputPath::tallies() {
    if (lane_tallies_) {
        std::lock_guard lock(lane_tallies_->mutex);
        take_counts(lane_tallies_->applied, tallies_.applied);
    }
    return tallies_;
}

bool InputPath::on_message(std::span<const std::uint8_t> bytes, base::Instant now, bool binary) {
    if (lane_ && lane_->ended()) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (binary) {
        // Never read: what a binary message holds is not input, even when
        // it would read as a message.
        if (!binary_traced_ || now < *binary_traced_ || now - *binary_traced_ >= kBinaryTraceEvery) {
            HLOG_TRACE(kTarget, "binary input message dropped unread: the input contract takes text messages",
                       {"session", p_.session}, {"bytes", bytes.size()}, {"untraced", binary_untraced_});
            binary_traced_ = now;
            binary_untraced_ = 0;
        } else {
            ++binary_untraced_;
        }
        note_malformed_input(tallies_, p_.session, "a binary message (the contract takes text)", bytes.size(), now);
        return true;
    }
    if (bytes.size() > kMaxInputBytes) {
        if (!tallies_.window_start) tallies_.window_start = now;
        ++tallies_.oversized;
        if (!tallies_.oversized_warned) {
            tallies_.oversized_warned = true;
            HLOG_WARN(kTarget,
                      "input message longer than any the contract allows: dropped unread (the rest of this session "
                      "are counted in the input line)",
                      {"session", p_.session}, {"bytes", bytes.size()}, {"max", kMaxInputBytes});
        }
        return true;
    }
    if (!base::is_valid_utf8(text)) {
        note_malformed_input(tallies_, p_.session, "not UTF-8", bytes.size(), now);
        return true;
    }
    // Read once; only a refused message is read again, for its reason.
    auto message = protocol::decode_input_message(text);
    std::optional<std::string_view> broken;
    if (message) broken = protocol::check_input_limits(*message);
    if (!message || broken) {
        const std::string reason = input_refusal(text, message ? std::string(*broken) : message.error().display());
        HLOG_TRACE(kTarget, "bad input json: " + reason, {"bytes", bytes.size()});
        if (reason.starts_with("vis:") && !vis_parse_warned_) {
            vis_parse_warned_ = true;
            HLOG_WARN(kTarget,
                      fmt::format("viewer vis refused by the parser ({}); the background hold keeps its state until "
                                  "the next one",
                                  reason),
                      {"session", p_.session}, {"bytes", bytes.size()});
        }
        note_malformed_input(tallies_, p_.session, reason, bytes.size(), now);
        return true;
    }
    drain_.check_drain_end(now);
    if (drain_.drops(*message, now)) {
        if (!tallies_.window_start) tallies_.window_start = now;
        ++tallies_.drained;
        note_input_arrival(tallies_, now);
        if (const auto* r = std::get_if<in::Rel>(&*message); r != nullptr && r->s) {
            raise_to(p_.counters->highest_applied_move, std::uint64_t{*r->s} + 1);
        }
        return true;
    }
    return apply(*message, now);
}

bool InputPath::apply(const protocol::InputMessage& message, base::Instant now) {
    if (const auto* t = std::get_if<in::Text>(&message)) {
        const std::size_t chars = protocol::scalar_values(t->text);
        if (chars > kMaxTextChars) {
            note_text_too_long(tallies_, p_.session, chars, now);
            return true;
        }
    }
    const bool injected_kind = std::visit(base::Overload{
                                              [](const in::Move&) { return true; },
                                              [](const in::Rel&) { return true; },
                                              [](const in::Wheel&) { return true; },
                                              [](const in::Down&) { return true; },
                                              [](const in::Up&) { return true; },
                                              [](const in::Key&) { return true; },
                                              [](const in::Combo&) { return true; },
                                              [](const in::Text&) { return true; },
                                              [](const in::ReleaseAll&) { return true; },
                                              [](const auto&) { return false; },
                                          },
                                          message);
    if (injected_kind) {
        const bool release_all = std::holds_alternative<in::ReleaseAll>(message);
        if (!release_all && p_.hold) {
            p_.hold->resume_on_activity(bg_hold::HoldTrigger{input_drain::input_wire_tag(message)}, now);
        }
        if (const auto* m = std::get_if<in::Move>(&message); m != nullptr && p_.pointer_evidence) {
            if (!last_position_ || std::abs(m->x - last_position_->first) > 0.001 ||
                std::abs(m->y - last_position_->second) > 0.001) {
                p_.pointer_evidence->pointer_moves.fetch_add(1, std::memory_order_relaxed);
            }
            last_position_ = std::pair{m->x, m->y};
        }
        if (release_all) {
            release_all_ = true;
            HLOG_DEBUG(kTarget, "viewer asked to release everything held", {"session", p_.session});
        }
        if (lane_) return hand_to_lane(message, now);
        note_input_arrival(tallies_, now);
        return input_session::blocking_call([&] { return inject(message, tallies_.applied); });
    }
    apply_other(message, now);
    return true;
}

bool InputPath::hand_to_lane(const protocol::InputMessage& message, base::Instant now) {
    if (lane_->offer(message, is_release(message))) {
        note_input_arrival(tallies_, now);
        return true;
    }
    // The injector is behind by a whole queue: what follows is handled as
    // a backlog after a stall is.
    drain_.start_backlog(message, lane_->queued(), now);
    if (drain_.drops(message, now)) {
        if (!tallies_.window_start) tallies_.window_start = now;
        ++tallies_.drained;
        note_input_arrival(tallies_, now);
    }
    return !lane_->ended();
}

bool InputPath::inject(const protocol::InputMessage& message, own_windows::InputTallies& applied) {
    input_session::InputSession& input = *p_.input;
    GateView gate(input, message);
    NoWindows no_windows;
    own_windows::WindowReader& reader = p_.window_reader ? *p_.window_reader : no_windows;
    own_windows::OwnWindowGuard* guard = p_.window_reader ? input.own_window_guard.get() : nullptr;
    const auto result =
        own_windows::apply_session_input(guard, gate, guest_input_of(message), reader, applied, *p_.counters);
    if (result == own_windows::ApplyResult::held_back && gate.held_back_) ++applied.held_back;
    return !(result == own_windows::ApplyResult::not_injected &&
             (gate.ended_ || input.refused.load(std::memory_order_acquire) ||
              !input.open.load(std::memory_order_acquire)));
}

void InputPath::apply_other(const protocol::InputMessage& message, base::Instant now) {
    std::visit(base::Overload{
                   [&](const in::Quality& q) {
                       auto pin = parse_quality_pin(q.q);
                       if (!pin) {
                           HLOG_DEBUG(kTarget, "unknown quality " + q.q);
                           return;
                       }
                       if (*pin == 0) {
                           HLOG_INFO(kTarget, "viewer set quality", {"pinned", "none"});
                       } else {
                           HLOG_INFO(kTarget, "viewer set quality", {"pinned", *pin});
                       }
                       p_.quality_pin->store(static_cast<std::int32_t>(*pin), std::memory_order_relaxed);
                   },
                   [&](const in::ViewerLatency& l) {
                       note_viewer_latency(*p_.control_inputs, l.jbuf_ms, l.jitter_ms, l.frames, p_.session);
                   },
                   [&](const protocol::ViewerVideo& v) {
                       if (auto trigger = bg_hold::viewer_video_trigger(v.visibility); trigger && p_.hold) {
                           p_.hold->resume_on_activity(*trigger, now);
                       }
                       if (!platform_noted_ && v.platform && p_.journal) {
                           platform_noted_ = journal::note_session_platform(
                               *p_.journal, p_.session, *v.platform, static_cast<std::int64_t>(base::unix_ms_now()));
                       }
                       if (v.frames_received) {
                           const auto since = now > p_.reference ? now - p_.reference : base::Duration::zero();
                           viewer_report::publish_viewer_delivery(
                               *p_.delivery, v,
                               static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::microseconds>(since).count()));
                       } else {
                           HLOG_TRACE(kTarget,
                                      "viewer report without framesReceived: no delivery evidence for drain mode in it",
                                      {"session", p_.session});
                       }
                       auto report = viewer_report::viewer_report_in(reports_, now, v, p_.session, *p_.figures);
                       if (!p_.peer) return;
                       auto offered = p_.peer->try_send(transport::webrtc::control::ViewerReport{std::move(report)});
                       if (offered) return;
                       if (offered.error().why == base::rt::SendFailure::full) {
                           HLOG_DEBUG(kTarget,
                                      "viewer playout report not delivered: the peer's control queue is full (the next "
                                      "one follows in a second)",
                                      {"session", p_.session});
                       } else {
                           HLOG_DEBUG(kTarget, "viewer playout report not delivered: the peer has ended",
                                      {"session", p_.session});
                       }
                   },
                   [&](const in::KeyframeRequest& k) {
                       if (p_.hold) p_.hold->resume_on_activity(bg_hold::HoldTrigger{"kf"}, now);
                       if (viewer_report::honour_viewer_keyframe_request(reports_, now, k.reason, p_.session)) {
                           p_.keyframe_owed->store(true, std::memory_order_release);
                       }
                   },
                   [&](const in::Visibility& v) {
                       if (p_.hold) p_.hold->apply_page_visibility(v.hidden, v.why, now);
                   },
                   [&](const in::ClipboardSync& c) {
                       if (p_.clipboard) {
                           clipboard::forward_clipboard_message(*p_.clipboard, p_.session, {clipboard::ClipboardInput::Sync{c.on}});
                       }
                   },
                   [&](const protocol::ClipboardChunk& c) {
                       if (p_.clipboard) clipboard::forward_clipboard_message(*p_.clipboard, p_.session, {c});
                   },
                   [](const auto&) {},
               },
               message);
}

}  // namespace halvern::core::session
