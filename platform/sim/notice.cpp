#include "platform/notice.hpp"

namespace halvern::platform {

NoticeAnswer SimNoticeSystem::show_message_box(std::string_view caption, std::string_view text) {
    ++boxes;
    shown_caption = caption;
    shown_text = text;
    if (answer_ == 0) return {0, "no display (scripted)"};
    return {answer_, {}};
}

std::int64_t SimNoticeSystem::open_page(std::string_view url) {
    opened = url;
    return open_result_;
}

}  // namespace halvern::platform
