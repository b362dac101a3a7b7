#include "app/src/window/trusted/trusted_commands.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/async.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::app::trusted {

namespace agent = core::agent;
using commands::Answer;
using commands::CallInputs;

namespace {

constexpr std::string_view kTarget = "halvern_app_lib::trusted";

std::string refusal_answer_text(TrustedRefusal r) { return std::string(core::agent_text::trusted_refusal_code(r)); }

std::optional<std::uint64_t> require_window_token(std::string_view command, const std::optional<std::string>& text) {
    auto token = parse_window_token(command, text);
    if (!token) HLOG_DEBUG(kTarget, "trusted devices: refused session (no usable window token from the dialog)",
                           {"command", command});
    return token;
}

std::optional<core::text::KeyId> require_key_id(std::string_view command, const std::string& text) {
    auto id = core::viewer_keys::parse_key_b64(text);
    if (!id) HLOG_DEBUG(kTarget, "trusted devices: refused not_found (not a key_id)", {"command", command},
                        {"len", text.size()});
    return id;
}

std::string kid_of(const TrustedAsk& ask) {
    return std::visit(base::Overload{[](const TrustedAsk::Remove& r) { return r.key_id.text.substr(0, 8); },
                                     [](const TrustedAsk::Confirm& c) { return c.key_id.text.substr(0, 8); },
                                     [](const TrustedAsk::AttemptAllow& a) { return a.key_id.text.substr(0, 8); },
                                     [](const TrustedAsk::AttemptHide& h) { return h.key_id.text.substr(0, 8); },
                                     [](const auto&) { return std::string("-"); }},
                      ask.v);
}

// Sends the ask and turns its outcome into the page's answer.
base::rt::Awaitable<Answer> finish(agent::AgentControl control, TrustedAsk ask, std::string command,
                                   base::rt::Timers& timers, bool counts) {
    auto asked = ask_trusted(std::move(control), std::move(ask), std::move(command), timers);
    auto outcome = co_await std::move(asked);
    if (!outcome) co_return std::unexpected(refusal_answer_text(outcome.error()));
    co_return counts ? std::to_string(*outcome) : std::string("null");
}

#define HLV_CO_TRY(var, expr)                                                \
    auto var##_step = (expr);                                                \
    if (!var##_step) co_return Answer(std::unexpected(var##_step.error())); \
    auto var = std::move(*var##_step)

}  // namespace

std::optional<std::uint64_t> parse_window_token(std::string_view command, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    if (t.starts_with('+')) t.remove_prefix(1);
    bool ok = !t.empty();
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            ok = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!ok) {
        HLOG_DEBUG(kTarget, "trusted devices: a token that is not a number; it matches no window", {"command", command});
        return std::nullopt;
    }
    return value;
}

base::rt::Awaitable<TrustedOutcome> ask_trusted(agent::AgentControl control, TrustedAsk ask, std::string command,
                                                base::rt::Timers& timers) {
    constexpr std::string_view kCore = "halvern_core::trusted";
    std::string kid = kid_of(ask);
    auto [tx, rx] = base::rt::oneshot<agent::TrustedAnswer>();
    TrustedOutcome outcome = std::unexpected(TrustedRefusal::Refused);
    if (!control.commands.try_send(agent::AgentCommand{agent::AgentCommand::Trusted{{std::move(ask), std::move(tx)}}})) {
        HLOG_WARN(kCore, "trusted devices: the agent has stopped; refused", {"ask", command}, {"kid", kid});
    } else {
        // (no temporaries inside a co_await expression: GCC 12 destroys them twice)
        base::rt::Deadline deadline = timers.after(kAnswerWait);
        auto answer = co_await rx.recv(deadline);
        if (answer) {
            outcome = *answer;
        } else if (answer.error() == base::rt::RecvError::timed_out) {
            HLOG_WARN(kCore,
                      "trusted devices: no answer within the limit (the orchestrator is busy or the write is slow); "
                      "answered slow",
                      {"ask", command}, {"kid", kid},
                      {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait).count()});
            outcome = std::unexpected(TrustedRefusal::Slow);
        } else {
            HLOG_WARN(kCore, "trusted devices: the orchestrator dropped the request unanswered; refused", {"ask", command},
                      {"kid", kid});
        }
    }
    if (outcome) {
        HLOG_DEBUG(kTarget, "trusted devices: done", {"command", command}, {"kid", kid}, {"removed", *outcome});
    } else {
        auto code = core::agent_text::trusted_refusal_code(outcome.error());
        HLOG_DEBUG(kTarget, fmt::format("trusted devices: refused ({})", code), {"command", command}, {"kid", kid},
                   {"code", code});
    }
    co_return outcome;
}

