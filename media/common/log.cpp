/*
 * Builds a log record from its parts, adds the session as the last field and hands it to the
 * logger.
 */
#include "media/common/log.hpp"

#include <utility>

namespace pelago {

void emit_in_session(halvern::log::Level level, std::string_view target, std::string_view session,
                     std::string message, std::initializer_list<halvern::log::Field> fields) {
    halvern::log::Record record;
    record.level = level;
    record.target = std::string(target);
    record.message = std::move(message);
    // The extra slot lets the session field be added without a reallocation.
    record.fields.reserve(fields.size() + 1);
    record.fields.assign(fields.begin(), fields.end());
    if (!session.empty()) record.fields.emplace_back("session", session);
    halvern::log::emit(std::move(record));
}

}  // namespace pelago
