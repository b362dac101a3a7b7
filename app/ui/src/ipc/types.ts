// The program's records as the page reads them; keys stay as the program
// writes them. A newer program may add fields or values: optional fields
// are null or absent, and unknown values show nothing.

export type PairingPanel = "closed" | "open" | "redeemed" | "paired";
export type Refusal = "replaced" | "blocked" | "outdated" | "fatal";

export interface Binding {
  telegram_user_id: number;
  username?: string | null;
  first_name?: string | null;
  role?: "owner" | "guest" | null;
  owner_request?: OwnerRequestView | null;
  via?: string | null;
  parties?: string[];
}

export interface SessionView {
  session_id: string;
  telegram_user_id: number;
  username?: string | null;
  display_name?: string | null;
  connected: boolean;
}

export interface HomeRecord {
  zone?: string;
  steps?: string;
  driver?: string;
  game?: string;
  game_name?: string | null;
  game_for_guests?: boolean;
  game_helper_update?: boolean;
  journal_last?: JournalEntryView | null;
  new_device_id?: boolean;
  [key: string]: unknown;
}

export interface HomeStatus {
  connected: boolean;
  offline: boolean;
  refusal?: Refusal | string | null;
  paused: boolean;
  pairing_code?: string | null;
  pairing_panel?: PairingPanel | string | null;
  pairing_expires_at?: number | null;
  deep_link?: string | null;
  qr_svg?: string | null;
  pending_pair?: unknown;
  device_name?: string | null;
  server_url?: string | null;
  device_id?: string | null;
  autostart?: boolean;
  bindings?: Binding[];
  bindings_known?: boolean;
  access?: string;
  owner_request_busy?: boolean;
  held_pair?: HeldPairView | null;
  sessions?: SessionView[];
  live_for?: string | null;
  home?: HomeRecord;
  trusted_rev?: number | null;
  [key: string]: unknown;
}

export interface OwnerRequestView {
  kind?: "make_owner" | "unbind_owner" | "pc_allow" | string;
  stage?: "asked" | "pending" | "rechecking" | "ended" | string;
  owner_asked?: boolean;
  expires_at?: number | null;
  outcome?: string | null;
}

export interface HeldPairView {
  telegram_user_id: number;
  first_name?: string | null;
  username?: string | null;
  owner_request?: OwnerRequestView | null;
}

export interface DeviceRef {
  kind?: string | null;
  platform?: string | null;
}

export interface TrustedDevice extends DeviceRef {
  key_id: string;
  key_short?: string;
  role?: string;
  source?: string | null;
  party_id?: string | null;
  by?: DeviceRef | null;
  by_key_id?: string | null;
  unconfirmed?: boolean;
  dependents?: number;
  added_at?: number;
  last_used_at?: number | null;
  in_session?: boolean;
}

export interface TrustedAttempt extends DeviceRef {
  key_id?: string | null;
  key_short?: string | null;
  count?: number;
  first_at?: number;
  last_at?: number;
  at?: number;
}

export interface TrustedPerson {
  telegram_user_id: number;
  first_name?: string | null;
  username?: string | null;
  role?: string | null;
  needs_second_step?: boolean;
  devices?: TrustedDevice[];
  attempts?: TrustedAttempt[];
}

export interface TrustedParty {
  party_id: string;
  party?: string | null;
  leader?: { telegram_user_id: number; first_name?: string | null; username?: string | null } | null;
}

export interface TrustedWindowView {
  state?: "ok" | "damaged" | string;
  damage?: { reason?: string; can_restore?: boolean; can_reset?: boolean; can_reopen?: boolean } | null;
  trusted_mode?: boolean;
  people?: TrustedPerson[];
  waiting?: number[];
  owner_device?: "ready" | "needs_confirm" | "needs_device" | string;
  clean?: boolean;
  token?: string;
  full?: boolean;
  parties?: TrustedParty[];
}

export interface JournalEntryView {
  id: string;
  kind: string;
  telegram_user_id?: number;
  name?: string | null;
  at_ms: number;
  live?: boolean;
  device?: string | null;
  duration?: string | null;
  ending?: string | null;
  game_only?: boolean;
  weak?: boolean;
  logs?: boolean;
  trusted_device?: (DeviceRef & { source?: string | null }) | null;
  declined_reason?: string | null;
  party?: string | null;
}
export type LoggingView = Record<string, unknown>;
export interface GameChoice {
  exe_path: string;
  exe_name?: string | null;
  window_class?: string | null;
}
export interface GameHelperView {
  enabled?: boolean;
  launch_exe?: string | null;
  launch_name?: string | null;
  installed?: boolean;
  mismatch?: string | null;
  outdated?: boolean;
  found_launch?: string | null;
  state?: string | null;
  failed_launch?: boolean;
}
export interface GameOnlyView {
  enabled?: boolean;
  for_guests?: boolean;
  game?: GameChoice | null;
  helper?: GameHelperView | null;
}
export interface HotkeyCombo {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  win: boolean;
  code: string;
}
export interface HotkeyEntry {
  label?: string | null;
  is_default?: boolean;
  state?: "ok" | "in_use" | "off" | string;
}
export interface HotkeyView {
  end_session?: HotkeyEntry;
  pause?: HotkeyEntry;
}
export interface UpdateStatus {
  state?: string;
  version?: string | null;
  latest?: string | null;
  progress?: number | null;
  checked_at_ms?: number | null;
  updated?: boolean;
  action?: "check" | "retry_check" | "install" | "retry_update" | null;
  busy?: boolean;
  unavailable?: string | null;
  auto?: boolean;
  seq?: number;
}
export type FakerInputStatus = { state?: string; install_supported?: boolean; windows_language?: string | null };
