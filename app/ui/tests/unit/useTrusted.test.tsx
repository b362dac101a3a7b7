import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useTrusted } from "../../src/ipc/useTrusted";
import { installShell } from "./fakeShell";

describe("useTrusted", () => {
  afterEach(() => {
    delete window.__HALVERN__;
    vi.restoreAllMocks();
  });
  const settle = () => act(async () => {});

  it("reads on every new key, drops an older answer, and keeps the last list after a success", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const answers: Array<(v: unknown, fail?: boolean) => void> = [];
    installShell({
      get_trusted: () =>
        new Promise((resolve, reject) => answers.push((v, fail) => (fail ? reject(v) : resolve(v)))),
    });
    const { result, rerender } = renderHook(({ k }) => useTrusted(k), { initialProps: { k: "main#1" } });
    rerender({ k: "access#1" });
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]({ state: "ok", trusted_mode: true, clean: true, people: [] }));
    await act(async () => answers[0]({ state: "ok", trusted_mode: false, clean: true, people: [] }));
    expect(result.current.trusted?.trusted_mode).toBe(true);
    expect(debug).toHaveBeenCalledWith("[access] trusted devices: ok, mode on, 0 device(s), 0 unconfirmed, 0 people, 0 waiting, clean");
    act(() => result.current.reload());
    await act(async () => answers[2]("down", true));
    act(() => result.current.reload());
    await act(async () => answers[3]("down", true));
    expect(result.current.trusted?.trusted_mode).toBe(true);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[ipc] get_trusted failed, the last list stays: down");
    await settle();
  });

  it("reads as no list, said once, while the agent never answers", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installShell({ get_trusted: () => Promise.reject("unknown command") });
    const { result, rerender } = renderHook(({ k }) => useTrusted(k), { initialProps: { k: "main#-" } });
    await settle();
    rerender({ k: "access#-" });
    await settle();
    expect(result.current.trusted).toBeNull();
    expect(debug.mock.calls.filter(([line]) => String(line).startsWith("[access] get_trusted not answered"))).toHaveLength(1);
    expect(warn).not.toHaveBeenCalled();
  });
});
