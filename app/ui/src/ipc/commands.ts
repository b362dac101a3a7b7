// The one road from the page to the program: named commands with camelCase
// argument objects, three pushed events, and the refusal codes the views
// recognise.

import type {
  FakerInputStatus,
  GameOnlyView,
  HomeStatus,
  HotkeyView,
  HotkeyCombo,
  JournalEntryView,
  LoggingView,
  TrustedWindowView,
  UpdateStatus,
} from "./types";

export const inShell: boolean = typeof window !== "undefined" && window.__HALVERN__ !== undefined;

export const STATUS_POLL_MS = 1_000;
export const LOG_LEVELS = ["off", "info", "debug"] as const;
export type LogLevel = (typeof LOG_LEVELS)[number];

export const TRUSTED_CODES = [
  "session",
  "damaged",
  "newer_version",
  "full",
  "not_found",
  "write_failed",
  "slow",
  "busy",
  "owner",
  "second_step",
  "tainted",
  "expired",
  "added",
  "key_other_person",
  "no_owner_device",
  "role",
  "refused",
] as const;
export type TrustedCode = (typeof TRUSTED_CODES)[number];

export const HOTKEY_CODES = ["needs_modifier", "duplicate", "unknown_key"] as const;
export type HotkeyCode = (typeof HOTKEY_CODES)[number];

export function trustedRefusal(reason: unknown): TrustedCode {
  return typeof reason === "string" && (TRUSTED_CODES as readonly string[]).includes(reason)
    ? (reason as TrustedCode)
    : "refused";
}

export function hotkeyRefusal(reason: unknown): HotkeyCode | undefined {
  const text = typeof reason === "string" ? reason : reason instanceof Error ? reason.message : undefined;
  return text !== undefined && (HOTKEY_CODES as readonly string[]).includes(text) ? (text as HotkeyCode) : undefined;
}

export function isLogLevel(value: unknown): value is LogLevel {
  return typeof value === "string" && (LOG_LEVELS as readonly string[]).includes(value);
}

// The error text of a rejection, as the console warnings write it.
export function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

// Read at call time so that a test may install the shell's object late.
function shell() {
  return typeof window !== "undefined" ? window.__HALVERN__ : undefined;
}

export function invokeCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const api = shell();
  if (!api) return Promise.reject(new Error(`${command}: the page is not running inside the Halvern shell`));
  return (args === undefined ? api.invoke(command) : api.invoke(command, args)) as Promise<T>;
}

function listen(event: string, callback: (payload: unknown) => void): Promise<() => void> {
  const api = shell();
  if (!api) return Promise.reject(new Error(`${event}: events need the Halvern shell`));
  return api.listen(event, callback);
}

export const listenPairPrompt = (callback: () => void) => listen("pair-prompt", () => callback());
export const listenFakerInputProgress = (callback: (payload: unknown) => void) => listen("fakerinput-progress", callback);
export const listenUpdateStatus = (callback: (payload: unknown) => void) => listen("update-status", callback);

export type Lang = "ru" | "en";
export type LangChoice = "auto" | Lang;

// Pairing and status.
export const getStatus = (lang: Lang) => invokeCommand<HomeStatus>("get_status", { lang });
export const getLocale = () => invokeCommand<{ locale?: unknown; preference?: unknown }>("get_locale");
export const setLang = (lang: LangChoice) => invokeCommand<void>("set_lang", { lang });
export const requestPairing = (reason: "opened" | "retry") => invokeCommand<void>("request_pairing", { reason });
export const cancelPairing = (reason: "closed" | "expired" | "redeemed" | "paired") =>
  invokeCommand<void>("cancel_pairing", { reason });
export const respondPair = (
  requestId: string,
  accept: boolean,
  role: "owner" | "guest" | null = null,
  secondStep = false,
  shown: number | null = null,
) => invokeCommand<void>("respond_pair", { requestId, accept, role, secondStep, shown });
export const allowPair = (requestId: string) => invokeCommand<boolean>("allow_pair", { requestId });
export const showPairRequest = () => invokeCommand<boolean>("show_pair_request");
export const fitPairWindow = (requestId: string, height: number, step: "role" | "consent", ratio: number) =>
  invokeCommand<void>("fit_pair_window", { requestId, height, step, ratio });
export const mainWindowRatio = (ratio: number) => invokeCommand<void>("main_window_ratio", { ratio });

// Access and trusted devices.
export const unbind = (telegramUserId: number) => invokeCommand<void>("unbind", { telegramUserId });
export const makeOwner = (telegramUserId: number) => invokeCommand<void>("make_owner", { telegramUserId });
export const cancelOwnerRequest = () => invokeCommand<void>("cancel_owner_request");
export const getTrusted = () => invokeCommand<TrustedWindowView>("get_trusted");
export const setTrustedMode = (enabled: boolean, token: string) =>
  invokeCommand<null>("set_trusted_mode", { enabled, token });
export const confirmTrustedDevice = (keyId: string, token: string) =>
  invokeCommand<null>("confirm_trusted_device", { keyId, token });
