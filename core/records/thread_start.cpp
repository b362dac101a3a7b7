/*
 * Launches a named thread that runs on its own, and turns a failed launch into an error value.
 */
#include "core/records/thread_start.hpp"

#include <system_error>

#include "base/thread.hpp"

namespace halvern::core::records {

ThreadStarter detached_thread_starter() {
    return [](std::string name, std::function<void()> body) -> base::Result<void> {
        try {
            base::spawn_thread(std::move(name), std::move(body)).detach();
        } catch (const std::system_error& e) {
            // Other exception types leave the lambda unconverted.
            return base::fail(base::Error(e.code()));
        }
        return {};
    };
}

}  // namespace halvern::core::records
