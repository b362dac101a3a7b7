import { describe, expect, it } from "vitest";
import { makeTranslator } from "../../src/i18n/translate";
import type { Binding, SessionView, TrustedDevice, TrustedWindowView } from "../../src/ipc/types";
import {
  alsoInText,
  buildAccessRows,
  buildPartyCards,
  partyStaysText,
  requestInFlight,
  requestOutcomeText,
  rowParties,
} from "../../src/views/accessRows";

const en = makeTranslator("en");
const device = (key: string, over: Partial<TrustedDevice> = {}): TrustedDevice => ({ key_id: key, source: "pairing", ...over });
const session = (id: number, connected: boolean, over: Partial<SessionView> = {}): SessionView => ({
  session_id: `s${id}${connected}`,
  telegram_user_id: id,
  display_name: `D${id}`,
  username: `u${id}`,
  connected,
  ...over,
});
const view = (over: Partial<TrustedWindowView> = {}): TrustedWindowView => ({
  state: "ok",
  trusted_mode: false,
  clean: true,
  token: "1",
  people: [],
  parties: [
    { party_id: "P", party: "Pals", leader: { telegram_user_id: 50, first_name: "Lea" } },
    { party_id: "Q", party: "Quest", leader: { telegram_user_id: 51, username: "quentin" } },
  ],
  ...over,
});

describe("buildAccessRows", () => {
  it("gives a filled dot to a person with one live and one connecting session, whichever comes first", () => {
    for (const sessions of [
      [session(1, true), session(1, false)],
      [session(1, false), session(1, true)],
    ]) {
      const [row] = buildAccessRows(sessions, [{ telegram_user_id: 1, first_name: "A" }], null, null);
      expect(row.watch).toBe("live");
    }
  });

  it.each([
    [{ telegram_user_id: 2, username: "bob" }, "@bob", null],
    [{ telegram_user_id: 3, first_name: "Cid" }, "Cid", "#3"],
    [{ telegram_user_id: 4, first_name: "Dan", username: "dan" }, "Dan", "@dan"],
    [{ telegram_user_id: 5 }, "#5", null],
  ])("names a binding %j as %s over %j", (binding, name, handle) => {
    const [row] = buildAccessRows([], [binding as Binding], null, null);
    expect([row.name, row.handle]).toEqual([name, handle]);
  });

  it("puts bindings first, then the held newcomer once, session people, and the trusted view's others", () => {
    const trusted = view({
      people: [
        { telegram_user_id: 1, role: "owner", devices: [device("k1")], attempts: [{ key_id: "a1" }] },
        { telegram_user_id: 9, first_name: "Old", devices: [device("k9")] },
        { telegram_user_id: 8, first_name: "Sess", devices: [] },
      ],
    });
    const rows = buildAccessRows(
      [session(7, false, { display_name: "@u7" }), session(8, true)],
      [{ telegram_user_id: 1, first_name: "Own", role: "owner" }],
      { telegram_user_id: 1, first_name: "Own again" },
      trusted,
    );
    expect(rows.map((r) => r.id)).toEqual([1, 7, 8, 9]);
    const [own, stranger, sess, old] = rows;
    expect(own.devices?.map((d) => d.key_id)).toEqual(["k1"]);
    expect([own.attempts.length, own.keysOwner]).toEqual([1, true]);
    // Neither bound nor listed: no devices, no handle when the name already is the handle.
    expect([stranger.devices, stranger.handle, stranger.noAccess, stranger.bound]).toEqual([null, null, false, false]);
    expect([sess.watch, sess.noAccess, sess.devices]).toEqual(["live", true, []]);
    expect([old.noAccess, old.name]).toEqual([true, "Old"]);
  });

  it("gives the held newcomer its own row without attempts when not bound, and no device lines with a damaged view", () => {
    const damaged = view({ state: "damaged", people: [{ telegram_user_id: 2, devices: [device("k")], attempts: [{ key_id: "a" }] }] });
    const rows = buildAccessRows([], [{ telegram_user_id: 2, first_name: "B" }], { telegram_user_id: 3, first_name: "New", owner_request: { stage: "pending", owner_asked: true } }, damaged);
    expect(rows.map((r) => [r.id, r.held, r.devices, r.attempts.length])).toEqual([
      [2, false, null, 0],
      [3, true, null, 0],
    ]);
  });
});

describe("party cards and placement", () => {
  const trusted = view({
    people: [
      { telegram_user_id: 20, first_name: "PQ", devices: [device("a", { party_id: "P" }), device("b", { party_id: "Q" })] },
      { telegram_user_id: 21, first_name: "Mixed", devices: [device("c", { party_id: "P" }), device("d")] },
    ],
  });
  const bindings: Binding[] = [
    { telegram_user_id: 10, first_name: "Via", role: "guest", via: "party", parties: ["P"] },
    { telegram_user_id: 11, first_name: "Listed", role: "guest", via: "pairing", parties: ["P"] },
    { telegram_user_id: 12, first_name: "Boss", role: "owner", parties: ["P"] },
  ];
  const rows = buildAccessRows([], bindings, null, trusted);
  const cards = buildPartyCards(bindings, trusted);
  const under = (id: number) => rowParties(rows.find((r) => r.id === id)!, cards).map((c) => c.party.party_id);

  it("counts each party's guests once and the people who entered through it", () => {
    expect(cards.map((c) => [c.party.party_id, c.guests, c.entered])).toEqual([
      ["P", [10, 11, 20, 21], 2],
      ["Q", [20], 1],
    ]);
    expect(buildPartyCards(bindings, null)).toEqual([]);
    expect(buildPartyCards(bindings, view({ state: "damaged" }))).toEqual([]);
  });

  it.each([
    [10, ["P"]],
    [11, []],
    [12, []],
    [20, ["P", "Q"]],
    [21, []],
  ])("row #%d is drawn under %j", (id, parties) => expect(under(id)).toEqual(parties));

  it("writes the also-in and the stays lines", () => {
    expect(alsoInText(en, 20, cards)).toBe("also in “Pals” · also in “Quest”");
    expect(alsoInText(en, 99, cards)).toBeNull();
    const parties = cards.map((c) => c.party);
    expect(partyStaysText(en, parties, ["P"], "Listed")).toBe("Listed stays a guest through “Pals”. The party's leader can remove people from it");
    expect(partyStaysText(en, parties, ["P", "Q"], "X")).toBe("X stays a guest through this PC's parties. Their leaders can remove people from them");
    expect(partyStaysText(en, parties, ["Z"], "X")).toBeNull();
  });
});

describe("owner requests", () => {
  it.each([
    [{ stage: "pending", owner_asked: true }, true],
    [{ stage: "pending", owner_asked: false }, false],
    [{ stage: "ended", owner_asked: true }, false],
    [{ stage: "asked" }, false],
    [{ stage: "rechecking" }, true],
    [null, false],
  ])("%j in flight: %s", (request, inFlight) => expect(requestInFlight(request as never)).toBe(inFlight));

  it.each([
    [{ kind: "pc_allow", outcome: "confirmed" }, "owner.allowed", false],
    [{ kind: "make_owner", outcome: "confirmed" }, "owner.confirmed", false],
    [{ outcome: "rate_limited" }, "app.ownerRequestRateLimited", true],
    [{ outcome: "new_outcome" }, null, null],
    [{ outcome: "constructor" }, null, null],
  ])("the outcome of %j reads %s", (request, key, error) => {
    const text = requestOutcomeText(request as never);
    expect(text ? [text.key, text.error] : [null, null]).toEqual([key, error]);
  });
});
