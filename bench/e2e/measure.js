// Glass to glass, read in the page: every presented frame of `video` is
// read for the test scene's clock (tests/e2e/harness/scene_clock.js, loaded
// before this), and the frame's presentation and last-packet times are set
// against the clock it shows. Resolves with one row a frame that showed the
// clock.
window.glassToGlass = (video, screenWidth, frames) =>
  new Promise((resolve, reject) => {
    const rows = [];
    const limit = setTimeout(() => reject(new Error(`only ${rows.length} frames in time`)), 120000);
    const step = (now, meta) => {
      const clock = sceneClock(video, screenWidth);
      if (clock !== null) {
        const shown = performance.timeOrigin + meta.presentationTime;
        const received = meta.receiveTime !== undefined ? performance.timeOrigin + meta.receiveTime : null;
        rows.push({
          latency: sceneClockAge(shown, clock),
          toLastPacket: received === null ? null : sceneClockAge(received, clock),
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