void register_trusted_commands(commands::Dispatcher& d, base::rt::Timers& timers) {
    base::rt::Timers* t = &timers;
    d.async("set_trusted_mode", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(enabled, in.flag("enabled"));
        HLV_CO_TRY(token, in.opt_text("token"));
        auto window = parse_window_token("set_trusted_mode", token);
        core::agent::TrustedAsk ask{TrustedAsk::SetMode{enabled, window}};
        auto done = finish(*control, std::move(ask), "set_trusted_mode", *t, false);
        co_return co_await std::move(done);
    });
    d.async("confirm_trusted_device", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(key, in.text("keyId"));
        HLV_CO_TRY(token, in.text("token"));
        auto id = require_key_id("confirm_trusted_device", key);
        if (!id) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::NotFound)));
        auto window = require_window_token("confirm_trusted_device", token);
        if (!window) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::Session)));
        core::agent::TrustedAsk ask{TrustedAsk::Confirm{*id, *window}};
        auto done = finish(*control, std::move(ask), "confirm_trusted_device", *t, false);
        co_return co_await std::move(done);
    });
    d.async("remove_trusted_device", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(key, in.text("keyId"));
        auto id = require_key_id("remove_trusted_device", key);
        if (!id) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::NotFound)));
        core::agent::TrustedAsk ask{TrustedAsk::Remove{*id}};
        auto done = finish(*control, std::move(ask), "remove_trusted_device", *t, true);
        co_return co_await std::move(done);
    });
    d.async("remove_person", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(person, in.integer("telegramUserId"));
        core::agent::TrustedAsk ask{TrustedAsk::RemovePerson{person}};
        auto done = finish(*control, std::move(ask), "remove_person", *t, true);
        co_return co_await std::move(done);
    });
    d.async("attempt_allow", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(person, in.integer("telegramUserId"));
        HLV_CO_TRY(key, in.text("keyId"));
        HLV_CO_TRY(token, in.text("token"));
        HLV_CO_TRY(second_step, in.flag("secondStep"));
        HLV_CO_TRY(role_text, in.text("role"));
        std::optional<agent::Role> role;
        if (role_text == "owner") role = agent::Role::Owner;
        if (role_text == "guest") role = agent::Role::Guest;
        if (!role) {
            HLOG_DEBUG(kTarget, "trusted devices: attempt_allow refused role (not a role's name)",
                       {"len", role_text.size()});
            co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::Role)));
        }
        auto id = require_key_id("attempt_allow", key);
        if (!id) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::NotFound)));
        auto window = require_window_token("attempt_allow", token);
        if (!window) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::Session)));
        core::agent::TrustedAsk ask{TrustedAsk::AttemptAllow{person, *id, *window, second_step, *role}};
        auto done = finish(*control, std::move(ask), "attempt_allow", *t, false);
        co_return co_await std::move(done);
    });
    d.async("attempt_hide", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(person, in.integer("telegramUserId"));
        HLV_CO_TRY(key, in.text("keyId"));
        HLV_CO_TRY(token, in.text("token"));
        auto id = require_key_id("attempt_hide", key);
        if (!id) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::NotFound)));
        auto window = require_window_token("attempt_hide", token);
        if (!window) co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::Session)));
        core::agent::TrustedAsk ask{TrustedAsk::AttemptHide{person, *id, *window}};
        auto done = finish(*control, std::move(ask), "attempt_hide", *t, false);
        co_return co_await std::move(done);
    });
    d.async("repair_trusted", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(action, in.text("action"));
        HLV_CO_TRY(token, in.opt_text("token"));
        core::agent::RepairStep step;
        if (action == "reset") {
            step.v = core::agent::RepairStep::Reset{};
        } else if (action == "reopen") {
            step.v = core::agent::RepairStep::Reopen{};
        } else if (action == "restore") {
            auto window = parse_window_token("repair_trusted(restore)", token);
            if (!window) {
                HLOG_DEBUG(kTarget, "trusted devices: restore refused session (no window token from the dialog)");
                co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::Session)));
            }
            step.v = core::agent::RepairStep::Restore{*window};
        } else {
            HLOG_DEBUG(kTarget, "trusted devices: refused, not a repair this build knows", {"action", action});
            co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::Refused)));
        }
        core::agent::TrustedAsk ask{TrustedAsk::Repair{step}};
        auto done = finish(*control, std::move(ask), "repair_trusted", *t, false);
        co_return co_await std::move(done);
    });
    d.async("leave_party", [t](CallInputs in) -> base::rt::Awaitable<Answer> {
        HLV_CO_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_CO_TRY(party, in.text("partyId"));
        auto id = core::viewer_keys::is_canonical_id(party);
        if (!id) {
            HLOG_DEBUG(kTarget, "trusted devices: leave_party refused not_found (not a party id)",
                       {"len", party.size()});
            co_return Answer(std::unexpected(refusal_answer_text(TrustedRefusal::NotFound)));
        }
        core::agent::TrustedAsk ask{TrustedAsk::PartyLeave{*id}};
        auto done = finish(*control, std::move(ask), "leave_party", *t, true);
        co_return co_await std::move(done);
    });
}

}  // namespace halvern::app::trusted
