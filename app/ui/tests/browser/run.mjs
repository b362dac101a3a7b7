// Browser tests of the built page: Debian's chromium, headless, driven by
// playwright-core. The page is served through page.route on a made-up
// origin (no socket) with the shell's policy header, and the native side is
// faked at the command client by an init script that installs the shell's
// global object with scripted answers.

import { readFileSync, existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname } from "node:path";
import { chromium } from "playwright-core";

const dist = process.env.HALVERN_UI_DIST;
const executablePath = process.env.HALVERN_CHROMIUM || "/usr/bin/chromium";
// The build's folder under CTest; else one of this run's own, made new: a
// name fixed in the shared temporary folder is anyone's to take first.
const shots = process.env.HALVERN_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), "halvern-ui-shots-"));
if (!dist || !existsSync(join(dist, "index.html"))) {
  console.error(`no built page at ${dist}`);
  process.exit(1);
}

const ORIGIN = "https://halvern.test";
const document = readFileSync(join(dist, "index.html"), "utf8");
const policy = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(document)?.[1];
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

function baseStatus(overrides = {}) {
  return {
    connected: true, offline: false, refusal: null, paused: false,
    pairing_code: null, pairing_panel: "closed", pairing_expires_at: null, deep_link: null, qr_svg: null,
    pending_pair: null, device_name: "GAMING-PC", server_url: "wss://example.invalid", device_id: "d1",
    autostart: false, bindings: [], bindings_known: true, access: "server", owner_request_busy: false,
    held_pair: null, sessions: [], live_for: null, home: { zone: "steps", steps: "start" }, trusted_rev: 1,
    ...overrides,
  };
}

// The fake shell: the case named by the address's query picks its answers
// (command → value, or {reject}); every call is recorded on window.__calls.
function fakeShell(cases) {
  const name = new URLSearchParams(location.search).get("case");
  const setup = cases[name];
  if (!setup || setup.shell === false) return;
  const answers = setup.answers ?? {};
  window.__calls = [];
  window.__HALVERN__ = {
    invoke(command, args) {
      window.__calls.push([command, args ?? null]);
      if (command === "plugin:window|label") return Promise.resolve(setup.label ?? "main");
      let answer = answers[command];
      // A list is played in order, its last answer kept.
      if (Array.isArray(answer)) {
        const n = (window.__played ??= {})[command] = ((window.__played ?? {})[command] ?? -1) + 1;
        answer = answer[Math.min(n, answer.length - 1)];
      }
      if (answer && typeof answer === "object" && "reject" in answer) return Promise.reject(answer.reject);
      if (answer && typeof answer === "object" && "pending" in answer) return new Promise(() => {});
      return Promise.resolve(answer ?? null);
    },
    listen() {
      return Promise.resolve(() => {});
    },
  };
}

let failures = 0;
const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
const checks = [];

// A check: its fake native side and what it looks at. All run in one
// browser context, each on a fresh page. HALVERN_UI_ONLY (a regular
// expression) keeps the checks whose names it matches, to run a few of
// them many times.
const only = process.env.HALVERN_UI_ONLY ? new RegExp(process.env.HALVERN_UI_ONLY) : null;
function check(name, setup, body) {
  if (!only || only.test(name)) checks.push({ name, setup, body });
}

