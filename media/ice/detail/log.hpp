#pragma once
// The agent's log lines: target "pelago::ice", through the stack's
// session-aware helper, with the owner's session from the configuration.
// Used inside `IceAgent` members.

#include "media/common/log.hpp"

#define ICE_ERROR(message, ...) PELAGO_ERROR("pelago::ice", this->config_.log_session, message, __VA_ARGS__)
#define ICE_DEBUG(message, ...) PELAGO_DEBUG("pelago::ice", this->config_.log_session, message, __VA_ARGS__)
#define ICE_TRACE(message, ...) PELAGO_TRACE("pelago::ice", this->config_.log_session, message, __VA_ARGS__)
