import { describe, expect, it } from "vitest";
import type { HomeStatus } from "../../src/ipc/types";
import { toastOf } from "../../src/views/ConnectionToast";

const base: HomeStatus = { connected: true, offline: false, paused: false, refusal: null, home: { zone: "card" } };

describe("the connection toast", () => {
  it.each([
    [{}, null],
    [{ offline: true }, "app.statusDisconnected"],
    [{ refusal: "replaced" }, "app.statusReplaced"],
    [{ refusal: "fatal" }, "app.statusRefused"],
    [{ refusal: "outdated" }, "connection.outdated"],
    [{ refusal: "blocked", offline: true }, "app.statusDeviceBlocked"],
    [{ refusal: "replaced", home: { zone: "refused" } }, null],
    [{ refusal: "from_a_newer_agent", offline: true }, null],
  ])("for %o shows %s", (fields, key) => {
    expect(toastOf({ ...base, ...fields } as HomeStatus)?.key ?? null).toBe(key);
  });

  it("offers Retry only for a replaced or refused agent", () => {
    expect(toastOf({ ...base, refusal: "replaced" })?.retry).toBe(true);
    expect(toastOf({ ...base, refusal: "outdated" })?.retry).toBe(false);
  });
});