async function runChecks() {
  const cases = Object.fromEntries(checks.map((c, i) => [String(i), c.setup]));
  const makeContext = async () => {
    const context = await browser.newContext({ viewport: { width: 400, height: 600 } });
    await context.route(`${ORIGIN}/**`, async (route) => {
      const url = new URL(route.request().url());
      let path = url.pathname.replace(/^\/+/, "") || "index.html";
      if (!existsSync(join(dist, path))) path = "index.html";
      await route.fulfill({
        status: 200,
        contentType: types[extname(path)] ?? "application/octet-stream",
        headers: { "Content-Security-Policy": policy },
        body: readFileSync(join(dist, path)),
      });
    });
    await context.addInitScript(fakeShell, cases);
    return context;
  };
  const shared = await makeContext();
  for (const [i, { name, body }] of checks.entries()) {
    // A paused clock belongs to its context: such a check gets one of its own.
    const own = checks[i].setup.clock ? await makeContext() : null;
    const page = await (own ?? shared).newPage();
    const warnings = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    try {
      if (checks[i].setup.viewport) await page.setViewportSize(checks[i].setup.viewport);
      if (checks[i].setup.reducedMotion) await page.emulateMedia({ reducedMotion: checks[i].setup.reducedMotion });
      // The page's clock, for the checks that time a press: it moves only when told.
      if (checks[i].setup.clock) {
        const now = Date.now();
        await page.clock.install({ time: now });
        await page.clock.pauseAt(now + 1_000);
      }
      await page.goto(`${ORIGIN}/index.html?case=${i}`);
      await body(page, warnings);
      console.log(`ok - ${name}`);
    } catch (error) {
      failures++;
      mkdirSync(shots, { recursive: true });
      const file = join(shots, `ui-${name.replace(/\W+/g, "-")}.png`);
      await page.screenshot({ path: file }).catch(() => {});
      console.log(`not ok - ${name}: ${error.message}\n  screenshot: ${file}`);
    } finally {
      await page.close();
      await own?.close();
    }
  }
  await shared.close();
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

const hero = (page) => page.locator("[data-hero]");

for (const [lang, idle, offline, paused] of [
  ["en", "Ready to connect", "Offline", "Paused"],
  ["ru", "Готов к подключению", "Нет связи", "На паузе"],
]) {
  const locale = { locale: lang, preference: lang };
  check(`hero states (${lang})`, { answers: { get_locale: locale, get_status: baseStatus() } }, async (page) => {
    await hero(page).getByText(idle).waitFor();
    expect((await page.getAttribute("html", "lang")) === lang, "the document's language follows the page's");
    const asked = await page.evaluate(() => window.__calls.filter(([c]) => c === "get_status").map(([, a]) => a.lang));
    expect(asked.every((l) => l === lang), `get_status asked in ${lang}: ${asked}`);
  });
  check(`offline and paused (${lang})`, {
    answers: { get_locale: locale, get_status: baseStatus({ offline: true, connected: false }) },
  }, async (page) => {
    await hero(page).getByText(offline).waitFor();
  });
  check(`paused outranks a live session (${lang})`, {
    answers: {
      get_locale: locale,
      get_status: baseStatus({ paused: true, sessions: [{ session_id: "s", telegram_user_id: 1, display_name: "Anna", connected: true }] }),
    },
  }, async (page) => {
    await hero(page).getByText(paused).waitFor();
  });
}

const QR = "data:image/svg+xml;base64," + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>').toString("base64");
const calls = (page) => page.evaluate(() => window.__calls.map(([c, a]) => (a && "reason" in a ? `${c} ${a.reason}` : c)));

for (const [lang, start, title, step] of [
  ["en", "Start pairing", "Pair a PC", "Enter the code or scan the QR code"],
  ["ru", "Начать привязку", "Привязка ПК", "Введи код или отсканируй QR-код"],
]) {
  check(`pairing overlay: open, the QR code, Tab, Escape and focus return (${lang})`, {
    answers: {
      get_locale: { locale: lang, preference: "auto" },
      get_status: baseStatus({ pairing_code: "123456", qr_svg: QR, deep_link: "https://t.me/x?start=1" }),
    },
  }, async (page) => {
    const open = page.getByRole("button", { name: start });
    await open.click();
    const dialog = page.getByRole("dialog", { name: title });
    await dialog.waitFor();
    expect((await dialog.getByRole("img").getAttribute("src")) === QR, "the QR image is the status's");
    await dialog.getByText(step).waitFor();
    await dialog.getByText("123 456").waitFor();
    // Tab cycles inside the dialog: close, code, link, back to close.
    const focused = () => page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null);
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      expect(await focused(), "focus left the dialog");
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await open.evaluate((el) => el === document.activeElement), "focus went back to the button");
    const made = await calls(page);
    expect(made.includes("request_pairing opened") && made.includes("cancel_pairing closed"), `calls: ${made}`);
  });
}

check("pairing overlay: open at start without asking, closed by the program when paired", {
  answers: {
    get_status: [
      baseStatus({ pairing_panel: "open", pairing_code: "123456" }),
      baseStatus({ pairing_panel: "open", pairing_code: "123456" }),
      baseStatus({ pairing_panel: "paired" }),
    ],
  },
}, async (page) => {
  await page.getByRole("dialog").waitFor();
  await page.getByRole("dialog").waitFor({ state: "detached", timeout: 5_000 });
  const made = await calls(page);
  expect(!made.includes("request_pairing opened"), `calls: ${made}`);
  expect(made.filter((c) => c.startsWith("cancel_pairing")).join() === "cancel_pairing paired", `calls: ${made}`);
});

