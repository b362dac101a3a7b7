// The clipboard over X11. X has no clipboard object to open: the CLIPBOARD
// selection has an owner, a client that answers conversion requests. So a
// read's "open" asks the owner for its targets and its text (and counts as
// held while the owner does not answer), a write takes the selection and
// this window then serves the text for as long as it owns it, and a change
// is an owner change that XFixes reports.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/x11_display.hpp"

namespace halvern::platform {
namespace {

constexpr const char* kLogTarget = "halvern_clipboard::windows_impl";
using Clock = std::chrono::steady_clock;
// How long one read attempt waits for the owner's answer; the reader's
// retries (12, 25 ms apart) then make a silent owner a busy clipboard.
constexpr auto kAnswerWait = std::chrono::milliseconds(100);
// More than the reader ever takes (it stops at 131,073 bytes): the rest of
// a huge transfer is not fetched.
constexpr std::size_t kMaxFetchBytes = 1 << 20;

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) base::append_utf8(out, b);
    return out;
}

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = base::next_code_point(text, pos);
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return out;
}

class X11Clipboard final : public ClipboardSystem {
public:
    explicit X11Clipboard(std::string display_name) : display_name_(std::move(display_name)) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~X11Clipboard() override {
        if (display_ && window_ != None && !display_->lost()) XDestroyWindow(dpy_, window_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    // The connection is made here, by the clipboard thread's start, so that
    // a process that never uses the clipboard never talks to the X server.
    ClipboardStep create_window() override {
        if (wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
        auto opened = x11::Display::open(display_name_);
        if (!opened) return std::unexpected(opened.error().display());
        display_.emplace(std::move(*opened));
        dpy_ = display_->get();
        int error_base = 0;
        if (!XFixesQueryExtension(dpy_, &xfixes_base_, &error_base)) {
            return std::unexpected(std::string("the X server has no XFixes extension"));
        }
        clipboard_ = atom("CLIPBOARD");
        utf8_ = atom("UTF8_STRING");
        text_ = atom("TEXT");
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        incr_ = atom("INCR");
        transfer_ = atom("HALVERN_CLIPBOARD");
        clock_ = atom("HALVERN_TIME");
        x11::ErrorTrap trap(dpy_);
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attrs);
        XStoreName(dpy_, window_, "Halvern clipboard");
        if (auto made = trap.check("XCreateWindow"); !made) return std::unexpected(made.error().display());
        return {};
    }

    ClipboardStep add_listener() override {
        x11::ErrorTrap trap(dpy_);
        XFixesSelectSelectionInput(dpy_, window_, clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        if (auto listened = trap.check("XFixesSelectSelectionInput"); !listened) {
            return std::unexpected(listened.error().display());
        }
        return {};
    }

    ClipboardMessage next_message() override {
        for (;;) {
            if (!pending_.empty()) {
                auto m = pending_.front();
                pending_.pop_front();
                return m;
            }
            while (!display_->lost() && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle_event(ev);
            }
            if (!pending_.empty()) continue;
            if (display_->lost()) return {ClipboardMessage::Kind::ended, -1};
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return {ClipboardMessage::Kind::ended, -1};
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                if (::read(wake_fd_, &count, sizeof count) == sizeof count) return {ClipboardMessage::Kind::wake, 0};
            }
            if (fds[0].revents & (POLLERR | POLLHUP)) return {ClipboardMessage::Kind::ended, -1};
            if (fds[0].revents & POLLIN) {
                // Reads what came; a dead server shows as a lost connection.
                XEventsQueued(dpy_, QueuedAfterReading);
                if (display_->lost()) return {ClipboardMessage::Kind::ended, -1};
            }
        }
    }

    ClipboardStep post_wake() override {
        const std::uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) != sizeof one) {
            return std::unexpected(fmt::format("eventfd write: {}", std::strerror(errno)));
        }
        return {};
    }

    std::uint32_t sequence_number() override { return sequence_; }

