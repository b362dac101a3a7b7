#pragma once
// The owner's notice when the program cannot start its windows: a modal
// message box with OK and Cancel, and opening a web page for the owner.
// Here the box is a GTK dialog when a display can be opened (GTK is loaded
// for it only then) and the page goes through GIO; the scripted form
// answers as told and opens nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvern::platform {

// What the box gave: 0 (not shown, with the reason), 1 (OK), 2 (Cancel or
// closed).
struct NoticeAnswer {
    int code = 0;
    std::string error;  // when not shown
};
inline constexpr int kNoticeOk = 1;
inline constexpr int kNoticeCancel = 2;

class NoticeSystem {
public:
    virtual ~NoticeSystem() = default;
    // Blocks until the owner answers.
    virtual NoticeAnswer show_message_box(std::string_view caption, std::string_view text) = 0;
    // A result above 32 is success, as the shell's page opening counts it.
    virtual std::int64_t open_page(std::string_view url) = 0;
};

// GTK and GIO.
[[nodiscard]] NoticeSystem& linux_notice_system();

// Scripted: answers `answer` and records what it was shown and asked to open.
class SimNoticeSystem final : public NoticeSystem {
public:
    explicit SimNoticeSystem(int answer, std::int64_t open_result = 42) : answer_(answer), open_result_(open_result) {}
    NoticeAnswer show_message_box(std::string_view caption, std::string_view text) override;
    std::int64_t open_page(std::string_view url) override;

    std::string shown_caption, shown_text, opened;
    int boxes = 0;

private:
    int answer_;
    std::int64_t open_result_;
};

}  // namespace halvern::platform