// A code asked for through the command socket, not by this page: the panel
// opens while the window runs. The overlay shows that code, and its close
// voids it; the reads that still say "open" (the close on its way) do not
// bring it back.
check("pairing overlay: a panel the program opens later shows its code, and the close voids it", {
  answers: {
    get_status: [
      baseStatus(),
      baseStatus(),
      baseStatus({ pairing_panel: "open", pairing_code: "654321", pairing_expires_at: Date.now() + 600_000 }),
    ],
  },
}, async (page) => {
  const dialog = page.getByRole("dialog", { name: "Pair a PC" });
  await dialog.waitFor({ timeout: 10_000 });
  await dialog.getByText("654 321").waitFor();
  expect(!(await calls(page)).includes("request_pairing opened"), "the page asked for a code of its own");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  const reads = () => page.evaluate(() => window.__calls.filter(([c]) => c === "get_status").length);
  // Two more reads, each still "open", after the close.
  const after = await reads();
  for (const end = Date.now() + 10_000; (await reads()) < after + 2; ) {
    expect(Date.now() < end, "the page stopped reading the status");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  expect((await dialog.count()) === 0, "the overlay came back on a read from before the close");
  const made = await calls(page);
  expect(made.filter((c) => c.startsWith("cancel_pairing")).join() === "cancel_pairing closed", `calls: ${made}`);
});

check("compact layout and reduced motion", {
  viewport: { width: 400, height: 520 },
  reducedMotion: "reduce",
  answers: { get_status: [baseStatus({ pairing_panel: "open" })] },
}, async (page) => {
  const square = page.locator(".pairing-square");
  await square.waitFor();
  const look = await square.evaluate((el) => ({
    size: el.getBoundingClientRect().width,
    spin: getComputedStyle(el.querySelector(".spinner")).animationName,
  }));
  expect(look.size === 128, `the square is ${look.size} px in a short window`);
  expect(look.spin === "none", `the spinner turns: ${look.spin}`);
});

check("settings: the gear, the language switched at once, the log level, back to the gear", {
  answers: {
    get_locale: { locale: "en", preference: "auto" },
    set_lang: { pending: true },
    get_status: baseStatus(),
    get_logging: { option: "info", choice: null, level: "info", writing: true, env_override: null },
    set_log_level: { option: "off", choice: "off", level: "off", writing: false, env_override: null },
  },
}, async (page) => {
  const gear = page.getByRole("button", { name: "Settings" });
  await gear.click();
  const back = page.getByRole("button", { name: "Back" });
  await back.waitFor();
  expect(await back.evaluate((el) => el === document.activeElement), "focus went to Back");
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  await page.getByRole("button", { name: "Diagnostics" }).click();
  await page.getByRole("button", { name: "Log level" }).click();
  await page.getByRole("option", { name: "Off" }).click();
  await page.getByText("Nothing is logged").waitFor();
  expect(JSON.stringify(await sent(page, "set_log_level")) === JSON.stringify([{ level: "off" }]), "set_log_level off");
  // Russian at once, while set_lang has not answered.
  await page.getByRole("button", { name: "Language" }).click();
  await page.getByRole("option", { name: "Русский" }).click();
  await page.getByRole("heading", { name: "Настройки" }).waitFor();
  expect((await page.getAttribute("html", "lang")) === "ru", "the document's language is ru");
  expect(JSON.stringify(await sent(page, "set_lang")) === JSON.stringify([{ lang: "ru" }]), "set_lang ru");
  await page.getByRole("button", { name: "Назад" }).click();
  const gearRu = page.getByRole("button", { name: "Настройки" });
  await gearRu.waitFor();
  expect(await gearRu.evaluate((el) => el === document.activeElement), "focus went back to the gear");
  const asked = await page.evaluate(() => window.__calls.filter(([c]) => c === "get_status").map(([, a]) => a.lang));
  expect(asked.at(-1) === "ru", `the status is read in ru: ${asked}`);
});

check("connection toast: Retry while running elsewhere, held after the press", {
  clock: true,
  answers: { get_status: baseStatus({ refusal: "replaced", connected: false, offline: true }) },
}, async (page) => {
  await page.locator("[data-toast]").getByText("Running elsewhere").waitFor();
  const retry = page.getByRole("button", { name: "Retry" });
  await retry.click();
  await page.locator('[aria-disabled="true"]', { hasText: "Retry" }).waitFor();
  await retry.dispatchEvent("click");
  expect((await sent(page, "retry_connection")).length === 1, "Retry went twice while held");
  await page.clock.runFor(499);
  expect((await page.locator('[aria-disabled="true"]', { hasText: "Retry" }).count()) === 1, "the hold ended early");
  await page.clock.runFor(2);
  await page.locator('[aria-disabled="true"]', { hasText: "Retry" }).waitFor({ state: "detached" });
});

check("connection toast: the server out of reach (ru)", {
  answers: { get_locale: { locale: "ru", preference: "ru" }, get_status: baseStatus({ offline: true, connected: false }) },
}, async (page) => {
  await page.getByText("Нет связи с сервером").waitFor();
});

check("a live person and a name that carries markup", {
  answers: {
    get_status: baseStatus({
      sessions: [{ session_id: "s", telegram_user_id: 1, display_name: "<b>Anna</b>", username: "anna", connected: true }],
      live_for: "5\u00a0min",
    }),
  },
}, async (page) => {
  await hero(page).getByText("<b>Anna</b> is in control").waitFor();
  expect((await page.locator("b").count()) === 0, "a name is drawn as text, never as markup");
  await hero(page).getByText("@anna · 5\u00a0min").waitFor();
});

check("the policy refuses inline scripts and other origins", { answers: { get_status: baseStatus() } }, async (page) => {
  await hero(page).waitFor();
  const result = await page.evaluate(async () => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inline = true";
    document.body.appendChild(script);
    let fetched = "no";
    try {
      await fetch("http://127.0.0.1:9/");
      fetched = "yes";
    } catch {
      fetched = "refused";
    }
    await new Promise((r) => setTimeout(r, 50));
    return { inline: window.__inline === true, fetched, violations };
  });
  expect(!result.inline, "an inline script ran");
  expect(result.fetched === "refused", `a request to 127.0.0.1 was ${result.fetched}`);
  expect(result.violations.some((d) => d.startsWith("script-src")), `violations: ${result.violations}`);
  expect(result.violations.some((d) => d.startsWith("connect-src")), `violations: ${result.violations}`);
});

