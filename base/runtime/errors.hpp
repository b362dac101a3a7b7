#pragma once
// What the runtime's operations answer when they do not deliver: small enums
// for the channels' hot paths, and error codes (category "halvern runtime")
// for the `Error`s of blocking jobs and joined tasks.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace halvern::base::rt {

// Why a receive gave no item.
enum class RecvError : std::uint8_t {
    empty,      // nothing queued yet (try_recv only)
    timed_out,  // the deadline came first
    closed,     // nothing queued and nothing more will come
    lagged,     // a broadcast receiver fell behind and lost items
};

[[nodiscard]] std::string_view to_string(RecvError e);

// Why a try_send refused its item.
enum class SendFailure : std::uint8_t {
    full,    // a bounded channel is at its capacity
    closed,  // nobody will receive it
};

[[nodiscard]] std::string_view to_string(SendFailure e);

// A refused try_send: the reason and the item, handed back.
template <class T>
struct TrySendError {
    SendFailure why;
    T value;
};

// Error codes of blocking jobs and tasks. `timed_out` also compares equal to
// std::errc::timed_out.
enum class Errc {
    timed_out = 1,  // the deadline passed before the job ended
    panicked,       // the job or task ended by an exception
    stopped,        // the pool or runtime stopped before the job or task ended
};

[[nodiscard]] const std::error_category& runtime_category();
[[nodiscard]] std::error_code make_error_code(Errc e);

namespace detail {
// What an exception says ("unknown exception" when it is no std::exception).
[[nodiscard]] std::string exception_text(std::exception_ptr failure);
}  // namespace detail

}  // namespace halvern::base::rt

template <>
struct std::is_error_code_enum<halvern::base::rt::Errc> : std::true_type {};
