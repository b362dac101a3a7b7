#pragma once
// The agent's log lines: target "pelago::ice", and the owner's session as
// the field "session" when the configuration names one, so that the
// per-session log files can route them. Used inside `IceAgent` members.

#include "base/log/log.hpp"

#define PELAGO_ICE_LOG(ice_level_, ice_message_, ...)                              \
    do {                                                                           \
        static ::halvern::log::detail::Callsite ice_callsite_{"pelago::ice"};      \
        if (ice_callsite_.enabled(ice_level_)) {                                   \
            this->log_record(ice_level_, ice_message_, {__VA_ARGS__});             \
        }                                                                          \
    } while (0)

#define ICE_ERROR(message, ...) PELAGO_ICE_LOG(::halvern::log::Level::Error, message, __VA_ARGS__)
#define ICE_DEBUG(message, ...) PELAGO_ICE_LOG(::halvern::log::Level::Debug, message, __VA_ARGS__)
#define ICE_TRACE(message, ...) PELAGO_ICE_LOG(::halvern::log::Level::Trace, message, __VA_ARGS__)