check("outside the shell: an empty page and no warning", { shell: false }, async (page, warnings) => {
  await page.locator("#root > div:not([aria-busy])").waitFor({ state: "attached" });
  expect((await hero(page).count()) === 0, "no hero without a status");
  expect(warnings.length === 0, `warnings: ${warnings}`);
});

const request = (overrides = {}) => ({
  request_id: "r1", first_name: "Anna", username: "anna_k", telegram_user_id: 7, expires_at: Date.now() + 90_000,
  asks_role: false, step: "consent", link: "live", device: { kind: "telegram", platform: "iphone" }, key_state: "valid",
  allow_connects: true, shown: 3, ...overrides,
});
const sent = (page, command) =>
  page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, a]) => a), command);

check("the request window by its label: no requests", { label: "pair-request", answers: { get_status: baseStatus() } }, async (page) => {
  await page.getByText("No requests").waitFor();
});

for (const [lang, allowText, title] of [["en", "Allow", "Anna is requesting access to the computer"], ["ru", "Разрешить", "Anna просит доступ к компьютеру"]]) {
  check(`request card: a click on Allow is a click, a move drags the window (${lang})`, {
    label: "pair-request",
    answers: { get_locale: { locale: lang, preference: lang }, get_status: baseStatus({ pending_pair: request() }) },
  }, async (page) => {
    const card = page.getByRole("alertdialog");
    await card.waitFor();
    await card.getByText(title).waitFor();
    expect(await card.evaluate((el) => el === document.activeElement), "the card takes the focus");
    await card.getByRole("button", { name: allowText }).click();
    const answers = await sent(page, "respond_pair");
    expect(answers.length === 1 && answers[0].accept === true && answers[0].shown === 3, `respond_pair: ${JSON.stringify(answers)}`);
    expect((await sent(page, "plugin:window|start_dragging")).length === 0, "a click started a drag");
    const box = await card.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 30, { steps: 4 });
    await page.mouse.up();
    expect((await sent(page, "plugin:window|start_dragging")).length === 1, "a held move did not drag");
    const fits = await sent(page, "fit_pair_window");
    expect(fits.length >= 1 && fits.every((f) => f.requestId === "r1" && f.step === "consent" && f.height > 96), `fits: ${JSON.stringify(fits)}`);
    expect(new Set(fits.map((f) => `${f.height}/${f.ratio}`)).size === fits.length, "the same height was sent twice");
  });
}

check("request card: a long name is cut in the middle so the heading keeps its words in three lines", {
  label: "pair-request",
  answers: { get_status: baseStatus({ pending_pair: request({ first_name: "Bartholomew-Maximilian Alexandrovich von Stauffenberg-Rothschild" }) }) },
}, async (page) => {
  const heading = page.locator("#pair-heading");
  await heading.waitFor();
  const look = await heading.evaluate((el) => ({ text: el.textContent, lines: Math.round(el.scrollHeight / parseFloat(getComputedStyle(el).lineHeight)) }));
  expect(look.text.includes("…") && look.text.endsWith("is requesting access to the computer"), `heading: ${look.text}`);
  expect(look.lines <= 3, `the heading takes ${look.lines} lines`);
});

