import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import type { HomeStatus } from "../../src/ipc/types";
import { CODE_READ_MS, codeDisplay, PairingOverlay, safeQr, WAIT_SQUARE_MS } from "../../src/views/PairingOverlay";

const QR = "data:image/svg+xml;base64,PHN2Zy8+";

function status(overrides: Partial<HomeStatus> = {}): HomeStatus {
  return { connected: true, offline: false, paused: false, pairing_code: null, qr_svg: null, deep_link: null, ...overrides };
}

describe("the pairing overlay", () => {
  const invoke = vi.fn();
  beforeEach(() => {
    vi.useFakeTimers();
    invoke.mockReset().mockResolvedValue(null);
    window.__HALVERN__ = { invoke, listen: vi.fn().mockResolvedValue(() => {}) };
  });
  afterEach(() => {
    delete window.__HALVERN__;
    vi.useRealTimers();
  });

  const draw = (s: HomeStatus, onClose = vi.fn(), onRefresh = vi.fn()) => {
    const view = render(
      <I18nProvider>
        <PairingOverlay status={s} onClose={onClose} onRefresh={onRefresh} />
      </I18nProvider>,
    );
    const redraw = (next: HomeStatus) =>
      view.rerender(
        <I18nProvider>
          <PairingOverlay status={next} onClose={onClose} onRefresh={onRefresh} />
        </I18nProvider>,
      );
    return { view, onClose, onRefresh, redraw };
  };
  const state = () => document.querySelector("[data-state]")?.getAttribute("data-state");

  it.each([
    [QR, QR],
    ["data:image/svg+xml;base64,PHN2Zy8+<script>", null],
    ["data:image/svg+xml,<svg onload=alert(1)>", null],
    ["https://example.com/qr.svg", null],
    ["javascript:alert(1)", null],
    [42, null],
  ])("shows the QR image %s only as a base64 SVG data address", (qr, shown) => {
    expect(safeQr(qr)).toBe(shown);
  });

  it("splits a six-character code for display and copies it whole", () => {
    expect(codeDisplay("ABC123")).toBe("ABC 123");
  });

  it("waits, stalls after 10 s, and a retry asks again and waits afresh", async () => {
    draw(status());
    expect(state()).toBe("waiting");
    await act(async () => vi.advanceTimersByTime(WAIT_SQUARE_MS));
    expect(document.querySelector(".pairing-square")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Copy link" })).toHaveProperty("disabled", true);
    await act(async () => vi.advanceTimersByTime(9_999 - WAIT_SQUARE_MS));
    expect(state()).toBe("waiting");
    await act(async () => vi.advanceTimersByTime(1));
    expect(state()).toBe("stalled");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(invoke).toHaveBeenCalledWith("request_pairing", { reason: "retry" });
    expect(state()).toBe("waiting");
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(state()).toBe("stalled");
  });

  it("reads the status often while the code is awaited, and a code that comes at once shows with no square", async () => {
    const { onRefresh, redraw } = draw(status());
    await act(async () => vi.advanceTimersByTime(3 * CODE_READ_MS));
    expect(onRefresh).toHaveBeenCalledTimes(3);
    // Within the first moments: no square and no link button promised yet.
    expect(document.querySelector(".pairing-square")).toBeNull();
    expect(screen.queryByRole("button", { name: /Copy link/ })).toBeNull();
    expect(screen.getByText("Enter this code")).toBeTruthy();
    redraw(status({ pairing_code: "123456" }));
    expect(state()).toBe("code");
    await act(async () => vi.advanceTimersByTime(WAIT_SQUARE_MS + 10 * CODE_READ_MS));
    expect(onRefresh).toHaveBeenCalledTimes(3);
    expect(document.querySelector(".pairing-square")).toBeNull();
    // A code with its QR code and link brings both.
    redraw(status({ pairing_code: "123456", qr_svg: QR, deep_link: "https://t.me/bot/app?startapp=123456" }));
    expect(screen.getByRole("img", { name: "Pairing QR code" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy link" })).toHaveProperty("disabled", false);
  });

  it("is offline without the link, and a code drops the stall timer", async () => {
    const { redraw } = draw(status({ connected: false }));
    expect(state()).toBe("offline");
    redraw(status({ pairing_code: "123456" }));
    expect(state()).toBe("code");
    // No QR code and no link: no square, no link button, the plain step.
    expect(document.querySelector(".pairing-square")).toBeNull();
    expect(screen.queryByRole("button", { name: /Copy link/ })).toBeNull();
    expect(screen.getByText("Enter this code")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(state()).toBe("code");
  });

  it("closes with expired when the code's time is up", async () => {
    vi.setSystemTime(1_000_000);
    const { onClose } = draw(status({ pairing_code: "123456", qr_svg: QR, pairing_expires_at: 1_030_000 }));
    expect(screen.getByRole("img", { name: "Pairing QR code" }).getAttribute("src")).toBe(QR);
    await act(async () => vi.advanceTimersByTime(29_999));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledWith("expired");
  });

  it("keeps Copied until 1.5 s after the last copy", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    draw(status({ pairing_code: "ABC123" }));
    const button = screen.getByRole("button", { name: /^Copy A B C/ });
    await act(async () => fireEvent.click(button));
    expect(writeText).toHaveBeenCalledWith("ABC123");
    await act(async () => vi.advanceTimersByTime(1_000));
    await act(async () => fireEvent.click(button));
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(document.getElementById("pairing-hint")?.textContent).toBe("Copied");
    await act(async () => vi.advanceTimersByTime(500));
    expect(document.getElementById("pairing-hint")?.textContent).toBe("Valid while this window is open");
  });
});
