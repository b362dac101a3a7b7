#pragma once
// The account that runs this program, as the SID text that names it in the
// helper's install folder and task. Here the user id stands in the SID form
// that Samba gives Unix users: "S-1-22-1-{uid}".

#include <expected>
#include <functional>
#include <string>

namespace halvern::platform {

using UserSidReader = std::function<std::expected<std::string, std::string>()>;

[[nodiscard]] std::expected<std::string, std::string> read_user_sid();

// Scripted failures with the texts a token read gives.
enum class SimSidFailure { None, TokenNotOpened, NoSid, SidNotRead };
[[nodiscard]] UserSidReader sim_user_sid(std::string sid, SimSidFailure failure = SimSidFailure::None);

}  // namespace halvern::platform