check("request card: the role step ignores the rest of a double press", {
  label: "pair-request",
  clock: true,
  answers: { get_status: baseStatus({ pending_pair: request({ asks_role: true, step: "role" }) }) },
}, async (page) => {
  const owner = page.getByRole("button", { name: "Owner" });
  await owner.click();
  expect((await sent(page, "respond_pair")).length === 0, "a press within 500 ms of the role step was sent");
  await page.clock.runFor(499);
  await owner.click();
  expect((await sent(page, "respond_pair")).length === 0, "a press 499 ms after the role step was sent");
  await page.clock.runFor(2);
  await owner.click();
  const answers = await sent(page, "respond_pair");
  expect(answers.length === 1 && answers[0].role === "owner", `respond_pair: ${JSON.stringify(answers)}`);
});

check("request card: the owner's second step", {
  label: "pair-request",
  answers: { get_status: baseStatus({ pending_pair: request({ needs_owner_step: true }) }) },
}, async (page) => {
  const allow = page.getByRole("button", { name: "Allow" });
  await allow.waitFor();
  expect((await allow.getAttribute("aria-disabled")) === "true", "Allow waits for the box");
  await allow.dispatchEvent("click");
  expect((await sent(page, "respond_pair")).length === 0, "sent without the box ticked");
  await page.getByLabel("This is my device").check();
  await allow.click();
  const answers = await sent(page, "respond_pair");
  expect(answers.length === 1 && answers[0].secondStep === true && answers[0].role === "owner", `respond_pair: ${JSON.stringify(answers)}`);
});

check("request card: a lost link shows Offline and ignores presses", {
  label: "pair-request",
  answers: { get_status: baseStatus({ pending_pair: request({ link: "lost" }) }) },
}, async (page) => {
  await page.getByText(/^Offline · \d:\d\d$/).waitFor();
  await page.getByRole("button", { name: "Decline" }).dispatchEvent("click");
  expect((await sent(page, "respond_pair")).length === 0, "an answer went out with the link down");
});

const zoneTexts = {
  en: { refused: "Reconnect", steps: "Click “Start pairing”", autostart: "Start with Windows?", card: "Game controls" },
  ru: { refused: "Переподключиться", steps: "Нажми «Начать привязку»", autostart: "Запускать вместе с Windows?", card: "Управление в играх" },
};
for (const lang of ["en", "ru"]) {
  for (const [zone, text] of Object.entries(zoneTexts[lang])) {
    check(`main view zone ${zone} (${lang})`, {
      answers: {
        get_locale: { locale: lang, preference: lang },
        get_status: baseStatus({ refusal: zone === "refused" ? "fatal" : null, home: { zone, steps: "start", driver: "needed", game: "no_game" } }),
        get_trusted: { reject: "not here" },
      },
    }, async (page) => {
      await page.locator(`[data-zone="${zone}"]`).waitFor();
      await page.locator(`[data-layer="${zone}"]`).getByText(text).first().waitFor();
      // The other layers keep their place but are hidden from everyone.
      const hidden = await page.locator('[data-layer][aria-hidden="true"]').count();
      expect(hidden === 4, `${hidden} hidden layers`);
    });
  }
}

const party = { party_id: "P", party: "Pals", leader: { telegram_user_id: 9, first_name: "Lea", username: null } };
const trustedView = {
  state: "ok", damage: null, trusted_mode: false, owner_device: "ready", clean: true, token: "3", full: false, waiting: [],
  parties: [party],
  people: [
    { telegram_user_id: 1, first_name: "Olga", username: "olga", role: "owner", needs_second_step: false, attempts: [],
      devices: [{ key_id: "k".repeat(43), key_short: "kkkkkkkk", kind: "telegram", platform: "iphone", source: "pairing", party_id: null, by: null, by_key_id: null, unconfirmed: false, dependents: 0, added_at: Date.now(), last_used_at: null, in_session: false }] },
    { telegram_user_id: 2, first_name: "Gleb", username: null, role: "guest", needs_second_step: false, attempts: [],
      devices: [{ key_id: "g".repeat(43), key_short: "gggggggg", kind: "browser", platform: "linux", source: "party", party_id: "P", by: null, by_key_id: null, unconfirmed: false, dependents: 0, added_at: Date.now(), last_used_at: null, in_session: false }] },
  ],
};
for (const [lang, access, partyTitle, leave, failed] of [
  ["en", "Access", "“Pals” party", "Remove PC from party", "Couldn't save the change. Try again"],
  ["ru", "Доступ", "Пати «Pals»", "Убрать ПК из пати", "Не удалось сохранить изменение. Попробуй ещё раз"],
]) {
  check(`access: a party card and a refused question, Escape and focus return (${lang})`, {
    answers: {
      get_locale: { locale: lang, preference: lang },
      get_status: baseStatus({
        home: { zone: "card", driver: "hidden", game: "off" },
        bindings: [{ telegram_user_id: 1, first_name: "Olga", username: "olga", role: "owner", parties: [] }],
      }),
      get_trusted: trustedView,
      leave_party: { reject: "write_failed" },
    },
  }, async (page) => {
    await page.getByRole("button", { name: new RegExp(`^${access}`) }).click();
    await page.getByRole("heading", { name: access }).waitFor();
    const card = page.getByRole("button", { name: new RegExp(partyTitle) });
    await card.click();
    const leaveButton = page.getByRole("button", { name: leave });
    await leaveButton.click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await dialog.getByRole("button").last().click();
    await dialog.getByText(failed).waitFor();
    expect(JSON.stringify(await sent(page, "leave_party")) === JSON.stringify([{ partyId: "P" }]), "leave_party P");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null), "focus left the dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await leaveButton.evaluate((el) => el === document.activeElement), "focus went back to the leave button");
    // Gleb came through the party: he is drawn under its card.
    await page.getByRole("list", { name: partyTitle }).getByText("Gleb").waitFor();
  });
}

