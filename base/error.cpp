/*
 * Builds errors as a list of messages, outermost first, with the system code kept beside it as
 * context is added.
 */
#include "base/error.hpp"

#include <cerrno>

namespace halvern::base {

Error::Error(std::string message) : chain_{std::move(message)} {}

Error::Error(std::error_code code) : chain_{code.message()}, code_(code) {}

Error::Error(std::string message, std::error_code code) : chain_{std::move(message)}, code_(code) {}

Error Error::context(std::string context) const& {
    Error out = *this;
    // The copy goes through the rvalue overload, so the original error stays unchanged.
    return std::move(out).context(std::move(context));
}

Error Error::context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
}

const std::string& Error::message() const {
    // A default-constructed error has no messages, yet the returned reference must refer to a
    // string that outlives the call.
    static const auto* empty = new std::string();  // never destroyed, like the errors that name it
    return chain_.empty() ? *empty : chain_.front();
}

std::string Error::display() const {
    std::string out;
    for (const auto& part : chain_) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

// errno is read here, so call this before anything else can overwrite it.
Error last_os_error() { return Error(std::error_code(errno, std::system_category())); }

}  // namespace halvern::base
