import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, useI18n } from "../../src/i18n/provider";
import { useStatus } from "../../src/ipc/useStatus";

let visibility: DocumentVisibilityState = "visible";
const invoke = vi.fn();
const listeners: Record<string, (payload: unknown) => void> = {};

function setVisibility(next: DocumentVisibilityState) {
  visibility = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

const statusCalls = () => invoke.mock.calls.filter(([c]) => c === "get_status").map(([, a]) => a.lang);

let setPreference: (p: "auto" | "ru" | "en") => void = () => {};
function Probe() {
  const { status } = useStatus();
  setPreference = useI18n().setPreference;
  return <span>{status ? String(status.device_name) : "none"}</span>;
}

describe("useStatus", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = "visible";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
    invoke.mockReset().mockImplementation((command: string) =>
      Promise.resolve(command === "get_status" ? { device_name: "PC" } : null),
    );
    window.__HALVERN__ = {
      invoke,
      listen: (event: string, callback: (payload: unknown) => void) => {
        listeners[event] = callback;
        return Promise.resolve(() => delete listeners[event]);
      },
    };
  });
  afterEach(() => {
    delete window.__HALVERN__;
    vi.useRealTimers();
  });

  it("reads at once, every second while visible, none while hidden, and on a pairing prompt", async () => {
    const view = render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    await act(async () => {});
    expect(statusCalls()).toEqual(["en"]);
    await act(async () => vi.advanceTimersByTime(3_000));
    expect(statusCalls()).toHaveLength(4);

    act(() => setVisibility("hidden"));
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(statusCalls()).toHaveLength(4);
    // A pairing change still reads while hidden.
    await act(async () => listeners["pair-prompt"]?.({ request_id: "x" }));
    expect(statusCalls()).toHaveLength(5);

    act(() => setVisibility("visible"));
    expect(statusCalls()).toHaveLength(6);

    // A language change restarts the ticker with an immediate read in it.
    await act(async () => setPreference("ru"));
    expect(statusCalls().at(-1)).toBe("ru");
    const before = statusCalls().length;
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(statusCalls().length).toBe(before + 1);

    view.unmount();
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(statusCalls().length).toBe(before + 1);
    expect(listeners["pair-prompt"]).toBeUndefined();
  });
});