for (const [lang, history, today, kept] of [
  ["en", "History", "Today", "Kept on this PC only, for 90 days"],
  ["ru", "Журнал", "Сегодня", "Хранится только на этом ПК, 90 дней"],
]) {
  check(`history: live, today's group and the kept note (${lang})`, {
    answers: {
      get_locale: { locale: lang, preference: lang },
      get_status: baseStatus({ home: { zone: "card", driver: "hidden", game: "off" } }),
      get_trusted: { reject: "not here" },
      get_journal: {
        entries: [
          { id: "1", kind: "session", telegram_user_id: 5, name: "Live Lena", at_ms: Date.now(), live: true, device: "android", duration: "2\u00a0min", ending: null, game_only: false, weak: false, logs: true },
          { id: "2", kind: "session", telegram_user_id: 6, name: "<i>Ivan</i>", at_ms: Date.now() - 60_000, live: false, device: "iphone", duration: "5\u00a0min", ending: "lost", game_only: false, weak: true, logs: false },
        ],
      },
    },
  }, async (page) => {
    await page.getByRole("button", { name: new RegExp(`^${history}`) }).click();
    await page.getByText("Live Lena").waitFor();
    await page.getByRole("heading", { name: today }).waitFor();
    await page.getByText("<i>Ivan</i>").waitFor();
    expect((await page.locator("i").count()) === 0, "a name is drawn as text, never as markup");
    await page.getByText(kept).waitFor();
  });
}

check("settings: a hotkey captured from the keyboard", {
  answers: {
    get_status: baseStatus(),
    get_hotkeys: { end_session: { label: "Ctrl+Alt+E", is_default: true, state: "ok" }, pause: { label: null, is_default: false, state: "off" } },
    hotkey_capture: null,
    set_hotkey: { end_session: { label: "Ctrl+Shift+F3", is_default: false, state: "ok" }, pause: { label: null, is_default: false, state: "off" } },
  },
}, async (page) => {
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Ctrl+Alt+E" }).click();
  await page.keyboard.down("Control");
  await page.keyboard.down("Shift");
  await page.keyboard.press("F3");
  await page.keyboard.up("Shift");
  await page.keyboard.up("Control");
  await page.getByRole("button", { name: "Ctrl+Shift+F3" }).waitFor();
  const combos = await sent(page, "set_hotkey");
  expect(combos.length === 1 && combos[0].combo.code === "F3" && combos[0].combo.ctrl && combos[0].combo.shift, `set_hotkey: ${JSON.stringify(combos)}`);
  await page.getByText("Not set").waitFor();
  const captures = (await sent(page, "hotkey_capture")).map((a) => a.active);
  expect(JSON.stringify(captures) === "[true,false]", `hotkey_capture: ${captures}`);
});

for (const [lang, diagnostics, send, sentText] of [
  ["en", "Diagnostics", "Send logs", "Logs sent"],
  ["ru", "Диагностика", "Отправить логи", "Логи отправлены"],
]) {
  check(`send logs from Settings with a comment (${lang})`, {
    answers: {
      get_locale: { locale: lang, preference: lang },
      get_status: baseStatus(),
      get_logging: { option: "info", choice: null, level: "info", writing: true, env_override: null, dir: "/tmp/logs" },
      send_logs: { outcome: "sent", report_id: "r-7" },
    },
  }, async (page) => {
    await page.getByRole("button", { name: lang === "en" ? "Settings" : "Настройки" }).click();
    await page.getByRole("button", { name: diagnostics }).click();
    await page.getByRole("button", { name: send }).click();
    const dialog = page.getByRole("dialog");
    await dialog.locator("textarea").fill("the picture froze");
    await page.keyboard.press("Control+Enter");
    await dialog.getByText(sentText).waitFor();
    const sentLogs = await sent(page, "send_logs");
    expect(sentLogs.length === 1 && sentLogs[0].comment === "the picture froze" && sentLogs[0].sessionId === null, `send_logs: ${JSON.stringify(sentLogs)}`);
  });
}

