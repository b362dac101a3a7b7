// A read now and then every period while the document is visible: hidden
// stops it, visible again reads at once and starts over. Returns the stop.
export function visibleTicker(read: () => void, periodMs: number): () => void {
  let ticker: ReturnType<typeof setInterval> | null = null;
  const start = () => {
    if (ticker !== null) return;
    read();
    ticker = setInterval(read, periodMs);
  };
  const stop = () => {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  };
  const onVisibility = () => (document.visibilityState === "hidden" ? stop() : start());
  start();
  document.addEventListener("visibilitychange", onVisibility);
  return () => {
    stop();
    document.removeEventListener("visibilitychange", onVisibility);
  };
}
