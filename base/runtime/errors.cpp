/*
 * Turns the runtime's failures into text and into standard error codes. make_error_code pairs an
 * Errc's number with the one category object, whose methods cast that number back to Errc to pick
 * a message or a condition.
 */
#include "base/runtime/errors.hpp"

#include <string>

namespace halvern::base::rt {

std::string_view to_string(RecvError e) {
    switch (e) {
        case RecvError::empty: return "empty";
        case RecvError::timed_out: return "timed out";
        case RecvError::closed: return "closed";
        case RecvError::lagged: return "lagged";
    }
    // Reached only by a value that is no named enumerator, since each case returns.
    return "unknown";
}

std::string_view to_string(SendFailure e) {
    switch (e) {
        case SendFailure::full: return "full";
        case SendFailure::closed: return "closed";
    }
    return "unknown";
}

namespace {

class RuntimeCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "halvern runtime"; }

    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::timed_out: return "timed out";
            case Errc::panicked: return "panicked";
            case Errc::stopped: return "stopped";
        }
        return "unknown runtime error";
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        // Errc::timed_out, value 1, maps to std::errc::timed_out, so the two compare equal;
        // panicked stays value 2 of this category.
        if (static_cast<Errc>(value) == Errc::timed_out) return std::errc::timed_out;
        return {value, *this};
    }
};

}  // namespace

const std::error_category& runtime_category() {
    // Never destroyed: error codes may still be shown while the process exits.
    static const RuntimeCategory* category = new RuntimeCategory();
    return *category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), runtime_category()}; }

std::string detail::exception_text(std::exception_ptr failure) {
    try {
        // The pointer must not be null; rethrowing is how the stored exception's type is found
        // again.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace halvern::base::rt
