#!/usr/bin/env bash
# Installs the Debian packages the build and the tests use. Quick when all are
# present: the package index is refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build make pkg-config git
  # the linker: mold links the large test binaries in a fraction of ld's time
  mold
  # libraries
  libboost1.81-dev nlohmann-json3-dev libfmt-dev
  # HMAC-SHA1 of STUN message integrity; SRTP and SRTCP ciphers
  libssl-dev
  # ICE interop tests only (the libnice peer is never linked into a library)
  libnice-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests only: addr2line resolves the stall watch's stack lines; nm, readelf and addr2line read what each
  # library links for the symbol check
  binutils
  # tests only: the runtime's channels under GLib's main loop
  libglib2.0-dev
  # test oracles: libsrtp2 for SRTP interop, tshark as an independent RTCP dissector
  libsrtp2-dev tshark
  # interop peers of the tests (openssl s_server and s_client)
  openssl
  # Unicode letters in SDP rid and simulcast ids; full lower-casing of window texts
  libicu-dev
  # screen and window capture over X11, and the private X server of its tests
  libx11-dev libxext-dev libxdamage-dev libxcomposite-dev libxfixes-dev libxrandr-dev xvfb
  # the cursor asked for on the grab's round trip
  libx11-xcb-dev libxcb-xfixes0-dev
  # the picture read by a request whose answer is awaited with a deadline
  libxcb-shm0-dev
  # the game helper's look: every window's input shape asked in one pipelined round
  libxcb-shape0-dev
  # the other program of the clipboard tests
  xclip
  # input injection over XTest with the keymap read through XKB; setxkbmap for the layout tests
  libxtst-dev libxi-dev libxkbcommon-dev libxkbcommon-x11-dev x11-xkb-utils
  # tests only: a window manager on the private X server, for the game guard's focus requests
  # and the main window's probe
  openbox
  # the owner's hotkeys: xdotool presses them on the private X server in tests
  xdotool
  # the game picker's tests: a plain X program as the game's window (xmessage)
  # and its process id set on it (xprop); the game helper: a window's owner as the X server knows its client (XRes);
  # its desktop tests check the stacking and the front with wmctrl and xprop
  libxres-dev wmctrl x11-utils
  # tests only: the game helper's set-up killed at the system call that touches each file of the install
  strace
  # logind's sleep and shutdown signals over the system bus (sd-bus); the tests'
  # stand-in logind on a private bus
  libsystemd-dev python3-dbusmock
  # benchmarks only: GStreamer's SDP parser as the peer of parse_sdp, and its
  # ximagesrc into an appsink as the peer of the monitor capture
  libgstreamer-plugins-base1.0-dev libgstreamer1.0-dev gstreamer1.0-plugins-good
  # tests only: GStreamer's RTP payloaders, depayloaders and decoders as the
  # peers of the receive side (gst-launch, openh264enc, avdec_h264)
  gstreamer1.0-tools gstreamer1.0-plugins-bad gstreamer1.0-libav
  # H.264 encoding and the scaler; libavcodec decodes the output back in tests only
  libopenh264-dev libyuv-dev libavcodec-dev
  # the send path's real peers in tests and benchmarks: GStreamer's srtpdec
  # and srtpenc (-bad), avdec_h264 (-libav) and gst-launch-1.0 (tools)
  gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-tools
  # the glass-to-glass benchmark's comparison sender: webrtcbin's headers and
  # libnice (gstreamer1.0-nice) as its ICE agent
  libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice
  # SCTP peer for interop tests and benchmarks only, never linked into programs
  libusrsctp-dev
  # benchmarks only: spdlog's asynchronous logger as the peer of a log call
  libspdlog-dev
  # browsers that take the agent's SDP answers in the description tests
  chromium firefox-esr
  # the web page's build: its assets compressed with brotli into the program
  libbrotli-dev
  # the windows' default icon, a PNG compiled into the program
  libspng-dev
  # the desktop shell: GTK windows and dialogs, WebKitGTK (loaded at run
  # time); libcurl for the start-failure report
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev
  # the tray icon: an application indicator (StatusNotifierItem) with its menu
  libayatana-appindicator3-dev
  # tests only: the toasts' mock daemon on a private session bus, a
  # StatusNotifier host for the tray (watcher and standalone tray), the
  # bus's signals watched (dbus-monitor), and xdotool for the owner's own
  # click on the request window
  dbus-daemon dbus-bin libglib2.0-bin python3-dbusmock haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils xdotool
  # the pairing QR code; tests only: rsvg-convert draws it and zbarimg reads it back
  libqrencode-dev librsvg2-bin zbar-tools
  # the peer's tests: addresses and routes in a fresh network namespace, a local STUN server;
  # `make run`: the same for its own namespace, and its TURN relay for the browser
  iproute2 coturn
  # `make run` without a display: the VNC server it names for watching the agent's window on its own Xvfb
  x11vnc
  # the updater's tests: minisign as the independent signer, tinyproxy as
  # the CONNECT proxy; curl is the download benchmark's peer
  minisign tinyproxy curl
  # the end-to-end harness: Python drives Chromium over DevTools, unshare
  # gives it a namespace with only lo; `make run`: unshare, flock and its
  # port forwarder
  python3 util-linux
  # the diagnostics report's zip: raw deflate and CRC-32; tests only: unzip checks the archives
  zlib1g-dev unzip
  # the game helper's tests only: Windows programs built as fixtures for our
  # manifest reader (windres, as, ld), cross-checked with pefile
  binutils-mingw-w64-x86-64 python3-pefile
)

# `--fuzz`: the compiler of the libFuzzer build as well.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi
# `--soak`: the second load on the pinned cores of scripts/soak-tests.sh
# (CI itself does not need it).
if [ "${1:-}" = "--soak" ]; then
  packages+=(stress-ng)
fi

# One look at the package database for all of them: a look each took
# seconds on a busy machine, at every `make run`.
declare -A installed=()
while read -r name want error status; do
  [ "$want $error $status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# Node.js and npm: the independent viewer of the key-proof tests (WebCrypto
# P-256, Ed25519), and the web page's build and tests. The image's nodejs
# brings its own npm and conflicts with Debian's, so Debian's pair is
# installed only when a command is missing, whatever the package status says.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# sudo clears the environment, so the front end is named on the command.
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null; then
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  echo "install-deps: missing ${missing[*]}; run as root or install sudo" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
# tshark's package asks whether non-root users may capture; answer no up front.
echo "wireshark-common wireshark-common/install-setuid boolean false" | "${as_root[@]}" debconf-set-selections
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
