#pragma once
// A session's capturer behind a lock that marks itself poisoned when a
// holder leaves it by an exception; a poisoned lock is used all the same.
// Shared by the session's start, its encode thread's pipeline supervisor
// (which holds it through a whole capture restart) and its capture-stop
// jobs, which try it without waiting.

#include <memory>

#include "base/poison_mutex.hpp"
#include "capture/capturer/capturer.hpp"

namespace halvern::core::pipeline {

using CapturerCell = base::PoisonMutex<std::unique_ptr<capture::Capturer>>;
using SharedCapturerCell = std::shared_ptr<CapturerCell>;

}  // namespace halvern::core::pipeline