    bool open(Use use) override {
        fetched_.reset();
        open_error_.clear();
        if (use == Use::write) return true;
        const Window owner = XGetSelectionOwner(dpy_, clipboard_);
        last_owner_ = owner;
        if (owner == None) {
            fetched_ = Fetched{};
            return true;
        }
        if (owner == window_) {
            fetched_ = Fetched{owned_.has_value(), 4, owned_.value_or(std::string())};
            return true;
        }
        auto targets = convert(targets_);
        if (!targets) {
            open_error_ = targets.error();
            return false;
        }
        Fetched f;
        f.formats = static_cast<int>(targets->data.size() / sizeof(Atom));
        auto has = [&](Atom a) {
            const auto* atoms = reinterpret_cast<const Atom*>(targets->data.data());
            return std::find(atoms, atoms + f.formats, a) != atoms + f.formats;
        };
        // A target list that names no text at all: no text, without asking.
        const bool any_text = has(utf8_) || has(XA_STRING) || has(text_) || f.formats == 0;
        if (any_text) {
            auto text = convert(utf8_);
            if (text && text->type == utf8_) {
                f.has_text = true;
                f.text = std::move(text->data);
            } else if (auto latin = convert(XA_STRING); latin && latin->type == XA_STRING) {
                f.has_text = true;
                f.text = latin1_to_utf8(latin->data);
            } else if (!text && text.error() == kSilent) {
                open_error_ = text.error();
                return false;
            }
        }
        fetched_ = std::move(f);
        return true;
    }

    std::string open_error() override { return open_error_; }

    std::optional<std::string> holder() override {
        if (last_owner_ == None) return std::nullopt;
        return fmt::format("0x{:x}", last_owner_);
    }

    ClipboardStep close() override {
        XFlush(dpy_);
        return {};
    }

    bool has_unicode_text() override { return fetched_ && fetched_->has_text; }
    int count_formats() override { return fetched_ ? fetched_->formats : 0; }

    std::expected<ClipboardBlock, std::string> text_block() override {
        if (!fetched_ || !fetched_->has_text) return std::unexpected(std::string("no text on the clipboard"));
        block_ = base::utf8_to_utf16(fetched_->text);
        block_.push_back(u'\0');
        return ClipboardBlock{block_.size() * 2, block_.data()};
    }
    void unlock_text_block() override {}

    ClipboardStep empty() override { return {}; }

    ClipboardStep set_text(std::u16string units) override {
        if (!units.empty() && units.back() == u'\0') units.pop_back();
        std::string text = base::utf16_to_utf8_lossy(units);
        auto when = server_time();
        if (!when) return std::unexpected(when.error());
        x11::ErrorTrap trap(dpy_);
        XSetSelectionOwner(dpy_, clipboard_, window_, *when);
        if (auto set = trap.check("XSetSelectionOwner"); !set) return std::unexpected(set.error().display());
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
            return std::unexpected(std::string("XSetSelectionOwner: another client kept the clipboard"));
        }
        owned_ = std::move(text);
        owned_since_ = *when;
        // The owner change XFixes reports for this write counts as this
        // change, so the number given for the write is the one its notice
        // carries.
        ++sequence_;
        own_change_pending_ = true;
        return {};
    }

