"""The end-to-end harness itself: in a namespace with only lo, headless
Chromium is driven over DevTools, gathers 127.0.0.1, and decodes H.264 that
a second connection in the same page sends it. Everything the agent's
scenarios stand on."""

import json
import sys
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.browser import Browser  # noqa: E402
from harness.http import PageServer  # noqa: E402
from harness.netns import ensure_loopback_namespace, interfaces  # noqa: E402

LOOPBACK_PAGE = b"""<!doctype html><meta charset="utf-8"><title>loopback</title>
<video id="v" autoplay muted playsinline></video>
<script>
window.run = async () => {
  const media = await navigator.mediaDevices.getUserMedia({video: {width: 640, height: 360}});
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  window.pcs = [a, b];
  window.candidates = [];
  a.onicecandidate = e => { if (e.candidate) { candidates.push(e.candidate.candidate); b.addIceCandidate(e.candidate); } };
  b.onicecandidate = e => { if (e.candidate) a.addIceCandidate(e.candidate); };
  b.ontrack = e => { document.getElementById('v').srcObject = e.streams[0]; };
  const t = a.addTransceiver(media.getVideoTracks()[0], {direction: 'sendonly', streams: [media]});
  const h264 = RTCRtpSender.getCapabilities('video').codecs.filter(c => c.mimeType === 'video/H264');
  t.setCodecPreferences(h264);
  await a.setLocalDescription();
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await a.setRemoteDescription(b.localDescription);
  return true;
};
window.inbound = async () => {
  const stats = await pcs[1].getStats();
  let out = null;
  stats.forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      const codec = stats.get(s.codecId);
      out = {framesDecoded: s.framesDecoded || 0, codec: codec ? codec.mimeType : null};
    }
  });
  return out;
};
</script>"""


class Harness(unittest.TestCase):
    def test_the_namespace_has_only_loopback(self):
        self.assertEqual(interfaces(), ["lo"])

    def test_chromium_decodes_h264_over_loopback(self):
        server = PageServer({"/loopback.html": ("text/html", LOOPBACK_PAGE)})
        browser = Browser()
        try:
            page = browser.open(server.url("/loopback.html"))
            self.assertTrue(page.evaluate("run()"))
            try:
                first = page.wait_for("inbound().then(s => s && s.framesDecoded > 0 ? s : null)", timeout=15)
                later = page.wait_for(
                    f"inbound().then(s => s && s.framesDecoded >= {first['framesDecoded'] + 10} ? s : null)",
                    timeout=10,
                )
            except Exception:
                print(json.dumps(page.evaluate("inbound()")), page.console(), browser.log_tail(), sep="\n")
                raise
            self.assertEqual(later["codec"], "video/H264")
            self.assertTrue(all(" 127.0.0.1 " in c for c in page.evaluate("candidates")))
        finally:
            browser.close()
            server.close()


if __name__ == "__main__":
    ensure_loopback_namespace()
    unittest.main(verbosity=2)
