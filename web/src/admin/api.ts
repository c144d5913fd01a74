// The administration API as the screens see it: one request helper that adds what the
// server demands of every state-changing request (the X-Velmora-Admin header and a JSON
// body), turns error answers into ApiError with the server's own message, and the typed
// calls of each screen.

import type { MapSpec, RoomInfo } from "../protocol";

export class ApiError extends Error {
  /** `status` 0 means the server could not be reached at all. */
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;
export type Method = "GET" | "POST" | "DELETE";

/**
 * The request as sent. GET reads only and carries neither body nor header; every other
 * method carries the header (a cross-site form cannot add it) and a JSON body, "{}" when
 * there is nothing to say.
 */
export function requestInit(method: Method, body?: unknown): RequestInit {
  const init: RequestInit = { method, credentials: "same-origin", cache: "no-store", headers: { Accept: "application/json" } };
  if (method !== "GET") {
    init.headers = { Accept: "application/json", "Content-Type": "application/json", "X-Velmora-Admin": "1" };
    init.body = JSON.stringify(body ?? {});
  }
  return init;
}

/** The message of an error answer: "error" of a JSON body, else the plain text the router sends. */
export function errorMessage(status: number, text: string): string {
  try {
    const v = JSON.parse(text) as { error?: unknown };
    if (v && typeof v.error === "string" && v.error) return v.error;
  } catch {
    /* plain text */
  }
  const plain = text.trim();
  // An HTML page (a proxy's error page) says nothing useful here.
  if (plain && !plain.startsWith("<")) return plain.length > 300 ? `${plain.slice(0, 300)}…` : plain;
  return `HTTP ${status}`;
}

/** The file name of a download, from Content-Disposition (plain `filename="..."` only). */
export function dispositionName(header: string | null, fallback: string): string {
  const m = header ? /filename="([^"/\\]+)"/i.exec(header) : null;
  return m ? m[1] : fallback;
}

export interface Session {
  authenticated: boolean;
  enabled: boolean;
}

export interface AdminUser {
  mute_locked?: boolean;
  voice_issue?: string;
  map_id: string;
  id: string;
  login_id?: string;
  name: string;
  x: number;
  y: number;
  zone: string;
  muted: boolean;
  joined_at: string;
  ip: string;
}

export interface Status {
  allowed_origins: string[] | null;
  auth_mode: "shared" | "account";
  enabled_accounts: number;
  hidden_rooms: string[];
  log_retention_days: number;
  logging_enabled: boolean;
  map: MapSpec | null;
  map_id: string;
  maps: RoomInfo[];
  max_participants: number;
  moderation_log: boolean;
  password_required: boolean;
  podium_limit: number;
  shared_password_ready: boolean;
  speaker_limit: number;
  started_at: string;
  turn_provider: string;
  turn_ttl: number;
  uptime_seconds: number;
  user_count: number;
  users: AdminUser[];
  version: string;
}

export interface Account {
  must_change_password: boolean;
  maps: string[] | null;
  login_id: string;
  display_name: string;
  enabled: boolean;
  note: string;
  created_at: string;
  updated_at: string;
  last_login_at: string;
}

export interface IssuedPassword {
  login_id: string;
  initial_password: string;
}

export interface LogEntry {
  ts: string;
  event: string;
  user_count: number;
  user_id?: string;
  login_id?: string;
  name?: string;
  stay_seconds?: number;
  ip?: string;
  reason?: string;
  moderation?: { categories: string[]; message: string };
}

export interface DaySummary {
  date: string;
  peak_users: number;
  join_count: number;
  total_events: number;
}

export interface LogView {
  dates: string[];
  entries: LogEntry[];
  summary: DaySummary;
}

export type TurnResult = { ok: true; latency_ms: number; has_turn_credential: boolean; urls: string[] | null } | { ok: false; latency_ms: number; error: string };

export interface Capacity {
  max_participants: number;
  speaker_limit: number;
  podium_limit: number;
}

/** A CSV import that runs on the server in the background (one at a time). */
export interface ImportStatus {
  state: "idle" | "checking" | "hashing" | "saving" | "done" | "failed" | "cancelled";
  rows: number;
  /** Initial passwords issued so far, of `total` (the new accounts). */
  done: number;
  total: number;
  cancel_requested: boolean;
  error?: string;
  imported?: number;
  /** The issued passwords, in the first status after the end only; null once shown. */
  issued?: IssuedPassword[] | null;
}

export interface AccountInput {
  login_id: string;
  display_name: string;
  note: string;
  enabled: boolean;
  /** Absent: leave the account's map access as it is; null: every map. */
  maps?: string[] | null;
}

export class Api {
  /**
   * Called when a request was refused for want of a session (the session expired, the
   * admin password changed elsewhere, the server restarted).
   */
  onSessionLost: (message: string) => void = () => {};

  constructor(private readonly fetchFn: FetchLike = (input, init) => fetch(input, init)) {}

