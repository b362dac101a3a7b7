/*
 * Builds a log record from a target, a message and fields, and hands it to the logging library.
 * The macros wrap that in a level check, so a disabled line costs little more than the check.
 */
#pragma once
// Log lines of the SCTP machines. Every record carries the session it
// belongs to as the field "session" (from `TransportConfig::log_session`;
// none when that is empty), so that per-session logs can route it.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log/log.hpp"

namespace pelago::sctp::detail {

inline void emit_log(halvern::log::Level level, std::string_view target, const std::string& session,
                     std::string message, std::initializer_list<halvern::log::Field> fields) {
    halvern::log::Record r;
    r.level = level;
    r.target = std::string(target);
    r.message = std::move(message);
    r.fields.reserve(fields.size() + 1);
    // The session goes in ahead of the caller's fields; the extra slot reserved above is for it.
    if (!session.empty()) r.fields.emplace_back("session", std::string_view(session));
    r.fields.insert(r.fields.end(), fields.begin(), fields.end());
    halvern::log::emit(std::move(r));
}

}  // namespace pelago::sctp::detail

// Each place of use gets its own static callsite, initialised the first time control reaches it.
// The session, message and field expressions are evaluated only when the level is enabled, so they
// must not have side effects the program relies on. The do/while wrapper makes the macro a single
// statement, usable in an unbraced if/else.
#define SCTP_LOG(sctp_level_, sctp_session_, sctp_message_, ...)                                          \
    do {                                                                                                 \
        static ::halvern::log::detail::Callsite sctp_callsite_{"pelago::sctp"};                           \
        if (sctp_callsite_.enabled(sctp_level_)) {                                                       \
            ::pelago::sctp::detail::emit_log(sctp_level_, sctp_callsite_.target(), sctp_session_, sctp_message_, \
                                             {__VA_ARGS__});                                             \
        }                                                                                                \
    } while (0)

#define SCTP_DEBUG(session, message, ...) SCTP_LOG(::halvern::log::Level::Debug, session, message, __VA_ARGS__)
#define SCTP_TRACE(session, message, ...) SCTP_LOG(::halvern::log::Level::Trace, session, message, __VA_ARGS__)
