#pragma once
// What the X11 monitor source does while its screen shows no change. XDamage
// sends nothing for a still screen, and nothing either for a server that has
// stopped (a hung display): without a look of our own the two cannot be told
// apart, and a viewer of a hung display sees its last picture as if it
// played. So while nothing changes the source asks the server for a round
// trip once a period: when it answers, the unchanged picture is given again
// (a repeat, which costs the encoder next to nothing), which keeps a still
// screen's video going at a low rate; when it does not answer within its
// deadline, nothing is given, so the viewer sees the picture stop, and the
// source says once that its display stopped answering and once that it
// answers again. No clock inside: the caller says when.

#include <chrono>
#include <optional>

namespace halvern::platform::x11 {

class StillScreen {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    // One repeat a second keeps a still screen's video going; an answer
    // later than two seconds is a server that stopped.
    static constexpr Duration kRepeatEvery = std::chrono::seconds(1);
    static constexpr Duration kAnswerWithin = std::chrono::seconds(2);

    explicit StillScreen(Duration repeat_every = kRepeatEvery, Duration answer_within = kAnswerWithin)
        : repeat_every_(repeat_every), answer_within_(answer_within) {}

    // A picture was given at `now` (a change or a repeat): the next repeat
    // falls due a period on.
    void given(TimePoint now);
    // Whether the server should be asked now: a repeat is due and no
    // question is still open.
    [[nodiscard]] bool ask_due(TimePoint now) const;
    // The question went out at `now`.
    void asked(TimePoint now);
    [[nodiscard]] bool asking() const { return asked_at_.has_value(); }

    struct Heard {
        bool again = false;   // it answered after it had stopped answering: say so
        bool repeat = false;  // no picture for a period: give the unchanged one again
    };
    // The server's answer to the open question came in.
    [[nodiscard]] Heard answered(TimePoint now);
    // True once for each silence: the open question is past its deadline
    // at `now` (the caller says that the display stopped answering).
    [[nodiscard]] bool fell_silent(TimePoint now);
    [[nodiscard]] bool silent() const { return silent_; }
    // Another request of the caller's went unanswered past the deadline,
    // or was answered after that: true when this starts, or ends, a silence
    // (one told once, whichever request found it).
    [[nodiscard]] bool note_silence();
    [[nodiscard]] bool note_answer();

    // When the caller should look again: the next repeat's time, or the
    // open question's deadline; none while a silence is known (only the
    // answer, on the connection, wakes it then).
    [[nodiscard]] std::optional<TimePoint> next_look() const;

private:
    Duration repeat_every_;
    Duration answer_within_;
    std::optional<TimePoint> last_given_;
    std::optional<TimePoint> asked_at_;
    bool silent_ = false;
};

}  // namespace halvern::platform::x11
