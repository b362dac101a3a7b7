import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import { resultOf, SendLogsButton, SendLogsDialog, useSendLogs } from "../../src/views/SendLogs";

function Host({ sessionId = null, tooltip }: { sessionId?: string | null; tooltip?: string }) {
  const model = useSendLogs();
  return (
    <>
      <SendLogsButton model={model} tooltip={tooltip} />
      <button type="button" onClick={() => model.show(sessionId)}>
        open for session
      </button>
      <SendLogsDialog model={model} />
    </>
  );
}

const draw = (props: { sessionId?: string | null; tooltip?: string } = {}) =>
  render(
    <I18nProvider>
      <Host {...props} />
    </I18nProvider>,
  );

describe("the answer of send_logs", () => {
  it.each([
    [{ outcome: "sent", report_id: "r-1" }, { kind: "sent", reportId: "r-1" }],
    [{ outcome: "too_often", retry_after_s: 30 }, { kind: "tooOften", until: 1_000 + 30_000 }],
    [{ outcome: "too_often", retry_after_s: null }, { kind: "tooOften", until: null }],
    [{ outcome: "failed", failure: "upload" }, { kind: "failed" }],
    [{ outcome: "something new" }, { kind: "failed" }],
  ])("%j reads as %j", (answer, result) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(resultOf(answer as never, 1_000)).toEqual(result);
    warn.mockRestore();
  });
});

describe("the send-logs dialog", () => {
  // The page's other calls (the locale) answer null; send_logs answers
  // what the test queues.
  let answers: Array<() => Promise<unknown>> = [];
  const invoke = vi.fn((name: string) => (name === "send_logs" ? answers.shift()!() : Promise.resolve(null)));
  const sends = () => invoke.mock.calls.filter(([name]) => name === "send_logs");
  beforeEach(() => {
    vi.useFakeTimers();
    invoke.mockClear();
    answers = [];
    window.__HALVERN__ = { invoke, listen: vi.fn().mockResolvedValue(() => {}) };
  });
  afterEach(() => {
    delete window.__HALVERN__;
    vi.useRealTimers();
  });
  const settle = () => act(async () => {});
  // The footer's Close (the dialog's own close button has the same name).
  const footClose = () => document.querySelector<HTMLButtonElement>(".dialog-foot button")!;

  it("sends the comment once, follows a report across a closed host, and shows its result", async () => {
    let answer!: (value: unknown) => void;
    answers.push(() => new Promise((resolve) => (answer = resolve)));
    const first = draw();
    fireEvent.click(screen.getByRole("button", { name: "Send logs" }));
    const area = screen.getByRole("textbox", { name: "What happened?" });
    expect(document.activeElement).toBe(area);
    fireEvent.change(area, { target: { value: "it froze" } });
    fireEvent.keyDown(area, { key: "Enter", ctrlKey: true });
    expect(invoke).toHaveBeenCalledWith("send_logs", { comment: "it froze", sessionId: null });
    expect(screen.getByRole("status").textContent).toContain("Sending…");
    fireEvent.click(screen.getAllByRole("button", { name: "Send" })[0]);
    expect(sends()).toHaveLength(1);
    // The host goes; a new one finds the report still running.
    first.unmount();
    draw();
    expect(screen.getByRole("button", { name: "Send logs" }).querySelector(".spin")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Send logs" }));
    expect(screen.getByRole("status").textContent).toContain("Sending…");
    answer({ outcome: "sent", report_id: "r-9" });
    await settle();
    expect(screen.getByRole("status").textContent).toContain("Logs sent");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Done" }));
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    fireEvent.click(screen.getByRole("button", { name: "Send logs" }));
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("");
  });

  it("a journal session's send names it; a failure offers Retry with the same comment", async () => {
    answers.push(() => Promise.reject(new Error("down")), () => Promise.resolve({ outcome: "sent", report_id: "r" }));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    draw({ sessionId: "s-7" });
    fireEvent.click(screen.getByRole("button", { name: "open for session" }));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "lag" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await settle();
    expect(screen.getByRole("status").textContent).toContain("Couldn't send");
    expect(warn).toHaveBeenCalledWith("[ipc] send_logs failed: down");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Retry" }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(invoke).toHaveBeenLastCalledWith("send_logs", { comment: "lag", sessionId: "s-7" });
    warn.mockRestore();
  });

  it("too often: kept until its end, or back at the comment on closing when it has none", async () => {
    answers.push(() => Promise.resolve({ outcome: "too_often", retry_after_s: 30 }));
    draw();
    fireEvent.click(screen.getByRole("button", { name: "Send logs" }));
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await settle();
    expect(screen.getByRole("status").textContent).toContain("Try again later");
    expect(footClose().textContent).toBe("Close");
    fireEvent.click(footClose());
    fireEvent.click(screen.getByRole("button", { name: "Send logs" }));
    expect(screen.getByRole("status").textContent).toContain("Try again later");
    await act(async () => {
      vi.advanceTimersByTime(30_000);
    });
    expect(screen.queryByRole("status")).toBeNull();
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).disabled).toBe(false);

    answers.push(() => Promise.resolve({ outcome: "too_often", retry_after_s: null }));
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await settle();
    fireEvent.click(footClose());
    fireEvent.click(screen.getByRole("button", { name: "Send logs" }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("is disabled with its tooltip while nothing is logged", () => {
    draw({ tooltip: "Logs are off" });
    const button = screen.getByRole("button", { name: "Send logs" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(button.parentElement?.getAttribute("title")).toBe("Logs are off");
  });
});
