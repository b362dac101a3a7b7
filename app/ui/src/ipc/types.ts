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
  owner_request?: unknown;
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
  held_pair?: unknown;
  sessions?: SessionView[];
  live_for?: string | null;
  home?: { zone?: string; steps?: string } & Record<string, unknown>;
  trusted_rev?: number | null;
  [key: string]: unknown;
}

export type TrustedWindowView = { state?: string; [key: string]: unknown };
export type JournalEntryView = Record<string, unknown>;
export type LoggingView = Record<string, unknown>;
export type GameOnlyView = Record<string, unknown>;
export interface HotkeyCombo {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  win: boolean;
  code: string;
}
export type HotkeyView = { end_session?: unknown; pause?: unknown };
export type UpdateStatus = { seq?: number; [key: string]: unknown };
export type FakerInputStatus = { state?: string; install_supported?: boolean; windows_language?: string | null };
