#pragma once
// Log lines of the stack's machines name the session they belong to, so that
// the per-session log files can route them: a text field `session`, taken
// from the machine's configuration member `log_session`. An empty
// `log_session` adds no field (a machine outside any session, or a test).
//
//   PELAGO_DEBUG("pelago::dtls", config_.log_session, "DTLS start", {"role", name});
//
// The level check comes first, as with HLOG; the fields are built only when
// the line is let through.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log/log.hpp"

namespace pelago {

// The record with `fields`, then `session` when it is not empty.
void emit_in_session(halvern::log::Level level, std::string_view target, std::string_view session,
                     std::string message, std::initializer_list<halvern::log::Field> fields);

}  // namespace pelago

#define PELAGO_LOG(pelago_level_, pelago_target_, pelago_session_, pelago_message_, ...)                      \
    do {                                                                                                    \
        static ::halvern::log::detail::Callsite pelago_callsite_{pelago_target_};                           \
        if (pelago_callsite_.enabled(pelago_level_)) {                                                      \
            ::pelago::emit_in_session(pelago_level_, pelago_callsite_.target(), pelago_session_,            \
                                      pelago_message_, {__VA_ARGS__});                                      \
        }                                                                                                   \
    } while (0)

#define PELAGO_ERROR(target, session, message, ...) \
    PELAGO_LOG(::halvern::log::Level::Error, target, session, message, __VA_ARGS__)
#define PELAGO_WARN(target, session, message, ...) \
    PELAGO_LOG(::halvern::log::Level::Warn, target, session, message, __VA_ARGS__)
#define PELAGO_INFO(target, session, message, ...) \
    PELAGO_LOG(::halvern::log::Level::Info, target, session, message, __VA_ARGS__)
#define PELAGO_DEBUG(target, session, message, ...) \
    PELAGO_LOG(::halvern::log::Level::Debug, target, session, message, __VA_ARGS__)
#define PELAGO_TRACE(target, session, message, ...) \
    PELAGO_LOG(::halvern::log::Level::Trace, target, session, message, __VA_ARGS__)
