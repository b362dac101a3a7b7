#pragma once
// Starting a record's named background thread, behind a seam so that tests
// can make the start fail or run the body themselves.

#include <functional>
#include <string>

#include "base/error.hpp"

namespace halvern::core::records {

// Starts `body` on a thread named `name` that is not joined; fails with the
// system's error when no thread can be created.
using ThreadStarter = std::function<base::Result<void>(std::string name, std::function<void()> body)>;

// The real one: a detached named thread whose escaping exception is
// reported as a panic.
[[nodiscard]] ThreadStarter detached_thread_starter();

}  // namespace halvern::core::records