  async request<T>(method: Method, path: string, body?: unknown): Promise<T> {
    const r = await this.send(method, path, body);
    const text = await r.text();
    if (!r.ok) throw await this.failure(r.status, text, path);
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(r.status, `HTTP ${r.status}`);
    }
  }

  /** A file answer (CSV, JSON lines) as bytes with the name the server gave it. */
  async file(path: string, fallbackName: string): Promise<{ blob: Blob; name: string }> {
    const r = await this.send("GET", path);
    if (!r.ok) throw await this.failure(r.status, await r.text(), path);
    return { blob: await r.blob(), name: dispositionName(r.headers.get("Content-Disposition"), fallbackName) };
  }

  private async send(method: Method, path: string, body?: unknown): Promise<Response> {
    try {
      return await this.fetchFn(path, requestInit(method, body));
    } catch {
      throw new ApiError(0, "");
    }
  }

  private async failure(status: number, text: string, path: string): Promise<ApiError> {
    const e = new ApiError(status, errorMessage(status, text));
    // A 401 from the login or the admin password change is about the password typed; any
    // other one means the session is gone, which the session route confirms.
    if (status === 401 && path !== "/api/admin/login" && path !== "/api/admin/settings/admin-password") {
      const s = await this.session().catch(() => null);
      if (s && !s.authenticated) this.onSessionLost(e.message);
    }
    return e;
  }

  session(): Promise<Session> {
    return this.request("GET", "/api/admin/session");
  }
  login(password: string): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/login", { password });
  }
  logout(): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/logout");
  }
  status(map = ""): Promise<Status> {
    return this.request("GET", map ? `/api/admin/status?map=${encodeURIComponent(map)}` : "/api/admin/status");
  }
  turnTest(): Promise<TurnResult> {
    return this.request("POST", "/api/admin/turn-test");
  }
  mute(id: string, release: boolean): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/users/mute", { id, release });
  }
  muteAll(): Promise<{ ok: true; muted_count: number }> {
    return this.request("POST", "/api/admin/users/mute", { all: true });
  }
  kick(id: string): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/users/kick", { id });
  }
  announce(text: string): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/announce", { text });
  }
  setCapacity(c: Record<keyof Capacity, unknown>): Promise<Capacity> {
    return this.request("POST", "/api/admin/settings/capacity", c);
  }
  setAuthMode(mode: "shared" | "account"): Promise<{ auth_mode: string; ok: true }> {
    return this.request("POST", "/api/admin/settings/auth-mode", { auth_mode: mode });
  }
  setRoomPassword(password: string): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/settings/room-password", { room_password: password });
  }
  setAdminPassword(current: string, next: string): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/settings/admin-password", { current_password: current, new_password: next });
  }
  accounts(): Promise<{ accounts: Account[] }> {
    return this.request("GET", "/api/admin/accounts");
  }
  saveAccount(a: AccountInput): Promise<{ issued: IssuedPassword | null; ok: true }> {
    return this.request("POST", "/api/admin/accounts", a);
  }
  resetPassword(loginId: string): Promise<{ issued: IssuedPassword }> {
    return this.request("POST", "/api/admin/accounts/reset-password", { login_id: loginId });
  }
  deleteAccount(loginId: string): Promise<{ ok: true }> {
    return this.request("POST", "/api/admin/accounts/delete", { login_id: loginId });
  }
  importAccounts(csv: string): Promise<{ imported: number; issued: IssuedPassword[]; ok: true }> {
    return this.request("POST", "/api/admin/accounts/import", { csv });
  }
  startImport(csv: string): Promise<ImportStatus> {
    return this.request("POST", "/api/admin/accounts/import/start", { csv });
  }
  importStatus(): Promise<ImportStatus> {
    return this.request("GET", "/api/admin/accounts/import/status");
  }
  cancelImport(): Promise<ImportStatus> {
    return this.request("POST", "/api/admin/accounts/import/cancel");
  }
  exportAccounts(): Promise<{ blob: Blob; name: string }> {
    return this.file("/api/admin/accounts/export", "velmora-accounts.csv");
  }
  logs(date: string, type: string, limit = 500): Promise<LogView> {
    const q = new URLSearchParams({ date, type, limit: String(limit) });
    return this.request("GET", `/api/admin/logs?${q}`);
  }
  downloadLog(date: string, format: "csv" | "jsonl", type: string): Promise<{ blob: Blob; name: string }> {
    const q = new URLSearchParams({ date, format, type });
    return this.file(`/api/admin/logs/download?${q}`, `velmora-log-${date}.${format}`);
  }
  /** Sent as typed: the server's own message explains a fraction or a negative number. */
  setRetention(days: unknown): Promise<{ days: number; warning?: string }> {
    return this.request("POST", "/api/admin/settings/log-retention", { days });
  }
  setModerationLog(enabled: boolean): Promise<{ enabled: boolean }> {
    return this.request("POST", "/api/admin/settings/moderation-log", { enabled });
  }
}
