// The test scene's clock as a shown frame of `video` carries it: a white
// start block, then the low 32 bits of the wall clock's milliseconds in 32
// blocks, most significant first, each 24 pixels of the shared screen
// (`screenWidth` pixels wide). `sceneClock` reads it back, or gives null for
// a frame without the start block; `sceneClockAge` is how many ms before the
// wall-clock instant `at` the clock `clock` was painted, across the wrap.
window.sceneClock = (() => {
  const block = 24;
  const canvas = document.createElement("canvas");
  canvas.width = block * 33;
  canvas.height = block * 2;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  return (video, screenWidth) => {
    const k = video.videoWidth / screenWidth;
    g.drawImage(video, 0, 0, canvas.width * k, canvas.height * k, 0, 0, canvas.width, canvas.height);
    const px = g.getImageData(0, block, canvas.width, 1).data;
    const light = (x) => px[x * 4] + px[x * 4 + 1] + px[x * 4 + 2] > 384;
    if (!light(block / 2)) return null;
    let clock = 0;
    for (let b = 0; b < 32; b++) clock = clock * 2 + (light(block * (b + 1) + block / 2) ? 1 : 0);
    return clock;
  };
})();

window.sceneClockAge = (at, clock) => {
  let d = (Math.floor(at) % 4294967296) - clock;
  if (d < -2147483648) d += 4294967296;
  return d;
};
