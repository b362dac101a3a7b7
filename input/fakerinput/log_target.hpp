#pragma once
// The log targets of the FakerInput driver backend: its own, which the input
// library's backend and typing worker write under too, and that of the
// driver's device on the system.

namespace halvern::input::fakerinput {

inline constexpr const char* kTarget = "halvern_input::fakerinput";
inline constexpr const char* kPlatform = "halvern_input::fakerinput::platform";

}  // namespace halvern::input::fakerinput