private:
    struct Fetched {
        bool has_text = false;
        int formats = 0;
        std::string text;
    };
    struct Converted {
        Atom type = None;
        std::string data;
    };
    static constexpr const char* kSilent = "the clipboard's owner did not answer";

    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    void handle_event(XEvent& ev) {
        if (ev.type == xfixes_base_ + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            if (n.selection != clipboard_) return;
            if (n.owner == window_ && own_change_pending_) {
                own_change_pending_ = false;
            } else {
                ++sequence_;
            }
            if (n.owner != window_) owned_.reset();
            pending_.push_back({ClipboardMessage::Kind::changed, 0});
            return;
        }
        switch (ev.type) {
            case SelectionRequest:
                serve(ev.xselectionrequest);
                break;
            case SelectionClear:
                if (ev.xselectionclear.selection == clipboard_) owned_.reset();
                break;
            default:
                break;
        }
    }

    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property == None ? req.target : req.property;
        x11::ErrorTrap trap(dpy_);
        if (req.selection == clipboard_ && owned_) {
            const std::size_t room = static_cast<std::size_t>(std::max<long>(XMaxRequestSize(dpy_), 4096)) * 4 - 256;
            if (req.target == targets_) {
                const Atom list[] = {targets_, timestamp_, utf8_, XA_STRING, text_};
                XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 5);
                reply.property = property;
            } else if (req.target == timestamp_) {
                const long when = static_cast<long>(owned_since_);
                XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&when), 1);
                reply.property = property;
            } else if (req.target == utf8_ || req.target == text_ || req.target == XA_STRING) {
                const std::string data = req.target == XA_STRING ? utf8_to_latin1(*owned_) : *owned_;
                // A text over one request's room is refused rather than sent
                // in pieces: the texts written here stay far below it.
                if (data.size() <= room) {
                    XChangeProperty(dpy_, req.requestor, property, req.target == XA_STRING ? XA_STRING : utf8_, 8,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size()));
                    reply.property = property;
                } else {
                    HLOG_DEBUG(kLogTarget, "clipboard: a text too large for one transfer is not served",
                               {"bytes", data.size()});
                }
            }
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
        (void)trap.check("serving the clipboard");
    }

    // Waits for an event `match` accepts, serving everything else meanwhile.
    template <class Match>
    bool wait_for(XEvent& out, Clock::time_point deadline, Match match) {
        for (;;) {
            while (!display_->lost() && XPending(dpy_) > 0) {
                XNextEvent(dpy_, &out);
                if (match(out)) return true;
                handle_event(out);
            }
            if (display_->lost()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            if (fd.revents & (POLLERR | POLLHUP)) return false;
            XEventsQueued(dpy_, QueuedAfterReading);
        }
    }

    std::expected<Converted, std::string> read_property(bool remove) {
        Converted out;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, window_, transfer_, 0, static_cast<long>(kMaxFetchBytes / 4), remove ? True : False,
                               AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
            return std::unexpected(std::string("XGetWindowProperty failed"));
        }
        out.type = type;
        if (data) {
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            if (format == 32 && type == XA_ATOM) {
                // Atoms come as longs; keep them as Atom values.
                const auto* longs = reinterpret_cast<const long*>(data);
                std::vector<Atom> atoms(longs, longs + items);
                out.data.assign(reinterpret_cast<const char*>(atoms.data()), atoms.size() * sizeof(Atom));
            } else {
                out.data.assign(reinterpret_cast<const char*>(data), items * unit);
            }
            XFree(data);
        }
        return out;
    }

    std::expected<Converted, std::string> convert(Atom target) {
        XDeleteProperty(dpy_, window_, transfer_);
        XConvertSelection(dpy_, clipboard_, target, transfer_, window_, CurrentTime);
        XFlush(dpy_);
        auto deadline = Clock::now() + kAnswerWait;
        XEvent ev;
        const bool answered = wait_for(ev, deadline, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                   e.xselection.selection == clipboard_;
        });
        if (!answered) return std::unexpected(std::string(kSilent));
        if (ev.xselection.property == None) return Converted{};  // the owner has no such form
        auto first = read_property(true);
        if (!first || first->type != incr_) return first;
        // Incremental: each new value of the property is the next piece,
        // an empty one the end.
        Converted whole;
        for (;;) {
            deadline = Clock::now() + kAnswerWait;
            const bool more = wait_for(ev, deadline, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == transfer_ &&
                       e.xproperty.state == PropertyNewValue;
            });
            if (!more) return std::unexpected(std::string(kSilent));
            auto piece = read_property(true);
            if (!piece) return piece;
            if (piece->data.empty()) break;
            whole.type = piece->type;
            if (whole.data.size() < kMaxFetchBytes) whole.data += piece->data;
        }
        return whole;
    }

    // The server's time now, from a property change of our own.
    std::expected<Time, std::string> server_time() {
        XChangeProperty(dpy_, window_, clock_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy_);
        XEvent ev;
        if (!wait_for(ev, Clock::now() + std::chrono::seconds(1), [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == clock_;
            })) {
            return std::unexpected(std::string("the X server did not answer"));
        }
        return ev.xproperty.time;
    }

    std::string display_name_;
    std::optional<x11::Display> display_;
    ::Display* dpy_ = nullptr;
    int xfixes_base_ = 0;
    int wake_fd_ = -1;
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None, text_ = None, targets_ = None, timestamp_ = None, incr_ = None,
         transfer_ = None, clock_ = None;
    std::deque<ClipboardMessage> pending_;
    std::uint32_t sequence_ = 0;
    bool own_change_pending_ = false;
    std::optional<std::string> owned_;
    Time owned_since_ = CurrentTime;
    std::optional<Fetched> fetched_;
    std::u16string block_;
    std::string open_error_;
    Window last_owner_ = None;
};

}  // namespace

std::shared_ptr<ClipboardSystem> make_x11_clipboard(std::string display) {
    return std::make_shared<X11Clipboard>(std::move(display));
}

}  // namespace halvern::platform
