// WebSocket conversations with the server: the map-list step, the password change and the
// room connection with its admission queue, dead-connection watch and message dispatch.
import { parseServerMessage, type JoinMessage, type RoomInfo, type ServerMessage } from "./protocol";

export function wsURL(query: string): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/ws?${query}`;
}

/** A refusal from the server ("error" message), or a lost connection (code "network"). */
export class Refusal extends Error {
  constructor(
    readonly code: string,
    readonly serverMessage: string,
  ) {
    super(`${code}: ${serverMessage}`);
  }
}

export type WaitingListener = (position: number, full: boolean) => void;

export function logBadInput(what: string, detail: unknown): void {
  console.warn(`[velmora] ignored ${what}:`, detail);
}

/**
 * One short conversation: wait for admission, send the join message, take the one answer.
 * The server closes the connection after answering.
 */
function shortStep<T>(query: string, join: JoinMessage, want: (m: ServerMessage) => T | undefined, onWaiting: WaitingListener, signal?: AbortSignal): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    const ws = new WebSocket(wsURL(query));
    const finish = (err: Error | null, value?: T) => {
      if (done) return;
      done = true;
      signal?.removeEventListener("abort", abort);
      if (ws.readyState <= WebSocket.OPEN) ws.close();
      if (err) reject(err);
      else resolve(value as T);
    };
    const abort = () => finish(new Refusal("aborted", ""));
    signal?.addEventListener("abort", abort);
    ws.onmessage = (ev) => {
      if (typeof ev.data !== "string") return;
      const p = parseServerMessage(ev.data);
      if (!p.ok) return logBadInput("message", p.reason);
      const m = p.msg;
      if (m.type === "waiting") onWaiting(m.position, m.full);
      else if (m.type === "ready") ws.send(JSON.stringify(join));
      else if (m.type === "error") finish(new Refusal(m.code, m.message));
      else {
        const v = want(m);
        if (v !== undefined) finish(null, v);
        else logBadInput("message in this step", m.type);
      }
    };
    ws.onerror = () => finish(new Refusal("network", ""));
    ws.onclose = () => finish(new Refusal("network", ""));
  });
}

export type SignIn =
  | { grant: string }
  | { name: string; password: string }
  | { login_id: string; password: string; name?: string };

/** The map-list step: the password (or a grant) buys the list of maps and a fresh grant. */
export function requestMaps(sign: SignIn, onWaiting: WaitingListener, signal?: AbortSignal): Promise<{ grant: string; maps: RoomInfo[] }> {
  return shortStep("list=1&wait=1", { type: "join", ...sign }, (m) => (m.type === "maps" ? { grant: m.grant, maps: m.maps } : undefined), onWaiting, signal);
}

export function changePassword(loginId: string, password: string, newPassword: string, onWaiting: WaitingListener): Promise<true> {
  return shortStep(
    "action=change-password&wait=1",
    { type: "join", login_id: loginId, password, new_password: newPassword },
    (m) => (m.type === "password_changed" ? (true as const) : undefined),
    onWaiting,
  );
}

export interface RoomHandlers {
  waiting(position: number, full: boolean): void;
  message(m: ServerMessage): void;
  frame(data: ArrayBuffer): void;
  /** The connection ended. `refusal` is set when the server said why. */
  closed(refusal: Refusal | null, welcomed: boolean): void;
}

const WATCH_INTERVAL = 5000;
/** A timer that fires this much later than asked means the machine slept. */
const SLEEP_GAP = 20000;
/** Data the socket could not hand to the network for this long: the link is dead. */
const STALL_LIMIT = 15000;

/**
 * The room connection of one map. The browser answers the server's pings by itself, so a
 * dead link shows as a closed socket, a send buffer that stops draining, or a machine that
 * slept past the server's patience; each of these ends the connection so the room can
 * reconnect.
 */
export class RoomConnection {
  private ws: WebSocket;
  private welcomed = false;
  private ended = false;
  private refusal: Refusal | null = null;
  private watch: number;
  private lastWatch = Date.now();
  private stallSince = 0;

  constructor(mapId: string, join: JoinMessage, private readonly h: RoomHandlers) {
    this.ws = new WebSocket(wsURL(`wait=1&batch=1&map=${encodeURIComponent(mapId)}`));
    this.ws.binaryType = "arraybuffer";
    this.ws.onmessage = (ev) => {
      if (ev.data instanceof ArrayBuffer) {
        if (this.welcomed) this.h.frame(ev.data);
        return;
      }
      if (typeof ev.data !== "string") return;
      const p = parseServerMessage(ev.data);
      if (!p.ok) return logBadInput("message", p.reason);
      const m = p.msg;
      switch (m.type) {
        case "waiting":
          if (!this.welcomed) this.h.waiting(m.position, m.full);
          return;
        case "ready":
          this.ws.send(JSON.stringify(join));
          return;
        case "error":
          this.refusal = new Refusal(m.code, m.message);
          return;
        case "welcome":
          this.welcomed = true;
          break;
      }
      if (this.welcomed) this.h.message(m);
    };
    this.ws.onclose = () => this.end();
    this.watch = window.setInterval(() => this.check(), WATCH_INTERVAL);
  }

  get open(): boolean {
    return !this.ended && this.ws.readyState === WebSocket.OPEN;
  }

  get isWelcomed(): boolean {
    return this.welcomed;
  }

  send(data: string | Uint8Array): void {
    if (this.open && this.welcomed) this.ws.send(data);
  }

  /** Ends the connection on our side; the `closed` handler still runs once. */
  close(): void {
    try {
      this.ws.close(1000);
    } catch {
      /* already closing */
    }
    this.end();
  }

  /** Ends it as dead (after a sleep, a stalled link, or the network coming back). */
  drop(reason: string): void {
    console.info(`[velmora] dropping the connection: ${reason}`);
    this.close();
  }

  private check(): void {
    const now = Date.now();
    const gap = now - this.lastWatch;
    this.lastWatch = now;
    if (gap > SLEEP_GAP) return this.drop(`timers were ${Math.round(gap / 1000)} s late (sleep)`);
    if (this.ws.bufferedAmount > 0) {
      if (!this.stallSince) this.stallSince = now;
      else if (now - this.stallSince > STALL_LIMIT) this.drop("send buffer stopped draining");
    } else this.stallSince = 0;
  }

  private end(): void {
    if (this.ended) return;
    this.ended = true;
    window.clearInterval(this.watch);
    this.ws.onmessage = null;
    this.ws.onclose = null;
    this.h.closed(this.refusal, this.welcomed);
  }
}

/** Reconnect delays: quick at first, then slower, with some spread so tabs do not stampede. */
export function backoff(attempt: number, random = Math.random): number {
  const base = Math.min(15000, 500 * 2 ** Math.min(attempt, 5));
  return Math.round(base * (0.75 + 0.5 * random()));
}