// The Diagnostics buttons side by side: Send logs reads as pressable as
// Open log folder beside it (its text's contrast on its own background
// within a tenth of its neighbour's), one press opens its dialog, and the
// sent line keeps the report's id as its tooltip. Off, it is the one that
// looks greyed.
function contrastOf(page, name) {
  return page.getByRole("button", { name, exact: true }).evaluate((el) => {
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    // The first painted background from the button up, over white.
    let back = [255, 255, 255];
    for (let at = el; at; at = at.parentElement) {
      const [r, g, b, a = 1] = rgb(getComputedStyle(at).backgroundColor);
      if (a > 0) {
        back = [r, g, b];
        break;
      }
    }
    const [r, g, b, a = 1] = rgb(getComputedStyle(el).color);
    const text = [0, 1, 2].map((i) => [r, g, b][i] * a + back[i] * (1 - a));
    const [hi, lo] = [lum(text), lum(back)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
}
for (const [name, writing, pressable] of [
  ["Send logs looks as pressable as Open log folder and opens its dialog at the first press", true, true],
  ["Send logs looks greyed beside Open log folder while nothing is logged", false, false],
]) {
  check(`diagnostics: ${name}`, {
    answers: {
      get_status: baseStatus(),
      get_logging: { option: writing ? "info" : "off", choice: null, level: writing ? "info" : "off", writing, env_override: null, dir: "/tmp/logs" },
      send_logs: { outcome: "sent", report_id: "r-42" },
    },
  }, async (page) => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Diagnostics" }).click();
    await page.getByRole("button", { name: "Open log folder", exact: true }).waitFor();
    if (!writing) await page.getByRole("button", { name: "Send logs", exact: true, disabled: true }).waitFor();
    const ratio = (await contrastOf(page, "Send logs")) / (await contrastOf(page, "Open log folder"));
    expect(pressable ? ratio >= 0.9 : ratio < 0.9, `Send logs has ${ratio.toFixed(2)} of its neighbour's contrast`);
    if (!pressable) return;
    await page.getByRole("button", { name: "Send logs", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Send logs" });
    await dialog.waitFor({ timeout: 5_000 });
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    const line = dialog.getByText("Logs sent");
    await line.waitFor();
    const id = await line.getAttribute("title");
    expect(id === "r-42", `the sent line's tooltip is ${JSON.stringify(id)}`);
  });
}

// Every dialog stands above the view under it: what is painted at the
// centre of each of the view's controls is the dialog's or its backdrop's.
// Judged on the pixels, not by hitting (the view under a dialog is inert,
// so elementFromPoint passes it by): with the backdrop made opaque, each
// point reads the same with the view drawn and with it hidden. The reads
// judge painting alone, never a page still settling (a dialog that opens
// at the start, rows that come in): a try counts only when the dialog's
// box and the drawn points read the same before and after the hidden read,
// else it is made again. The case's screenshot, as the owner sees it, is
// kept.
async function nothingPaintedOver(page, shot) {
  const file = join(shots, `ui-dialog-${shot}.png`);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: file, animations: "disabled" });
  await page.addStyleTag({ content: ".dialog-backdrop { background: #000 !important; backdrop-filter: none !important; }" });
  const controls = () => page.evaluate(() =>
    [...document.querySelectorAll("#root :is(button, a[href], input, select, textarea, [role=switch])")]
      .filter((el) => el.checkVisibility({ visibilityProperty: true, opacityProperty: true }))
      .map((el) => {
        const r = el.getBoundingClientRect();
        const name = (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 40);
        return { name, x: Math.floor(r.left + r.width / 2), y: Math.floor(r.top + r.height / 2), w: r.width, h: r.height };
      })
      .filter((p) => p.w > 0 && p.h > 0 && p.x >= 0 && p.y >= 0 && p.x < innerWidth && p.y < innerHeight),
  );
  const box = async () => JSON.stringify(await page.getByRole("dialog").boundingBox());
  const read = (points) =>
    Promise.all(points.map((p) => page.screenshot({ clip: { x: p.x, y: p.y, width: 1, height: 1 }, animations: "disabled" })));
  const alike = (a, b) => a.length === b.length && a.every((x, i) => x.equals(b[i]));
  const deadline = Date.now() + 30_000;
  for (let tries = 1; ; tries++) {
    const points = await controls();
    expect(points.length > 0, "no control of the view lies under the dialog");
    const boxBefore = await box();
    const drawn = await read(points);
    const hiding = await page.addStyleTag({ content: "#root { opacity: 0 !important; }" });
    const hidden = await read(points);
    await hiding.evaluate((tag) => tag.remove());
    const drawnAgain = await read(points);
    const steady = boxBefore === (await box()) && alike(drawn, drawnAgain)
      && JSON.stringify(points) === JSON.stringify(await controls());
    if (steady) {
      const above = points.filter((_, i) => !drawn[i].equals(hidden[i])).map((p) => `"${p.name}" at ${p.x},${p.y}`);
      expect(above.length === 0, `the view paints over the dialog: ${above.join("; ")} (screenshot: ${file})`);
      return;
    }
    expect(Date.now() < deadline, `the dialog and the view under it did not settle in 30 s (${tries} tries)`);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
}

const homeCard = { zone: "card", driver: "needed", game: "no_game" };
const clickButton = (name) => (page) => page.getByRole("button", { name, exact: true }).first().click();
const toSettings = clickButton("Settings");
const toAccess = (page) => page.getByRole("button", { name: /^Access/ }).click();
const toHistory = (page) => page.getByRole("button", { name: /^History/ }).click();
const journal = {
  entries: [{ id: "1", kind: "session", telegram_user_id: 6, name: "Ivan", at_ms: Date.now() - 60_000, live: false, device: "iphone", duration: "5\u00a0min", ending: null, game_only: false, weak: false, logs: true }],
};
const logging = { option: "info", choice: null, level: "info", writing: true, env_override: null, dir: "/tmp/logs" };
for (const [view, dialog, status, go, open, answers] of [
  // The owner's first look: the code over the home's rows and their buttons.
  ["home", "Pair a PC", { home: homeCard, pairing_panel: "open", pairing_code: "123456" }, null, null, {}],
  ["home", "Pause access?", { home: homeCard }, null, clickButton("Pause access"), {}],
  ["home", "Install the driver?", { home: homeCard }, null, clickButton("Install"), {}],
  ["home", "Game window", { home: homeCard }, null, clickButton("Choose game"), { list_game_windows: [] }],
  ["home under its toast", "Pause access?", { home: homeCard, refusal: "replaced", connected: false, offline: true }, null,
    async (page) => {
      await page.locator("[data-toast]").getByText("Running elsewhere").waitFor();
      await clickButton("Pause access")(page);
    }, {}],
  ["home's steps", "Pair a PC", { pairing_code: "123456" }, null, clickButton("Start pairing"), {}],
  ["settings", "Send logs", {}, toSettings, async (page) => {
    await page.getByRole("button", { name: "Diagnostics" }).click();
    await clickButton("Send logs")(page);
  }, { get_logging: logging }],
  ["settings", "Install the driver?", {}, toSettings, (page) => page.locator("[data-section=driver]").getByRole("button", { name: "Install" }).click(),
    { get_fakerinput_status: { state: "not_installed" } }],
  ["settings", "Game window", {}, toSettings, clickButton("Choose"), { get_game_only: { enabled: false }, list_game_windows: [] }],
  ["access", "Remove this PC from “Pals”?", { home: { zone: "card", driver: "hidden", game: "off" } }, toAccess, async (page) => {
    await page.getByRole("button", { name: /“Pals” party/ }).click();
    await clickButton("Remove PC from party")(page);
  }, { get_trusted: trustedView }],
  ["access", "Pair a PC", { home: { zone: "card", driver: "hidden", game: "off" }, pairing_code: "123456" }, toAccess,
    clickButton("Start pairing"), { get_trusted: trustedView }],
  ["history", "Send logs", { home: { zone: "card", driver: "hidden", game: "off" } }, toHistory, async (page) => {
    await page.getByRole("button", { name: /Ivan/ }).click();
    await clickButton("Send logs")(page);
  }, { get_journal: journal, get_logging: logging }],
]) {
  check(`dialog "${dialog}" over the ${view}: nothing of the view is painted over it`, {
    reducedMotion: "reduce",
    answers: { get_trusted: { reject: "not here" }, ...answers, get_status: baseStatus(status) },
  }, async (page) => {
    if (go) {
      await hero(page).waitFor();
      await go(page);
      await page.getByRole("button", { name: "Back" }).waitFor();
    } else {
      await page.locator(`[data-zone="${status.home?.zone ?? "steps"}"]`).waitFor();
    }
    if (open) await open(page);
    const shown = page.getByRole("dialog");
    await shown.waitFor();
    const title = await shown.getAttribute("aria-label");
    expect(title === dialog, `the dialog open is "${title}"`);
    await nothingPaintedOver(page, `${dialog}-over-${view}`.replace(/\W+/g, "-").toLowerCase());
  });
}

await runChecks();
await browser.close();
console.log(failures === 0 ? "all browser checks passed" : `${failures} browser check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
