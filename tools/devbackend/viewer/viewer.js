// The stand-in backend's viewer: pairs this browser with a PC by the code
// the PC's owner shows, proves its device key with every offer, shows the
// PC's screen and sends keyboard, mouse and wheel as the agent's input
// messages. Everything a test needs is on `window.viewer`.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const enc = new TextEncoder();

  // --- bytes ---------------------------------------------------------------
  const b64url = (bytes) => {
    let s = "";
    for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
    return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  };
  const unb64url = (text) => {
    const s = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
    return Uint8Array.from(s, (c) => c.charCodeAt(0));
  };
  const bytesOf = (piece) => (typeof piece === "string" ? enc.encode(piece) : new Uint8Array(piece));
  // What a signature covers: each piece as its length in 4 bytes big-endian
  // and its bytes, the domain tag first.
  const signedMessage = (pieces) => {
    const parts = pieces.map(bytesOf);
    const out = new Uint8Array(parts.reduce((n, p) => n + 4 + p.length, 0));
    const view = new DataView(out.buffer);
    let at = 0;
    for (const p of parts) {
      view.setUint32(at, p.length);
      out.set(p, at + 4);
      at += 4 + p.length;
    }
    return out;
  };
  const concat = (...parts) => {
    const arrays = parts.map(bytesOf);
    const out = new Uint8Array(arrays.reduce((n, a) => n + a.length, 0));
    let at = 0;
    for (const a of arrays) {
      out.set(a, at);
      at += a.length;
    }
    return out;
  };
  // The offer's DTLS fingerprint: its 32 bytes.
  const offerFingerprint = (sdp) => {
    const m = /^a=fingerprint:sha-256 ([0-9A-Fa-f:]{95})\r?$/m.exec(sdp);
    if (!m) throw new Error("the offer has no sha-256 fingerprint");
    return Uint8Array.from(m[1].split(":"), (h) => parseInt(h, 16));
  };
  const platformWord = () => {
    const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
    if (/android/i.test(navigator.userAgent)) return "android";
    if (/iphone|ipad/i.test(navigator.userAgent)) return "ios";
    if (/win/i.test(p)) return "windows";
    if (/mac/i.test(p)) return "macos";
    return "linux";
  };
  const engineWord = () => (/Firefox\//.test(navigator.userAgent) ? "gecko" : /Chrome\//.test(navigator.userAgent) ? "chromium" : "webkit");

  // --- the device key --------------------------------------------------------
  // A P-256 key made once for this browser and kept, not extractable, in
  // IndexedDB: the private half never leaves the browser's key store.
  const keyStore = () =>
    new Promise((resolve, reject) => {
      const open = indexedDB.open("halvern-viewer", 1);
      open.onupgradeneeded = () => open.result.createObjectStore("keys");
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
  const idb = async (mode, op) => {
    const db = await keyStore();
    return new Promise((resolve, reject) => {
      const req = op(db.transaction("keys", mode).objectStore("keys"));
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  };
  // A key kept under `name`, made when there is none (or when `fresh`).
  const storedKey = async (name, fresh = false) => {
    let pair = fresh ? null : await idb("readonly", (s) => s.get(name));
    if (!pair) {
      pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
      await idb("readwrite", (s) => s.put(pair, name));
    }
    const spki = new Uint8Array(await crypto.subtle.exportKey("spki", pair.publicKey));
    const keyId = new Uint8Array(
      await crypto.subtle.digest("SHA-256", concat(tags.key_id, new Uint8Array([0]), spki)),
    );
    const sign = async (pieces) =>
      new Uint8Array(
        await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, pair.privateKey, signedMessage(pieces)),
      );
    return { spki, keyId, keyIdText: b64url(keyId), sign };
  };

  let tags = null;
  // The device key proves this browser; the recovery key, named in every
  // key card, lets a new device key take the old one's place.
  let key = null;
  let recovery = null;
  // The key card: the key, what kind of device holds it and its recovery
  // key, signed by the key itself.
  const keyCard = async () => {
    const kind = "browser";
    const platform = platformWord();
    const sig = await key.sign([tags.key_reg, key.keyId, kind, platform, recovery.spki]);
    return { spki: b64url(key.spki), kind, platform, rpk: b64url(recovery.spki), sig: b64url(sig) };
  };
  // A new device key in place of this browser's (as after a lost one).
  const newDeviceKey = async () => {
    key = await storedKey("device", true);
    return key.keyIdText;
  };

  // --- the backend -----------------------------------------------------------
  const state = {
    person: null,
    deviceId: localStorage.getItem("halvern.device_id"),
    session: null,
    nonce: null,
    // Each connect is an attempt; the status line follows the latest.
    attempt: 0,
    status: null,
    // The lines the status showed, oldest first (the last 100).
    statuses: [],
    relativeMoves: 0,
    // When the next try after an end by the network is due (null: none).
    retryAt: null,
    // The nonces this page signed an offer with, for a replay.
    spentNonces: [],
    pc: null,
    input: null,
    cursor: null,
    sessionEnd: null,
    // The session whose peer the PC closed, and when (Date.now()).
    pcClosed: null,
    refusals: [],
    // How the PC ended each session of this page, by id.
    ends: {},
    log: [],
    inputsSent: 0,
    // performance.now() of the last offer sent and of its first frame shown.
    offerAt: null,
    firstFrameAt: null,
  };
  const note = (line) => {
    state.log.push(`${new Date().toISOString()} ${line}`);
    if (state.log.length > 200) state.log.shift();
    console.log(line);
  };
  const waiters = [];
  // The hostile page's hold of requests (below), while it runs.
  let holdTimer = null;
  const waitFor = (pred, ms = 20000) =>
    new Promise((resolve, reject) => {
      const w = { pred, resolve, reject };
      waiters.push(w);
      setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) {
          waiters.splice(i, 1);
          reject(new Error("no answer from the backend in time"));
        }
      }, ms);
    });

  // Woken when the PC ends the current session (a connect in progress
  // stops there: a closed peer connection may never settle its offer).
  const endWaiters = [];
  const untilEnded = (step) =>
    Promise.race([step, new Promise((resolve) => endWaiters.push(() => resolve(null)))]);

  // The backend link. When it closes (the backend restarted, the network
  // went), the page opens it again by itself with a growing delay; a
  // scripted page (a test drives it) only notes it.
  let ws = null;
  let linkDelay = 0;
  let welcomed = null;
  const wsReady = new Promise((resolve) => (welcomed = resolve));
  const openLink = () => {
    ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws/viewer`);
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === "session" || m.type === "session_refused") answerNumber = sessionAnswers++;
      onBackend(m);
      for (const w of waiters.slice()) {
        if (w.pred(m)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(m);
        }
      }
      if (m.type === "welcome") {
        linkDelay = 0;
        welcomed(m);
        if (linkWasLost) {
          linkWasLost = false;
          onLinkBack();
        }
      }
    };
    ws.onclose = () => {
      note("backend: the link closed");
      // A new link answers afresh.
      sessionAsks = sessionAnswers = 0;
      // Nothing waited for comes over a closed link.
      for (const w of waiters.splice(0)) w.reject(new Error("the backend link closed"));
      if (scripted) return;
      linkWasLost = true;
      linkDelay = Math.min(10, linkDelay ? linkDelay * 2 : 1);
      // A picture that plays goes on: the path to the PC does not pass
      // through the backend.
      if (!playing()) show("ended", `ended: the link to the backend was lost; trying again in ${linkDelay} s`);
      setTimeout(openLink, linkDelay * 1000);
    };
  };
  let linkWasLost = false;
  const linkOpen = () => ws && ws.readyState === WebSocket.OPEN;
  // The backend answers a page's session requests in the order they came:
  // the n-th answer on a link is the n-th request's. `answerNumber` is the
  // number of the answer being handed out.
  let sessionAsks = 0;
  let sessionAnswers = 0;
  let answerNumber = -1;
  const send = (m) => {
    if (!linkOpen()) return;
    if (m.type === "session") sessionAsks++;
    ws.send(JSON.stringify(m));
  };
  // A session asked for by this browser's device key, which the backend
  // names to the PC (its nonces are shared per device).
  const sessionAsk = () => ({ type: "session", device_id: state.deviceId, ...(key ? { key_id: key.keyIdText } : {}) });
  // A session asked for, and its own answer (an attempt given up while it
  // waits must not take the answer meant for the one that replaced it).
  const askSession = () => {
    if (!linkOpen()) return Promise.reject(new Error("the backend link closed"));
    const number = sessionAsks;
    send(sessionAsk());
    return waitFor((x) => (x.type === "session" || x.type === "session_refused") && answerNumber === number);
  };

  const onBackend = (m) => {
    if (m.type === "session_end") state.ends[m.session_id] = m.reason || null;
    if (m.type === "session" && holdTimer !== null) state.heldIds.push(m.session_id);
    if (m.type === "welcome") {
      state.person = m;
      $("who").textContent = `${m.first_name} (${m.telegram_user_id})`;
    } else if (m.type === "pair_waiting") {
      show("waiting", "waiting for the PC's owner to allow this browser");
    } else if (m.type === "sdp" && m.session_id === state.session && state.pc) {
      // The ICE step is shown as the answer is taken, not once it is set: on
      // a busy machine the path can connect before the promise's callback
      // runs, and the line, which only goes forward, would skip the step.
      show("ice", "connecting: ICE (finding a path to the PC)", state.attempt);
      state.pc
        .setRemoteDescription({ type: m.sdp_type, sdp: m.sdp })
        .catch((e) => note(`answer refused: ${e}`));
    } else if (m.type === "ice" && m.session_id === state.session && state.pc) {
      state.remoteCandidates = (state.remoteCandidates || 0) + 1;
      state.pc.addIceCandidate(m.candidate).catch((e) => note(`candidate refused: ${e}`));
    } else if (m.type === "session_end" && m.session_id === state.session) {
      reasonCame(m.session_id);
      state.sessionEnd = { reason: m.reason || null, detail: m.detail || null };
      note(`the PC ended the session: ${m.reason}`);
      closePeer();
      for (const wake of endWaiters.splice(0)) wake();
      sessionEnded(m.reason || "");
    } else if (m.type === "session_end" && unreasonedClose && m.session_id === unreasonedClose.session) {
      lateReason(m);
    } else if (m.type === "pc_online" && m.device_id === state.deviceId) {
      pcLinkGone = false;
      pcBack();
    } else if (m.type === "pc_offline" && m.device_id === state.deviceId) {
      pcLinkGone = true;
      note("backend: the PC's link to it has ended");
      if (state.status && state.status.kind === "stalled") lookAtTheStop();
    } else if (m.type === "pair_refused" || m.type === "session_refused" || m.type === "error") {
      state.refusals.push(m);
      note(`backend: ${JSON.stringify(m)}`);
    }
  };

  // --- what the page says -------------------------------------------------------
  // One status line, set only here. Within one connection attempt the steps
  // only go forward (signalling, ICE, DTLS, playing, ended): a late event of
  // a weaker step, or of an attempt given up, never overwrites a stronger
  // one; what is not of an attempt (pairing) starts the line afresh.
  const params = new URLSearchParams(location.search);
  // A page a test drives (`?scripted`): it pairs, connects and retries only
  // when told, so that a test's own steps are the only ones.
  const scripted = params.has("scripted");
  // An attempt's end is its last step, whether it waits for this person
  // (ended) or for the owner's resume (paused).
  const stepRank = { signalling: 1, ice: 2, dtls: 3, playing: 4, stalled: 4, ended: 5, paused: 5 };
  let shownStep = { attempt: 0, rank: 0 };
  // The attempt that asks quietly: one made while the PC is paused keeps
  // the pause's line until the PC answers its offer (it is resumed).
  let quietAttempt = 0;
  const show = (kind, text, attempt) => {
    if (attempt !== undefined) {
      if (attempt !== state.attempt) return;
      const rank = stepRank[kind] || 0;
      if (shownStep.attempt === attempt && rank < shownStep.rank) return;
      shownStep = { attempt, rank };
      if (attempt === quietAttempt && kind === "signalling") return;
    } else {
      shownStep = { attempt: state.attempt, rank: stepRank.ended };
    }
    state.status = { kind, text };
    if (!state.statuses.length || state.statuses[state.statuses.length - 1].text !== text) {
      state.statuses.push({ kind, text, at: performance.now() });
      if (state.statuses.length > 100) state.statuses.shift();
    }
    $("status").textContent = text;
    $("status").title = text;
    $("status").dataset.kind = kind;
    // The header keeps one line (the picture must not move); what the page
    // has to say beyond a step of connecting is also shown whole, wrapped,
    // over the picture that is not playing.
    $("notice").textContent = text;
    $("notice").hidden = kind !== "stalled" && stepRank[kind] > 0 && stepRank[kind] < stepRank.ended;
  };
  // What a browser with no address to offer needs: a network, or on a
  // machine with only loopback Chromium's switches, with which it offers
  // 127.0.0.1 once the page may capture (?gum asks for that).
  const noAddressAdvice =
    "connect this machine to a network, or start Chromium with --allow-loopback-in-peer-connection " +
    "--use-fake-ui-for-media-stream --use-fake-device-for-media-stream" +
    (params.has("gum") ? "" : " and open this page with ?gum at the end of its address");
  const pairRefusalWords = {
    unknown_code: "wrong or expired code: ask the PC's owner for a new one and enter it",
    declined: "the PC's owner did not allow this browser: ask them, then enter a new code",
    timeout: "the PC's owner did not answer in time: ask them for a new code and enter it",
  };
  // Ends the network chose: tried again by themselves. Any other end (the
  // owner's or the PC's choice) waits for this person. A PC whose agent
  // quit or restarts is asked again too: the backend says it is offline
  // until it is back. So is an attempt that failed on its way (a PC that
  // gave no nonce, a step that threw), and a request the PC refused for
  // what a later one may not meet (its link replaced, a nonce it no longer
  // knows, too many requests waiting).
  const networkEnds = new Set([
    "ice_timeout", "ice_restart_failed", "peer_closed", "peer_error", "path_failed", "pc_offline", "pc_gone",
    "agent_goodbye",
    "agent_ended", "pc_closed", "no_nonce", "attempt_failed", "agent_disconnected", "nonce_stale", "busy",
  ]);
  // The owner's pause: nothing tells the page of the resume but the PC's
  // answer to its next ask (a paused PC refuses the request at once), so
  // from the pause's start it asks soon and often, quietly, under one line
  // that stays as it is: the picture is back within seconds of the resume.
  const pauseEnds = new Set(["kill_switch", "paused_on_pc"]);
  const PAUSED_RETRY_S = 2;
  const pausedWords =
    `paused by the PC's owner; asking again in ${PAUSED_RETRY_S} s, and connecting once they resume it`;
  // A failure on the PC's side (its capture, its encoder, its agent): the
  // PC is online and may well fail again at once, so the tries wait longer
  // each time, as for a path that was not found.
  const pcFailureEnds = new Set(["capture_lost", "capture_error", "encoder_error", "internal_error"]);
  const endWords = {
    ice_timeout: "the network path to the PC was lost",
    ice_restart_failed: "the network path to the PC was lost",
    peer_closed: "the connection to the PC closed",
    peer_error: "the connection to the PC failed",
    path_failed: "the network path to the PC failed",
    pc_closed: "the PC closed the connection",
    pc_offline: "the PC is not connected to the backend",
    pc_gone: "the PC's agent has gone (no picture, no word from it, and its link to the backend has ended)",
    no_nonce: "the PC gave no nonce for this session (it is busy or not answering)",
    agent_goodbye: "the PC is restarting",
    agent_ended: "the PC's agent was closed (quit or restarting)",
    agent_disconnected: "the PC's link to the backend was replaced",
    nonce_stale: "the PC no longer knew the nonce this browser signed with",
    busy: "the PC has too many requests waiting",
    no_session_request: "the PC got no offer from this browser within 30 s: press Connect to try again",
    kill_switch: "the PC's owner paused access",
    paused_on_pc: "the PC's owner has paused access",
    no_candidates:
      "this browser found no network path to offer the PC (no address but loopback, and no relay reached): " +
      `${noAddressAdvice}, then press Connect`,
    no_address_here:
      "no network path to the PC: this browser has no address to offer it (a machine whose only network is " +
      `loopback has none); ${noAddressAdvice}`,
    no_address_there:
      "no network path to the PC: it gave no address this browser could try (it has not answered, or has no " +
      "network this browser reaches); check that the PC is online and on a network this machine reaches",
    refused: "the PC refused the session: ask its owner, then press Connect",
    owner_ended: "the PC's owner ended the session: press Connect to ask again",
    key_revoked: "the PC's owner removed this browser: enter a new code to pair again",
    revoked: "the PC's owner removed this browser: enter a new code to pair again",
    not_bound: "this browser is not paired with the PC: enter the PC's code",
    device_blocked: "the PC's owner blocked this browser",
    blocked: "the PC's owner blocked this person",
    account_blocked: "this account is blocked",
    admit_refused: "the PC did not accept this browser's key: enter a new code to pair again",
    replaced: "another page of yours took the session over",
    viewer_ended: "you ended the session: press Connect to start again",
    capture_lost: "the PC could not capture its screen any more",
    capture_error: "the PC could not start capturing its screen",
    encoder_error: "the PC's video encoder failed",
    internal_error: "the PC's agent failed on its side",
  };
  const noH264Words =
    "this browser cannot show the PC's picture: it has no H.264 decoder (Firefox: enable the OpenH264 plug-in " +
    "in about:addons \u2192 Plugins, which it fetches once online; or open this page in Chromium)";
  let retryDelay = 0;
  let retryTimer = null;
  // The next try on its schedule, planned in `wait_s` (End stops it, as it
  // stops a session); and cancelled, by every caller alike, which leaves
  // the page's state naming no try it will not make.
  const planTry = (wait_s) => {
    clearTimeout(retryTimer);
    state.retryAt = Date.now() + wait_s * 1000;
    retryTimer = setTimeout(autoConnect, wait_s * 1000);
    $("end").disabled = false;
  };
  const cancelPlannedTry = () => {
    clearTimeout(retryTimer);
    retryTimer = null;
    state.retryAt = null;
    if (!state.pc) $("end").disabled = true;
  };
  // Ends that will most likely come again at the next try (no path was
  // found, the PC failed on its side) are tried again after waits that
  // keep growing, each family counting its own tries.
  const noPathEnds = new Set(["no_address_here", "no_address_there"]);
  const CALM_WAITS_S = [5, 10, 20, 40, 60];
  const calmTries = { noPath: 0, pcFailure: 0 };
  const calmWait = (family) => CALM_WAITS_S[Math.min(calmTries[family]++, CALM_WAITS_S.length - 1)];
  // Once a session played, or a person asks: the next end waits from the first again.
  const waitFromTheFirst = () => {
    retryDelay = 0;
    calmTries.noPath = calmTries.pcFailure = 0;
  };
  // `words` in place of the reason's own, when given.
  const sessionEnded = (reason, attempt = state.attempt, words = undefined) => {
    if (attempt !== state.attempt) return;
    words =
      words || endWords[reason] || `the session ended (${reason || "no reason given"}): press Connect to try again`;
    const triedAgain =
      pauseEnds.has(reason) || noPathEnds.has(reason) || pcFailureEnds.has(reason) || networkEnds.has(reason);
    if (scripted || !triedAgain) {
      // A reason that comes after the PC's own close replaces its words,
      // and the try that close planned with them.
      cancelPlannedTry();
      show("ended", `ended: ${words}`, attempt);
      return;
    }
    if (pauseEnds.has(reason)) {
      planTry(PAUSED_RETRY_S);
      show("paused", pausedWords, attempt);
      return;
    }
    let wait;
    if (noPathEnds.has(reason)) {
      wait = calmWait("noPath");
    } else if (pcFailureEnds.has(reason)) {
      wait = calmWait("pcFailure");
    } else {
      wait = retryDelay = Math.min(10, retryDelay ? retryDelay * 2 : 1);
    }
    planTry(wait);
    show("ended", `ended: ${words}; trying again in ${wait} s`, attempt);
  };
  const autoConnect = () => {
    // Without the backend link the next try waits for it (onLinkBack).
    if (!state.deviceId || !linkOpen()) return;
    connect({ gum: params.has("gum"), retry: true }).catch((e) => note(String(e)));
  };
  // Whether the page is on its way to a picture by itself: an attempt under
  // way, or the next one on its schedule. An end that waits for this person
  // (theirs, the owner's, a removal) is not.
  const trying = () =>
    !playing() &&
    (retryTimer !== null ||
      (shownStep.attempt === state.attempt &&
        shownStep.rank >= stepRank.signalling &&
        shownStep.rank < stepRank.playing));
  // The PC's link to the backend came up again: whatever the page is trying
  // goes now. A try it waits to make would wait on (the waits grow while the
  // PC is away, and the last of them are long), and an attempt under way
  // asked the PC's previous link, which knows nothing of it any more.
  const pcBack = () => {
    if (scripted || !state.deviceId || !trying()) return;
    note("the PC is online again: trying now");
    cancelPlannedTry();
    autoConnect();
  };
  // An attempt that fails on its way (the PC gave no nonce, the backend did
  // not answer in time, a step of the browser's threw) ends like any other:
  // its session is given up at the PC, and the page says why and when it
  // tries again. An attempt whose end was told already keeps those words,
  // and a lost backend link has words and a next try of its own.
  const attemptFailed = (attempt, e) => {
    if (attempt !== state.attempt || !linkOpen()) return;
    if (shownStep.attempt === attempt && shownStep.rank >= stepRank.ended) return;
    end();
    const reason = e && e.reason ? e.reason : "attempt_failed";
    const words = reason === "attempt_failed" ? `the attempt failed (${e && e.message ? e.message : e})` : undefined;
    sessionEnded(reason, attempt, words);
  };

  // A close the PC's transport told of before the backend gave its reason
  // ({session, attempt, timer}). The PC hands the backend its reason
  // before it begins the close, but the close takes the shorter road: the
  // page waits a while for the reason before it words the end and picks
  // when to ask again, and a reason that comes later still takes over,
  // even once the page's own next try has begun.
  const PC_REASON_WAIT_MS = 2000;
  let unreasonedClose = null;
  const closedByPc = (sid, attempt) => {
    if (unreasonedClose) clearTimeout(unreasonedClose.timer);
    unreasonedClose = { session: sid, attempt, timer: null };
    unreasonedClose.timer = setTimeout(() => {
      if (!unreasonedClose || unreasonedClose.session !== sid) return;
      unreasonedClose.timer = null;
      note(`no reason for ${sid} within ${PC_REASON_WAIT_MS} ms of its close`);
      sessionEnded("pc_closed", attempt);
    }, PC_REASON_WAIT_MS);
  };
  const forgetUnreasonedClose = () => {
    if (unreasonedClose) clearTimeout(unreasonedClose.timer);
    unreasonedClose = null;
  };
  const reasonCame = (sid) => {
    if (unreasonedClose && unreasonedClose.session === sid) forgetUnreasonedClose();
  };
  // The reason of a session closed by the PC's transport, come after the
  // page tried again by itself: an end by the network leaves that try be
  // (its pace is the network's already); any other end (the owner's, a
  // refusal) gives it up, even one that plays by now, and the reason's
  // words and pace are the page's.
  const lateReason = (m) => {
    const reason = m.reason || "";
    reasonCame(m.session_id);
    note(`the PC ended the session: ${m.reason} (told after the page tried again)`);
    if (networkEnds.has(reason)) return;
    if (state.session && state.sessionEnd === null) send({ type: "end", session_id: state.session });
    closePeer();
    state.session = null;
    for (const wake of endWaiters.splice(0)) wake();
    const attempt = ++state.attempt;
    state.sessionEnd = { reason: m.reason || null, detail: m.detail || null };
    sessionEnded(reason, attempt);
  };
  // The backend is back after a lost link: a session that was on (or being
  // tried) is asked for again.
  const onLinkBack = () => {
    const live = state.pc && state.pc.connectionState === "connected";
    if (!scripted && state.deviceId && !live) autoConnect();
  };
  // Whether a picture is being shown for the current attempt (one that has
  // stopped coming is still the session's picture: the path is up).
  const playing = () => state.status && (state.status.kind === "playing" || state.status.kind === "stalled");

  // --- pairing -----------------------------------------------------------------
  // After too many wrong codes the backend takes none for a while: the page
  // counts that wait down on its line by itself, holds Pair back meanwhile
  // (a code pressed then would only be refused again) and gives it back
  // once the wait is over.
  let pairWaitUntil = 0;
  let pairWaitTimer = null;
  const pairWaiting = () => Date.now() < pairWaitUntil;
  const pairWaitWords = (left) => `too many wrong codes from this page: wait ${left} s, then enter the PC's code again`;
  const waitToPair = (seconds) => {
    pairWaitUntil = Date.now() + seconds * 1000;
    $("pair").disabled = true;
    countPairWait(true);
  };
  // One step of the count: the line says the whole seconds left (unless
  // something else has taken it since), and the next step comes as the
  // next second begins.
  const countPairWait = (first = false) => {
    clearTimeout(pairWaitTimer);
    const leftMs = pairWaitUntil - Date.now();
    const ours = first || (state.status && state.status.kind === "pair_wait");
    if (leftMs <= 0) {
      pairWaitTimer = null;
      $("pair").disabled = !codeDone();
      if (ours) show("pair_again", "the wait is over: enter the PC's code again");
      return;
    }
    if (ours) show("pair_wait", pairWaitWords(Math.ceil(leftMs / 1000)));
    pairWaitTimer = setTimeout(countPairWait, leftMs % 1000 || 1000);
  };
  const pair = async (code) => {
    await ready;
    if (!playable()) throw new Error("no H.264 decoder in this browser");
    send({ type: "pair", code: String(code), viewer_key: await keyCard() });
    const m = await waitFor((x) => x.type === "paired" || x.type === "pair_refused", 190000);
    if (m.type !== "paired") {
      if (m.reason === "too_many_tries") {
        waitToPair(m.retry_after_s);
      } else {
        const words = pairRefusalWords[m.reason] || `pairing refused (${m.reason}): ask the PC's owner for a new code`;
        show("refused", words);
      }
      throw new Error(`pairing refused: ${m.reason}`);
    }
    state.deviceId = m.device_id;
    localStorage.setItem("halvern.device_id", m.device_id);
    $("connect").disabled = false;
    show("paired", `paired with the PC as ${m.role}`);
    note(`paired with ${m.device_id} as ${m.role}`);
    return m;
  };

  // --- the session ---------------------------------------------------------------
  // The browser's video decoders; an older browser that cannot say gives
  // none, and is taken to decode H.264.
  const videoCodecs = () =>
    (typeof RTCRtpReceiver !== "undefined" && RTCRtpReceiver.getCapabilities
      ? RTCRtpReceiver.getCapabilities("video") || { codecs: [] }
      : { codecs: [] }
    ).codecs;
  const decodesH264 = () =>
    typeof RTCRtpReceiver === "undefined" || !RTCRtpReceiver.getCapabilities ||
    videoCodecs().some((c) => c.mimeType.toLowerCase() === "video/h264");
  // The PC sends H.264 only: a browser without its decoder (Firefox
  // without its OpenH264 plug-in, as offline profiles have) would get a
  // picture it cannot show, so it is told at once and sends the PC
  // nothing, neither a pairing nor a session request.
  const playable = () => {
    if (decodesH264()) return true;
    cancelPlannedTry();
    show("unsupported", noH264Words);
    return false;
  };

  // `opts`: proof false sends none; replay true signs with the previous
  // session's nonce in place of this one's; firstUse adds a first-use
  // ground; recover a recovery ground with the person's attestation;
  // relayed sends this page's signed offer but answers it from a peer
  // connection that does not hold its certificate.
  const connect = async (opts = {}) => {
    await ready;
    if (!playable()) throw new Error("no H.264 decoder in this browser");
    if (!state.deviceId) throw new Error("not paired");
    // The session this page leaves for a new one ends at the PC too: left
    // on there, the PC would keep it (and its picture and input) until its
    // own timeout.
    if (state.session && state.sessionEnd === null) send({ type: "end", session_id: state.session });
    closePeer();
    cancelPlannedTry();
    state.sessionEnd = null;
    // A session asked for by a person (or a test) is theirs: a late reason
    // of the one before it no longer ends it.
    if (!opts.retry) forgetUnreasonedClose();
    // The earlier session is this page's no more: its late end must not end
    // the attempt that replaces it.
    state.session = null;
    const attempt = ++state.attempt;
    if (opts.retry && state.status && state.status.kind === "paused") quietAttempt = attempt;
    show("signalling", "connecting: signalling (asking the PC for a session)", attempt);
    return attemptSession(attempt, opts).catch((e) => {
      attemptFailed(attempt, e);
      throw e;
    });
  };
  // One attempt's steps, from its session request to its offer.
  const attemptSession = async (attempt, opts) => {
    if (opts.gum) {
      // Chromium gathers a loopback candidate only with capture permission.
      const media = await navigator.mediaDevices.getUserMedia({ video: true });
      media.getTracks().forEach((t) => t.stop());
    }
    // The backend hands out the PC's nonces; when it has none left it gives
    // the session without one, and the PC sends a new batch soon after: a
    // signed offer asks again a few times before it gives up.
    let s = null;
    for (let ask = 0; ; ask++) {
      s = await askSession();
      if (attempt !== state.attempt) {
        // A newer attempt took over while this one waited.
        if (s.type === "session") send({ type: "end", session_id: s.session_id });
        return null;
      }
      if (s.type !== "session") {
        sessionEnded(s.reason || "", attempt);
        throw new Error(`no session: ${s.reason}`);
      }
      if (s.nonce_pc || opts.proof === false || ask >= 5) break;
      // The request without a nonce is kept a moment: the PC may refuse it
      // at once for a cause of its own (a paused PC refuses every ask),
      // which is then this attempt's end, not a nonce that did not come.
      note(`no nonce for ${s.session_id}; asking again`);
      await new Promise((r) => setTimeout(r, 1000));
      const refused = state.ends[s.session_id];
      if (refused === undefined) send({ type: "end", session_id: s.session_id });
      if (attempt !== state.attempt) return null;
      if (refused !== undefined) {
        sessionEnded(refused || "", attempt);
        throw new Error(`no session: ${refused}`);
      }
    }
    state.session = s.session_id;
    state.nonce = s.nonce_pc || null;
    // The PC may refuse the request before any offer (a paused PC).
    const over = () =>
      state.session !== sid || state.sessionEnd !== null || (state.pcClosed !== null && state.pcClosed.session === sid);
    const sid = state.session;
    if (over()) return sid;

    // The relay the backend hands out with the session, unless the caller
    // names its own.
    const iceServers = opts.iceServers || s.ice_servers || [];
    const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: opts.relayOnly ? "relay" : "all" });
    state.pc = pc;
    lastBeat = null;
    const video = pc.addTransceiver("video", { direction: "recvonly" });
    // H.264 only, with its retransmission format: without "video/rtx" in
    // the list the offer carries no rtx, the PC can resend nothing, and a
    // lost packet stops the picture until the next keyframe.
    const h264 = videoCodecs().filter((c) => c.mimeType === "video/H264" || c.mimeType === "video/rtx");
    if (h264.length && video.setCodecPreferences) video.setCodecPreferences(h264);
    state.input = pc.createDataChannel("input", { ordered: true });
    state.cursor = pc.createDataChannel("cursor", { ordered: false, maxRetransmits: 0 });
    state.input.onopen = () => note("input channel open");
    // The input channel closes only with its session (the PC closed its
    // peer, or this page did): the locks go with it. Closed while this page
    // still holds the peer, it was the PC's close, told by the transport
    // itself (its SCTP association ended): the session is over at once,
    // with or without a word from the backend, whose reason, when it comes,
    // takes the place of these words.
    state.input.onclose = () => {
      if (state.pc !== pc) return;
      state.pcClosed = { session: sid, at: Date.now() };
      note(`the PC closed the connection of ${sid}`);
      closePeer();
      for (const wake of endWaiters.splice(0)) wake();
      closedByPc(sid, attempt);
    };
    state.cursor.onmessage = (e) => {
      state.lastCursor = e.data;
      heard(e.data);
    };
    state.input.onmessage = (e) => (state.lastAgentMessage = e.data);
    pc.ontrack = (e) => {
      $("screen").srcObject = e.streams[0] || new MediaStream([e.track]);
    };
    let gathered = 0;
    // The PC's addresses: in its answer and trickled after it.
    state.remoteCandidates = 0;
    pc.onicecandidate = (e) => {
      if (e.candidate) gathered++;
      if (e.candidate) note(`local candidate ${e.candidate.type} ${e.candidate.address}:${e.candidate.port}`);
      if (e.candidate && state.session === sid) send({ type: "ice", session_id: sid, candidate: e.candidate.toJSON() });
    };
    // A browser that gathered no candidate at all (a machine with only lo,
    // no relay reached) can never reach the PC: said at once, not retried.
    pc.onicegatheringstatechange = () => {
      if (state.pc !== pc || pc.iceGatheringState !== "complete" || gathered > 0) return;
      note("ICE gathering ended without a candidate");
      end();
      sessionEnded("no_candidates", attempt);
    };
    pc.onicecandidateerror = (e) => note(`candidate error ${e.url} ${e.errorCode} ${e.errorText}`);
    pc.onconnectionstatechange = () => {
      note(`peer: ${pc.connectionState}`);
      if (state.pc !== pc) return;
      if (pc.connectionState === "failed") {
        // The path is gone and the PC has not said so yet: this end gives
        // the session up and tries again.
        end();
        sessionEnded("path_failed", attempt);
      }
    };
    pc.oniceconnectionstatechange = () => {
      if (state.pc !== pc) return;
      if (pc.iceConnectionState === "connected" || pc.iceConnectionState === "completed") {
        // A path was found: a later attempt without one waits from the start again.
        calmTries.noPath = 0;
        show("dtls", "connecting: DTLS (securing the path)", attempt);
      }
    };

    const offer = await untilEnded(pc.createOffer());
    if (over()) return sid;
    await untilEnded(pc.setLocalDescription(offer));
    if (over()) return sid;
    const sdp = pc.localDescription.sdp;
    let proof = null;
    if (opts.proof !== false) {
      const spent = state.spentNonces;
      const nonceText = opts.replay && spent.length ? spent[spent.length - 1] : state.nonce;
      if (!nonceText) throw Object.assign(new Error("the PC gave no nonce for this session"), { reason: "no_nonce" });
      if (!spent.includes(nonceText)) spent.push(nonceText);
      const sig = await key.sign([tags.offer, sid, state.deviceId, key.keyId, unb64url(nonceText), offerFingerprint(sdp)]);
      proof = { v: 1, key_id: key.keyIdText, nonce_pc: nonceText, sig: b64url(sig), key_reg: await keyCard() };
      if (opts.recover) {
        send({ type: "attest", key_id: key.keyIdText });
        const a = await waitFor((x) => x.type === "attestation" || (x.type === "error" && x.code === "no_telegram"));
        if (a.type !== "attestation") throw new Error("the backend has no Telegram stand-in");
        const rsig = await recovery.sign([tags.recovery, state.deviceId, sid, key.keyId, unb64url(nonceText)]);
        proof.admit = [{ kind: "recover", attest: { init_data: a.init_data }, rsig: b64url(rsig) }];
      }
      if (opts.firstUse) {
        const uid = String(state.person.telegram_user_id);
        const fsig = await key.sign([tags.first_use, state.deviceId, key.keyId, uid]);
        proof.admit = [{ kind: "first_use", uid: state.person.telegram_user_id, sig: b64url(fsig) }];
      }
    }
    if (over()) return sid;
    if (opts.relayed) {
      // Someone who relays this page's signed offer but runs ICE and DTLS
      // with a peer connection of their own: its ICE credentials are the
      // offer's, its certificate is not the one the offer names.
      pc.onicecandidate = null;
      const relay = new RTCPeerConnection({
        iceServers,
        iceTransportPolicy: opts.relayOnly ? "relay" : "all",
      });
      relay.addTransceiver("video", { direction: "recvonly" });
      relay.createDataChannel("input", { ordered: true });
      relay.createDataChannel("cursor", { ordered: false, maxRetransmits: 0 });
      const own = await relay.createOffer();
      const cred = (text, name) => (text.match(new RegExp(`a=${name}:(\\S+)`)) || [])[1];
      const munged = own.sdp
        .replace(/a=ice-ufrag:\S+/g, `a=ice-ufrag:${cred(sdp, "ice-ufrag")}`)
        .replace(/a=ice-pwd:\S+/g, `a=ice-pwd:${cred(sdp, "ice-pwd")}`);
      await relay.setLocalDescription({ type: "offer", sdp: munged });
      relay.onicecandidate = (e) => {
        if (e.candidate && state.session === sid) send({ type: "ice", session_id: sid, candidate: e.candidate.toJSON() });
      };
      relay.onconnectionstatechange = () => note(`relay peer: ${relay.connectionState}`);
      pc.close();
      state.pc = relay;
    }
    send({ type: "sdp", session_id: sid, sdp_type: "offer", sdp, proof });
    state.offerAt = performance.now();
    state.firstFrameAt = null;
    // A browser that gathers no address on a machine with only loopback
    // never ends its gathering, and the PC's own deadline is long: an
    // attempt that has formed no candidate pair soon after its offer can
    // never connect, and says so.
    setTimeout(() => checkPairs(state.pc, attempt, () => gathered), NO_PAIR_MS);
    $("end").disabled = false;
    show("signalling", "connecting: signalling (offer sent, waiting for the PC's answer)", attempt);
    note(`offer sent for ${sid}`);
    return sid;
  };

  // Whether the attempt's peer connection has formed a candidate pair (a
  // local and a remote address to check between); when it has none, its
  // session is given up in words that say which side had no address.
  const NO_PAIR_MS = 8000;
  const checkPairs = async (pc, attempt, gathered) => {
    if (!pc || state.pc !== pc || attempt !== state.attempt || shownStep.rank >= stepRank.dtls) return;
    const stats = await pc.getStats().catch(() => null);
    if (!stats || state.pc !== pc || attempt !== state.attempt) return;
    let pairs = 0;
    let remote = state.remoteCandidates;
    stats.forEach((s) => {
      if (s.type === "candidate-pair") pairs++;
      if (s.type === "remote-candidate") remote = Math.max(remote, 1);
    });
    if (pairs > 0) return;
    const reason = gathered() === 0 ? "no_address_here" : "no_address_there";
    note(`no candidate pair ${NO_PAIR_MS} ms after the offer: ${gathered()} local, ${remote} remote candidate(s)`);
    end();
    sessionEnded(reason, attempt);
  };

  // Every end gives the pointer and the keyboard back: a lock kept past its
  // session holds the pointer on a dead picture, and the first click goes
  // nowhere.
  const releaseLocks = () => {
    if (document.pointerLockElement && document.exitPointerLock) document.exitPointerLock();
    if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    state.keyboardLocked = false;
  };
  const closePeer = () => {
    releaseLocks();
    if (state.pc) state.pc.close();
    state.pc = null;
    state.input = state.cursor = null;
    $("end").disabled = true;
  };
  const end = () => {
    if (state.session) send({ type: "end", session_id: state.session });
    closePeer();
  };
  // The End button: this person's own choice, never retried; it ends the
  // session, or the tries the page would make by itself.
  const endByHand = () => {
    cancelPlannedTry();
    // Nor does a late reason of a session before take the page up again.
    forgetUnreasonedClose();
    const attempt = state.attempt;
    end();
    state.session = null;
    show("ended", "ended: you ended the session; press Connect to start again", attempt);
  };

  // --- a hostile page ------------------------------------------------------------
  // A request naming this browser's key, or with `madeUpIds` a fresh key
  // id of no device, or with `noKey` none.
  const hostileAsk = ({ madeUpIds = false, noKey = false } = {}) =>
    noKey ? { type: "session", device_id: state.deviceId } : madeUpIds ? { ...sessionAsk(), key_id: madeUpKeyId() } : sessionAsk();
  // `n` session requests as fast as the backend answers them, each offered
  // the same offer without a proof (from a peer connection already closed,
  // so none can connect); the session ids. With `offers` false, all `n` go
  // at once and none is offered. `madeUpIds` and `noKey` name the requests
  // as hostileAsk does.
  const burst = async (n, { offers = true, ...naming } = {}) => {
    await ready;
    if (!offers) {
      const answers = [];
      const all = new Promise((resolve) => {
        const pred = (x) => (x.type === "session" || x.type === "session_refused") && answers.push(x) >= n;
        waiters.push({ pred, resolve, reject: resolve });
      });
      for (let i = 0; i < n; i++) {
        state.bursted = i + 1;
        send(hostileAsk(naming));
      }
      await all;
      return answers.filter((s) => s.type === "session").map((s) => s.session_id);
    }
    const pc = new RTCPeerConnection();
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.createDataChannel("input", { ordered: true });
    const { sdp } = await pc.createOffer();
    pc.close();
    const sids = [];
    for (let i = 0; i < n; i++) {
      state.bursted = i;
      send(hostileAsk(naming));
      const s = await waitFor((x) => x.type === "session" || x.type === "session_refused");
      if (s.type !== "session") continue;
      sids.push(s.session_id);
      if (offers) send({ type: "sdp", session_id: s.session_id, sdp_type: "offer", sdp });
    }
    return sids;
  };
  // `n` session requests, each ended at once (and `everyMs` apart, when
  // given; `madeUpIds` names a fresh key id of no device with each); how
  // many came with a nonce.
  const madeUpKeyId = () => b64url(crypto.getRandomValues(new Uint8Array(32)));
  const flood = async (n, everyMs = 0, { madeUpIds = false } = {}) => {
    await ready;
    let nonces = 0;
    for (let i = 0; i < n; i++) {
      if (everyMs > 0 && i > 0) await new Promise((r) => setTimeout(r, everyMs));
      state.flooded = i;
      send(hostileAsk({ madeUpIds }));
      const s = await waitFor((x) => x.type === "session" || x.type === "session_refused");
      if (s.type !== "session") continue;
      if (s.nonce_pc) nonces++;
      send({ type: "end", session_id: s.session_id });
    }
    return nonces;
  };
  // Until stopHold: every `everyMs`, `madeUp` requests with made-up key ids
  // and `unnamed` naming no key, none ever offered, so that the places such
  // requests may wait in are refilled as they lapse. stopHold ends them all
  // and tells how many were sent.
  const hold = (madeUp, unnamed, everyMs = 1000) => {
    state.held = 0;
    state.heldIds = [];
    const tick = () => {
      for (let i = 0; i < madeUp; i++) send(hostileAsk({ madeUpIds: true }));
      for (let i = 0; i < unnamed; i++) send(hostileAsk({ noKey: true }));
      state.held += madeUp + unnamed;
    };
    tick();
    holdTimer = setInterval(tick, everyMs);
    return true;
  };
  const stopHold = () => {
    clearInterval(holdTimer);
    holdTimer = null;
    endAll(state.heldIds);
    return state.held;
  };
  // Ends sessions of this page by id.
  const endAll = (sids) => sids.forEach((sid) => send({ type: "end", session_id: sid }));
  // `n` session requests spread evenly over `seconds` in bursts a tenth of
  // a second apart, none waiting for the one before, each ended the moment
  // the backend answers it (most before the PC's own answer comes); the
  // answers by kind once all came.
  const floodEndedAtOnce = async (n, seconds) => {
    await ready;
    const answers = { session: 0, session_refused: 0 };
    let answered = 0;
    const all = new Promise((resolve, reject) => {
      const pred = (x) => {
        if (x.type !== "session" && x.type !== "session_refused") return false;
        answers[x.type]++;
        if (x.type === "session") send({ type: "end", session_id: x.session_id });
        return ++answered >= n;
      };
      waiters.push({ pred, resolve, reject });
    });
    const began = performance.now();
    let sent = 0;
    while (sent < n) {
      const due = Math.min(n, Math.ceil(((performance.now() - began) / (seconds * 1000)) * n));
      for (; sent < due; sent++) send(sessionAsk());
      state.flooded = sent;
      await new Promise((r) => setTimeout(r, 100));
    }
    await all;
    return answers;
  };

  // --- input ------------------------------------------------------------------------
  const sendInput = (m) => {
    if (!state.input || state.input.readyState !== "open") return false;
    state.input.send(JSON.stringify(m));
    state.inputsSent++;
    return true;
  };
  const screen = $("screen");
  // A point of the element as fractions of the picture (the picture is
  // letterboxed inside the element), or null outside it.
  const pictureFraction = (clientX, clientY) => {
    const r = screen.getBoundingClientRect();
    const vw = screen.videoWidth, vh = screen.videoHeight;
    if (!vw || !vh) return null;
    const scale = Math.min(r.width / vw, r.height / vh);
    const w = vw * scale, h = vh * scale;
    const x = (clientX - r.left - (r.width - w) / 2) / w;
    const y = (clientY - r.top - (r.height - h) / 2) / h;
    return x < 0 || y < 0 || x > 1 || y > 1 ? null : { x, y };
  };
  screen.addEventListener("mousemove", (e) => {
    if (document.pointerLockElement === screen) {
      if ((e.movementX || e.movementY) && sendInput({ t: "r", dx: e.movementX, dy: e.movementY })) state.relativeMoves++;
      return;
    }
    const p = pictureFraction(e.clientX, e.clientY);
    if (p) sendInput({ t: "m", x: p.x, y: p.y });
  });
  screen.addEventListener("mousedown", (e) => {
    screen.focus();
    const p = document.pointerLockElement === screen ? null : pictureFraction(e.clientX, e.clientY);
    if (p) sendInput({ t: "m", x: p.x, y: p.y });
    sendInput({ t: "d", b: e.button });
    e.preventDefault();
  });
  screen.addEventListener("mouseup", (e) => {
    sendInput({ t: "u", b: e.button });
    e.preventDefault();
  });
  screen.addEventListener("contextmenu", (e) => e.preventDefault());
  screen.addEventListener(
    "wheel",
    (e) => {
      sendInput({ t: "w", dx: e.deltaX, dy: e.deltaY, mode: e.deltaMode });
      e.preventDefault();
    },
    { passive: false },
  );
  const keyMessage = (e, down) => ({
    t: "k",
    d: down ? 1 : 0,
    code: e.code,
    key: e.key,
    mods: { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey },
  });
  screen.addEventListener("keydown", (e) => {
    if (e.repeat) return;  // the PC repeats a held key itself
    sendInput(keyMessage(e, true));
    e.preventDefault();
  });
  screen.addEventListener("keyup", (e) => {
    sendInput(keyMessage(e, false));
    e.preventDefault();
  });
  screen.addEventListener("blur", () => sendInput({ t: "ra" }));
  document.addEventListener("visibilitychange", () =>
    sendInput({ t: "vis", hidden: document.hidden, why: document.hidden ? "page_hidden" : undefined }),
  );

  // --- reports and status --------------------------------------------------------------
  let rvfcFrames = 0;
  // The PC sends even a still screen's picture about once a second, so a
  // picture with no frame for this long has stopped (its display hangs):
  // said in words, not left reading "playing".
  const STALLED_AFTER_MS = 3000;
  let lastFrameAt = 0;
  let lastDecoded = 0;
  const frameCame = () => {
    lastFrameAt = performance.now();
    if (state.status && state.status.kind === "stalled")
      show("playing", `playing ${screen.videoWidth}×${screen.videoHeight}`, state.attempt);
  };
  // Why the picture stopped is said only as far as the PC tells it. Its
  // heartbeat comes once a second on the cursor channel with how long its
  // capture has given no picture (a still screen's comes once a second):
  // the display is named only when the PC says its capture gives none, or
  // its encoder when it says that hangs. With no word from the PC either
  // (its connection `disconnected`, or its beats gone) it is the
  // connection; and once the backend also says the PC's link has ended,
  // its agent has gone, and the session is over. (A backend outage alone
  // ends no link's picture: the path to the PC does not pass through it.)
  const BEAT_FRESH_MS = 2500;
  const CAPTURE_SILENT_MS = 2000;
  let lastBeat = null;
  let pcLinkGone = false;
  const heard = (text) => {
    let m = null;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (m && m.t === "hb") lastBeat = { at: performance.now(), sinceCapture: m.since_capture_ms, cause: m.cause };
  };
  const freshBeat = () =>
    lastBeat && performance.now() - lastBeat.at <= BEAT_FRESH_MS &&
    !(state.pc && (state.pc.connectionState === "disconnected" || state.pc.connectionState === "failed"))
      ? lastBeat
      : null;
  const stalledWords = () => {
    const since = Math.floor((performance.now() - lastFrameAt) / 1000);
    const stopped = `the picture from the PC has stopped: no frame for ${since} s`;
    const beat = freshBeat();
    if (!beat) return `${stopped} (no word from the PC either: the connection to it does not answer)`;
    const cause = beat.cause || "";
    if (cause.startsWith("capture_") || beat.sinceCapture === null || beat.sinceCapture >= CAPTURE_SILENT_MS)
      return `${stopped} (the PC's display does not answer; the session is still up)`;
    if (cause.startsWith("encoder_"))
      return `${stopped} (the PC's video encoder does not answer; the session is still up)`;
    return `${stopped} (the PC still answers; its picture does not reach this browser)`;
  };
  // The picture stopped: told in words, or, with no word from the PC and
  // its link ended, the session given up as one whose PC has gone.
  const lookAtTheStop = () => {
    if (pcLinkGone && !freshBeat()) {
      note("no picture and no word from the PC, and its link to the backend has ended: its agent has gone");
      end();
      sessionEnded("pc_gone");
      return;
    }
    show("stalled", stalledWords(), state.attempt);
  };
  const countFrames = () => {
    rvfcFrames++;
    frameCame();
    if (state.offerAt && !state.firstFrameAt) {
      state.firstFrameAt = performance.now();
      show("playing", `playing ${screen.videoWidth}×${screen.videoHeight}`, state.attempt);
      // A session played (not a frame of an attempt already over): the
      // next end's tries wait from the first again.
      if (playing()) waitFromTheFirst();
    }
    screen.requestVideoFrameCallback(countFrames);
  };
  if (screen.requestVideoFrameCallback) screen.requestVideoFrameCallback(countFrames);

  const inbound = async () => {
    if (!state.pc) return null;
    const stats = await state.pc.getStats();
    let out = null;
    stats.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") {
        const codec = stats.get(s.codecId);
        out = {
          framesReceived: s.framesReceived || 0,
          framesDecoded: s.framesDecoded || 0,
          framesDropped: s.framesDropped || 0,
          keyFramesDecoded: s.keyFramesDecoded || 0,
          freezeCount: s.freezeCount || 0,
          totalFreezesDuration: s.totalFreezesDuration || 0,
          pliCount: s.pliCount || 0,
          nackCount: s.nackCount || 0,
          packetsLost: s.packetsLost || 0,
          retransmittedPacketsReceived: s.retransmittedPacketsReceived || 0,
          width: s.frameWidth || 0,
          height: s.frameHeight || 0,
          fps: s.framesPerSecond || 0,
          bytesReceived: s.bytesReceived || 0,
          jitterBufferDelay: s.jitterBufferDelay || 0,
          jitterBufferTargetDelay: s.jitterBufferTargetDelay || 0,
          jitterBufferEmittedCount: s.jitterBufferEmittedCount || 0,
          jitter: s.jitter || 0,
          decoder: s.decoderImplementation || null,
          codec: codec ? codec.mimeType : null,
          timestamp: s.timestamp,
        };
      }
    });
    return out;
  };

  // The ICE candidates and pairs as the browser sees them, for a report.
  const iceReport = async () => {
    if (!state.pc) return null;
    const out = [];
    (await state.pc.getStats()).forEach((s) => {
      if (s.type === "local-candidate" || s.type === "remote-candidate") {
        out.push(`${s.type} ${s.candidateType} ${s.address}:${s.port} ${s.protocol}`);
      } else if (s.type === "candidate-pair") {
        out.push(`pair ${s.localCandidateId} -> ${s.remoteCandidateId} ${s.state}${s.nominated ? " nominated" : ""}`);
      }
    });
    return out;
  };

  // The round trip of the path in use, in ms (null before one is known).
  const roundTripMs = async () => {
    if (!state.pc) return null;
    let rtt = null;
    (await state.pc.getStats()).forEach((r) => {
      if (r.type === "candidate-pair" && r.nominated && r.state === "succeeded" && r.currentRoundTripTime !== undefined)
        rtt = Math.round(r.currentRoundTripTime * 1000);
    });
    return rtt;
  };

  let last = null;
  const tick = async () => {
    const s = await inbound().catch(() => null);
    let kbps = 0;
    if (s && last && s.timestamp > last.timestamp) kbps = ((s.bytesReceived - last.bytesReceived) * 8) / (s.timestamp - last.timestamp);
    last = s;
    if (s && s.framesDecoded > lastDecoded) frameCame();
    if (s) lastDecoded = s.framesDecoded;
    if (playing() && performance.now() - lastFrameAt > STALLED_AFTER_MS) {
      lookAtTheStop();
    } else if (s && playing()) {
      const attempt = state.attempt;
      const rtt = await roundTripMs().catch(() => null);
      show(
        "playing",
        `playing ${s.width}×${s.height} · ${s.fps.toFixed(0)} frames/s · ${kbps.toFixed(0)} kbit/s · round trip ${rtt === null ? "–" : `${rtt} ms`}`,
        attempt,
      );
    }
    if (s) {
      const jbufMs = s.jitterBufferEmittedCount ? (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount : 0;
      sendInput({
        t: "vv",
        frames_received: s.framesReceived,
        frames_decoded: s.framesDecoded,
        frames_dropped: s.framesDropped,
        key_frames_decoded: s.keyFramesDecoded,
        freeze_count: s.freezeCount,
        freeze_ms: Math.round(s.totalFreezesDuration * 1000),
        pli_count: s.pliCount,
        width: s.width,
        height: s.height,
        fps: s.fps,
        decoder: s.decoder || undefined,
        jbuf_target_ms: s.jitterBufferEmittedCount ? (1000 * s.jitterBufferTargetDelay) / s.jitterBufferEmittedCount : undefined,
        rvfc_frames: rvfcFrames,
        current_ms: Math.round(screen.currentTime * 1000),
        paused: screen.paused,
        ready_state: screen.readyState,
        visibility: document.visibilityState,
        platform: platformWord(),
        engine: engineWord(),
        presented_by: "rvfc",
        watchdog: "ok",
      });
      sendInput({ t: "vl", jbuf_ms: jbufMs, frames: s.framesDecoded, jitter_ms: s.jitter * 1000 });
    }
  };
  setInterval(tick, 1000);

  // The picture as it stands, drawn small: its mean brightness and a digest
  // of its pixels, so that a test can tell one frame from the next.
  const canvas = document.createElement("canvas");
  const frameDigest = () => {
    if (!screen.videoWidth) return null;
    canvas.width = 64;
    canvas.height = 36;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    g.drawImage(screen, 0, 0, 64, 36);
    const px = g.getImageData(0, 0, 64, 36).data;
    let sum = 0, hash = 0;
    for (let i = 0; i < px.length; i += 4) {
      sum += px[i] + px[i + 1] + px[i + 2];
      hash = (hash * 31 + (px[i] >> 4) * 7 + (px[i + 1] >> 4) * 3 + (px[i + 2] >> 4)) >>> 0;
    }
    return { mean: sum / (px.length * 0.75), hash, width: screen.videoWidth, height: screen.videoHeight };
  };

  // --- the page's controls --------------------------------------------------------------
  // The code is six digits: anything else never reaches the field.
  const codeField = $("code");
  const codeDone = () => /^\d{6}$/.test(codeField.value);
  codeField.addEventListener("input", () => {
    const digits = codeField.value.replace(/\D/g, "").slice(0, 6);
    if (digits !== codeField.value) codeField.value = digits;
    $("pair").disabled = !codeDone() || pairWaiting();
  });
  const pairByHand = () => {
    if (pairWaiting()) {
      countPairWait(true);
      return;
    }
    if (!codeDone()) {
      show("not_paired", "not paired: the PC's code is six digits");
      return;
    }
    pair(codeField.value)
      .then(() => {
        codeField.value = "";
        $("pair").disabled = true;
        if (!scripted) autoConnect();
      })
      .catch((e) => {
        note(String(e));
        if (state.status && state.status.kind === "waiting") {
          show("refused", "the PC's owner did not answer in time: ask them for a new code and enter it");
        }
      });
  };
  codeField.addEventListener("keydown", (e) => {
    if (e.key === "Enter") pairByHand();
  });
  $("pair").onclick = pairByHand;
  $("pair").disabled = true;
  $("connect").onclick = () => {
    waitFromTheFirst();
    connect({ gum: params.has("gum") }).catch((e) => note(String(e)));
  };
  $("end").onclick = endByHand;
  $("connect").disabled = !state.deviceId;

  // Fullscreen, with the keyboard locked where the browser has it, so that
  // Alt+Tab, the Windows key and Escape reach the PC (holding Escape leaves).
  $("fullscreen").onclick = () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else screen.requestFullscreen().catch((e) => note(`fullscreen refused: ${e}`));
  };
  document.addEventListener("fullscreenchange", () => {
    const on = document.fullscreenElement === screen;
    state.fullscreen = on;
    $("fullscreen").textContent = on ? "Leave fullscreen" : "Fullscreen";
    if (on) screen.focus();
    if (on && navigator.keyboard && navigator.keyboard.lock) {
      navigator.keyboard.lock().then(
        () => (state.keyboardLocked = true),
        (e) => note(`keyboard lock refused: ${e}`),
      );
    } else if (!on) {
      if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
      state.keyboardLocked = false;
    }
  });
  // The pointer is locked to the picture by a click while playing; the
  // browser gives it back on Escape. A scripted page's clicks are a test's
  // absolute ones.
  screen.addEventListener("click", () => {
    if (!scripted && playing() && document.pointerLockElement !== screen && screen.requestPointerLock) {
      const asked = screen.requestPointerLock();
      if (asked && asked.catch) asked.catch((e) => note(`pointer lock refused: ${e}`));
    }
  });
  document.addEventListener("pointerlockchange", () => {
    state.pointerLocked = document.pointerLockElement === screen;
    note(state.pointerLocked ? "pointer locked" : "pointer free");
  });

  const ready = (async () => {
    playable();
    tags = await (await fetch("/domain_tags.json")).json();
    key = await storedKey("device");
    recovery = await storedKey("recovery");
    openLink();
    await wsReady;
    if (!playable()) {
      note("no H.264 decoder: nothing is asked of the PC");
    } else if (state.deviceId) {
      show("paired", "paired with the PC");
      // After a reload the page goes on with the key and pairing it keeps.
      if (!scripted) autoConnect();
    } else {
      show("not_paired", "not paired: enter the PC's code (the owner presses \u201cStart pairing\u201d in its window)");
    }
    note(`device key ${key.keyIdText.slice(0, 8)}`);
    return true;
  })();

  window.viewer = {
    ready,
    pair,
    connect,
    end,
    burst,
    flood,
    hold,
    stopHold,
    endAll,
    floodEndedAtOnce,
    sendInput,
    inbound,
    iceReport,
    frameDigest,
    pictureFraction,
    state,
    show,
    // Session requests sent on the backend link so far.
    asks: () => sessionAsks,
    keyId: () => key && key.keyIdText,
    keyCard,
    newDeviceKey,
  };
})();
