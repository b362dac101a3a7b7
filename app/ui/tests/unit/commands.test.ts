import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  getFakerInputStatus,
  hotkeyRefusal,
  invokeCommand,
  listenPairPrompt,
  respondPair,
  runDriverOperation,
  setGameWindow,
  trustedRefusal,
} from "../../src/ipc/commands";

describe("refusal codes", () => {
  it.each([
    ["busy", "busy"],
    ["key_other_person", "key_other_person"],
    ["refused", "refused"],
    ["nope", "refused"],
    [42, "refused"],
    [null, "refused"],
    [new Error("busy"), "refused"],
  ])("trusted refusal %o is %s", (reason, code) => {
    expect(trustedRefusal(reason)).toBe(code);
  });

  it.each([
    ["duplicate", "duplicate"],
    [new Error("duplicate"), "duplicate"],
    ["needs_modifier", "needs_modifier"],
    ["unknown_key", "unknown_key"],
    ["busy", undefined],
    [{ message: "duplicate" }, undefined],
  ])("hotkey refusal %o is %s", (reason, code) => {
    expect(hotkeyRefusal(reason)).toBe(code);
  });
});

describe("the command client", () => {
  const invoke = vi.fn();
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
    window.__HALVERN__ = { invoke, listen: vi.fn().mockResolvedValue(() => {}) };
  });
  afterEach(() => {
    delete window.__HALVERN__;
  });

  it("sends the defaults of the wrappers", async () => {
    await respondPair("r1", true);
    await getFakerInputStatus();
    await setGameWindow("C:\\game.exe", "Game");
    await runDriverOperation("remove");
    expect(invoke.mock.calls).toEqual([
      ["respond_pair", { requestId: "r1", accept: true, role: null, secondStep: false, shown: null }],
      ["get_fakerinput_status", { recheck: false }],
      ["set_game_window", { exePath: "C:\\game.exe", windowClass: "Game", enable: false, from: "settings" }],
      ["uninstall_fakerinput", { consent: true }],
    ]);
  });

  it("calls a command without arguments with no argument object", async () => {
    await invokeCommand("kill_switch");
    expect(invoke).toHaveBeenCalledWith("kill_switch");
  });

  it("refuses at once outside the shell, naming the command or the event", async () => {
    delete window.__HALVERN__;
    await expect(invokeCommand("get_status", { lang: "en" })).rejects.toThrow(/get_status/);
    await expect(listenPairPrompt(() => {})).rejects.toThrow(/pair-prompt/);
  });
});