export const removeTrustedDevice = (keyId: string) => invokeCommand<number | null>("remove_trusted_device", { keyId });
export const removePerson = (telegramUserId: number) =>
  invokeCommand<number | null>("remove_person", { telegramUserId });
export const leaveParty = (partyId: string) => invokeCommand<number | null>("leave_party", { partyId });
export const attemptAllow = (
  telegramUserId: number,
  keyId: string,
  token: string,
  secondStep: boolean,
  role: "owner" | "guest" | null,
) => invokeCommand<null>("attempt_allow", { telegramUserId, keyId, token, secondStep, role });
export const attemptHide = (telegramUserId: number, keyId: string, token: string) =>
  invokeCommand<null>("attempt_hide", { telegramUserId, keyId, token });
export const repairTrusted = (action: "reopen" | "restore" | "reset", token: string | null = null) =>
  invokeCommand<null>("repair_trusted", { action, token });

// Main view, settings and journal.
export const killSwitch = () => invokeCommand<void>("kill_switch");
export const resumeSessions = () => invokeCommand<void>("resume_sessions");
export const endSessions = () => invokeCommand<void>("end_sessions");
export const retryConnection = () => invokeCommand<void>("retry_connection");
export const answerAutostartOffer = (enable: boolean) => invokeCommand<void>("answer_autostart_offer", { enable });
export const setAutostart = (enabled: boolean) => invokeCommand<void>("set_autostart", { enabled });
export const setName = (name: string) => invokeCommand<void>("set_name", { name });
export const getJournal = (lang: Lang) => invokeCommand<{ entries: JournalEntryView[] }>("get_journal", { lang });
export const getLogging = () => invokeCommand<LoggingView>("get_logging");
export const setLogLevel = (level: LogLevel) => invokeCommand<LoggingView>("set_log_level", { level });
export const openLogsDir = () => invokeCommand<void>("open_logs_dir");
export interface SendLogsResult {
  outcome: "sent" | "too_often" | "failed";
  report_id?: string | null;
  retry_after_s?: number | null;
  failure?: string | null;
}
export const sendLogs = (comment: string, sessionId: string | null = null) =>
  invokeCommand<SendLogsResult>("send_logs", { comment, sessionId });
export interface BuildInfo {
  version: string;
  label: string;
  channel: string;
  commit: string;
  dirty: boolean;
  built_at: string;
}
export const getBuildInfo = () => invokeCommand<BuildInfo>("get_build_info");
export type HotkeyAction = "end_session" | "pause";
export const getHotkeys = () => invokeCommand<HotkeyView>("get_hotkeys");
export const setHotkey = (action: HotkeyAction, combo: HotkeyCombo | null) =>
  invokeCommand<HotkeyView>("set_hotkey", { action, combo });
export const resetHotkey = (action: HotkeyAction) => invokeCommand<HotkeyView>("reset_hotkey", { action });
export const hotkeyCapture = (active: boolean) => invokeCommand<HotkeyView | null>("hotkey_capture", { active });
export const getUpdateStatus = () => invokeCommand<UpdateStatus>("get_update_status");
export const checkForUpdates = () => invokeCommand<void>("check_for_updates");
export const applyUpdate = () => invokeCommand<void>("apply_update");
export const setAutoUpdate = (enabled: boolean) => invokeCommand<void>("set_auto_update", { enabled });

// Input driver and game.
export const getFakerInputStatus = (recheck = false) =>
  invokeCommand<FakerInputStatus>("get_fakerinput_status", { recheck });
export type DriverOperation = "install" | "remove" | "reinstall";
const driverCommands: Record<DriverOperation, string> = {
  install: "install_fakerinput",
  remove: "uninstall_fakerinput",
  reinstall: "reinstall_fakerinput",
};
export const runDriverOperation = (operation: DriverOperation) =>
  invokeCommand<{ steps: unknown[]; outcome: string }>(driverCommands[operation], { consent: true });
export const getGameOnly = () => invokeCommand<GameOnlyView>("get_game_only");
export const setGameOnly = (enabled: boolean, from: "settings" | "home" = "settings") =>
  invokeCommand<GameOnlyView>("set_game_only", { enabled, from });
export const setGameOnlyForGuests = (enabled: boolean) =>
  invokeCommand<GameOnlyView>("set_game_only_for_guests", { enabled });
export const setGameWindow = (
  exePath: string,
  windowClass: string,
  options: { enable?: boolean; from?: "settings" | "home" } = {},
) =>
  invokeCommand<GameOnlyView>("set_game_window", {
    exePath,
    windowClass,
    enable: options.enable ?? false,
    from: options.from ?? "settings",
  });
export const listGameWindows = () => invokeCommand<unknown[]>("list_game_windows");
export const setGameHelper = (enabled: boolean) => invokeCommand<GameOnlyView>("set_game_helper", { enabled });
export const updateGameHelper = () => invokeCommand<GameOnlyView>("update_game_helper");
export const applyFoundLaunch = () => invokeCommand<GameOnlyView>("apply_found_launch");
export const chooseGameLaunch = () => invokeCommand<GameOnlyView>("choose_game_launch");
