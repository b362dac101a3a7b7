// A stand-in game for the helper's desktop tests. Run under a name that
// begins with "launcher" it starts "game.exe" beside it and exits (or, with
// a file "launcher.stay" beside it, stays until "launcher.cmd" says
// "exit N"). Under any other name it shows a window of the class written in
// "{name}.class" beside it (else "HalvernTestGame"); "overlay" names make
// an always-on-top window, click-through when "{name}.clickthrough" exists.
// It answers WM_DELETE_WINDOW by exiting and _NET_WM_PING by pong, and
// takes commands from "{name}.cmd" beside it (read, then removed): "hang"
// (stops reading events), "unmap", "map", "ignore-close", "exit N".
// "{name}.fakepid" puts that number in _NET_WM_PID: a claim, not the truth.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The next command, once.
std::string take_command(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return "";
    auto text = read_file(p);
    fs::remove(p, ec);
    return text;
}

int exit_code_of(const std::string& command) { return std::atoi(command.substr(5).c_str()); }

int run_launcher(const fs::path& dir, const std::string& name) {
    auto game = (dir / "game.exe").string();
    char* argv[] = {game.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, game.c_str(), nullptr, nullptr, argv, environ) != 0) return 3;
    if (!fs::exists(dir / "launcher.stay")) return 0;
    while (true) {
        auto command = take_command(dir / (name + ".cmd"));
        if (command.rfind("exit ", 0) == 0) return exit_code_of(command);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int run_window(const fs::path& dir, const std::string& name) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 4;
    // Closed on every way out, so a sanitised build's leak check at exit
    // does not turn a clean exit into a failed one.
    std::unique_ptr<Display, decltype(&XCloseDisplay)> closes(d, &XCloseDisplay);
    bool overlay = name.rfind("overlay", 0) == 0;
    std::string cls = fs::exists(dir / (name + ".class")) ? read_file(dir / (name + ".class"))
                                                          : overlay ? "HalvernTestOverlay" : "HalvernTestGame";
    Window root = DefaultRootWindow(d);
    XSetWindowAttributes a{};
    a.background_pixel = overlay ? BlackPixel(d, 0) : WhitePixel(d, 0);
    a.event_mask = StructureNotifyMask;
    unsigned w = overlay ? 400 : 640, h = overlay ? 300 : 480;
    Window win = XCreateWindow(d, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWEventMask, &a);
    XClassHint hint{const_cast<char*>(name.c_str()), const_cast<char*>(cls.c_str())};
    XSetClassHint(d, win, &hint);
    XStoreName(d, win, name.c_str());
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    Atom list[] = {del, ping};
    XSetWMProtocols(d, win, list, 2);
    long pid = getpid();
    if (fs::exists(dir / (name + ".fakepid"))) pid = std::atol(read_file(dir / (name + ".fakepid")).c_str());
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.width = static_cast<int>(w);
    size.height = static_cast<int>(h);
    XSetWMNormalHints(d, win, &size);
    if (overlay) {
        Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(d, win, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&above), 1);
        if (fs::exists(dir / (name + ".clickthrough"))) {
            XShapeCombineRectangles(d, win, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        }
    }
    XMapWindow(d, win);
    XFlush(d);
    bool hung = false, ignore_close = false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    while (true) {
        auto command = take_command(dir / (name + ".cmd"));
        if (command == "hang") hung = true;
        else if (command == "unmap") XUnmapWindow(d, win);
        else if (command == "map") XMapWindow(d, win);
        else if (command == "ignore-close") ignore_close = true;
        else if (command.rfind("exit ", 0) == 0) return exit_code_of(command);
        XFlush(d);
        if (hung) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != ClientMessage || e.xclient.message_type != protocols) continue;
            auto what = static_cast<Atom>(e.xclient.data.l[0]);
            if (what == del && !ignore_close) return 0;
            if (what == ping) {
                e.xclient.window = root;
                XSendEvent(d, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
                XFlush(d);
            }
        }
        poll(&p, 1, 50);
    }
}

}  // namespace

int main(int, char**) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return 5;
    // The name it was started under: a copy or a link of the program.
    auto name = self.filename().string();
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(0, dot);
    auto dir = self.parent_path();
    if (name.rfind("launcher", 0) == 0) return run_launcher(dir, name);
    return run_window(dir, name);
}
