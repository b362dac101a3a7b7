#!/bin/bash
# Gathers the fixture offers from Debian's Chromium and Firefox ESR on
# loopback only: run as `unshare -rn ./gather.sh OUT_DIR` (a namespace with
# nothing but lo). The browsers offer 127.0.0.1 candidates there because
# loopback is allowed and the page captures fake media.
set -u
out=${1:?output folder}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
ip link set lo up
python3 "$here/server.py" "$out" &
server=$!
sleep 1
timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --user-data-dir="$tmp/chromium" \
  --allow-loopback-in-peer-connection --use-fake-ui-for-media-stream --use-fake-device-for-media-stream \
  --remote-debugging-port=0 'http://127.0.0.1:8765/page.html?who=chromium' > "$tmp/chromium.log" 2>&1 &
browser=$!
for _ in $(seq 1 50); do [ -f "$out/chromium_done.sdp" ] && break; sleep 1; done
kill "$browser" 2>/dev/null
mkdir -p "$tmp/firefox"
cat > "$tmp/firefox/user.js" <<'PREFS'
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", true);
user_pref("media.peerconnection.ice.loopback", true);
user_pref("media.peerconnection.ice.obfuscate_host_addresses", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.manage-offline-status", false);
PREFS
timeout 80 firefox-esr --headless --no-remote --profile "$tmp/firefox" \
  'http://127.0.0.1:8765/page.html?who=firefox' > "$tmp/firefox.log" 2>&1 &
browser=$!
for _ in $(seq 1 70); do [ -f "$out/firefox_done.sdp" ] && break; sleep 1; done
kill "$browser" 2>/dev/null
kill "$server"
rm -f "$out"/*_done.sdp
rm -rf "$tmp"
