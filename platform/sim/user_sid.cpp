#include "platform/user_sid.hpp"

namespace halvern::platform {

UserSidReader sim_user_sid(std::string sid, SimSidFailure failure) {
    return [sid = std::move(sid), failure]() -> std::expected<std::string, std::string> {
        switch (failure) {
            case SimSidFailure::None: return sid;
            case SimSidFailure::TokenNotOpened: return std::unexpected(std::string("open the process token: Access is denied. (0x80070005)"));
            case SimSidFailure::NoSid: return std::unexpected(std::string("Windows did not report the account's SID"));
            case SimSidFailure::SidNotRead: return std::unexpected(std::string("read the account's SID: The parameter is incorrect. (0x80070057)"));
        }
        return sid;
    };
}

}  // namespace halvern::platform
