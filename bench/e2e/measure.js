// Glass to glass, read in the page: every presented frame of `video` is
// drawn to a canvas, the test scene's clock blocks are read back (a white
// start block, then the wall clock's milliseconds in 32 blocks, most
// significant first, each 24 pixels of the shared screen), and the frame's
// presentation and last-packet times are set against the clock it shows.
// Resolves with one row a frame that showed the clock.
window.glassToGlass = (video, screenWidth, frames) =>
  new Promise((resolve, reject) => {
    const block = 24;
    const canvas = document.createElement("canvas");
    canvas.width = block * 33;
    canvas.height = block * 2;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    const rows = [];
    const low32 = (ms) => Math.floor(ms) % 4294967296;
    const since = (at, clock) => {
      let d = low32(at) - clock;
      if (d < -2147483648) d += 4294967296;
      return d;
    };
    const limit = setTimeout(() => reject(new Error(`only ${rows.length} frames in time`)), 120000);
    const step = (now, meta) => {
      const k = video.videoWidth / screenWidth;
      g.drawImage(video, 0, 0, canvas.width * k, canvas.height * k, 0, 0, canvas.width, canvas.height);
      const px = g.getImageData(0, block, canvas.width, 1).data;
      const light = (x) => px[x * 4] + px[x * 4 + 1] + px[x * 4 + 2] > 384;
      if (light(block / 2)) {
        let clock = 0;
        for (let b = 0; b < 32; b++) clock = clock * 2 + (light(block * (b + 1) + block / 2) ? 1 : 0);
        const shown = performance.timeOrigin + meta.presentationTime;
        const received = meta.receiveTime !== undefined ? performance.timeOrigin + meta.receiveTime : null;
        rows.push({
          latency: since(shown, clock),
          toLastPacket: received === null ? null : since(received, clock),
          at: meta.presentationTime,
          presented: meta.presentedFrames,
        });
      }
      if (rows.length >= frames) {
        clearTimeout(limit);
        resolve(rows);
      } else {
        video.requestVideoFrameCallback(step);
      }
    };
    video.requestVideoFrameCallback(step);
  });

// A receive-only peer connection for the comparison sender, its video in a
// second element; signalling goes through the benchmark's driver.
window.comparisonPeer = async (iceServers) => {
  const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: "relay" });
  const video = document.createElement("video");
  video.autoplay = video.muted = video.playsInline = true;
  video.style.width = "640px";
  document.body.appendChild(video);
  pc.addTransceiver("video", { direction: "recvonly" });
  const candidates = [];
  pc.onicecandidate = (e) => e.candidate && candidates.push(e.candidate.toJSON());
  pc.ontrack = (e) => (video.srcObject = e.streams[0] || new MediaStream([e.track]));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && done();
    setTimeout(done, 3000);
  });
  window.comparison = { pc, video, candidates };
  return pc.localDescription.sdp;
};
