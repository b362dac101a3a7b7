#pragma once
// The admission's mode, "observe" or "strict": the one vocabulary of the
// key status a viewer reads, the backend's key_mode message and the
// orchestrator's books.

#include <string_view>

namespace halvern::protocol {

enum class AdmissionMode { Observe, Strict };

[[nodiscard]] std::string_view wire_text(AdmissionMode v);

}  // namespace halvern::protocol
