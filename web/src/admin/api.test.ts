import { describe, expect, it } from "vitest";
import { Api, ApiError, dispositionName, errorMessage, requestInit } from "./api";

interface Sent {
  url: string;
  init: RequestInit;
}

/** A fetch that answers from a table by path and keeps what was sent. */
function fakeFetch(answers: Record<string, () => Response>) {
  const sent: Sent[] = [];
  const fn = async (url: string, init: RequestInit = {}) => {
    sent.push({ url, init });
    const path = url.split("?")[0];
    const a = answers[path];
    if (!a) throw new TypeError("Failed to fetch");
    return a();
  };
  return { fn, sent };
}

const json = (status: number, body: unknown) => () => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json; charset=utf-8" } });
const headerOf = (s: Sent, name: string) => new Headers(s.init.headers).get(name);

describe("requestInit", () => {
  it.each(["POST", "DELETE"] as const)("%s carries the admin header and a JSON body", (method) => {
    const init = requestInit(method, { id: "u-1" });
    const headers = new Headers(init.headers);
    expect(headers.get("X-Velmora-Admin")).toBe("1");
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(init.body).toBe('{"id":"u-1"}');
    expect(init.credentials).toBe("same-origin");
  });

  it("a POST without a body still sends a JSON object", () => {
    expect(requestInit("POST").body).toBe("{}");
  });

  it("GET sends neither the header nor a body", () => {
    const init = requestInit("GET", { ignored: true });
    expect(new Headers(init.headers).has("X-Velmora-Admin")).toBe(false);
    expect(init.body).toBeUndefined();
  });
});

describe("Api", () => {
  it("every state-changing call sends the header and its body; reads do not", async () => {
    const ok = json(200, { ok: true });
    const f = fakeFetch({
      "/api/admin/users/mute": ok,
      "/api/admin/users/kick": ok,
      "/api/admin/announce": ok,
      "/api/admin/accounts": json(200, { accounts: [] }),
      "/api/admin/status": json(200, { users: [] }),
    });
    const api = new Api(f.fn);
    await api.mute("u-1", true);
    await api.kick("u-2");
    await api.announce("こんにちは");
    await api.muteAll();
    await api.accounts();
    await api.status("01-round");
    expect(f.sent.map((s) => [s.init.method, s.url, headerOf(s, "X-Velmora-Admin"), s.init.body ?? null])).toEqual([
      ["POST", "/api/admin/users/mute", "1", '{"id":"u-1","release":true}'],
      ["POST", "/api/admin/users/kick", "1", '{"id":"u-2"}'],
      ["POST", "/api/admin/announce", "1", '{"text":"こんにちは"}'],
      ["POST", "/api/admin/users/mute", "1", '{"all":true}'],
      ["GET", "/api/admin/accounts", null, null],
      ["GET", "/api/admin/status?map=01-round", null, null],
    ]);
  });

  it.each([
    ["the server's JSON error", json(400, { error: "参加定員と各発話上限は1〜32767人で指定してください", ok: false }), 400, "参加定員と各発話上限は1〜32767人で指定してください"],
    ["a plain-text error", () => new Response("user store disabled\n", { status: 404 }), 404, "user store disabled"],
    ["an HTML page", () => new Response("<html>bad gateway</html>", { status: 502 }), 502, "HTTP 502"],
    ["an empty body", () => new Response("", { status: 500 }), 500, "HTTP 500"],
  ])("%s becomes an ApiError with that message", async (_name, answer, status, message) => {
    const api = new Api(fakeFetch({ "/api/admin/settings/capacity": answer }).fn);
    const e = await api.setCapacity({ max_participants: 0, speaker_limit: 1, podium_limit: 1 }).catch((x) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect([e.status, e.message]).toEqual([status, message]);
  });

  it("an unreachable server is status 0", async () => {
    const e = await new Api(fakeFetch({}).fn).status().catch((x) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.status).toBe(0);
  });

  it("a 401 on a guarded route reports the lost session once the session route confirms it", async () => {
    let authenticated = false;
    const f = fakeFetch({
      "/api/admin/status": json(401, { error: "管理者ログインが必要です", ok: false }),
      "/api/admin/session": () => json(200, { authenticated, enabled: true })(),
      "/api/admin/login": json(401, { error: "管理者パスワードが違います", ok: false }),
      "/api/admin/settings/admin-password": json(401, { error: "現在の管理者パスワードが違います", ok: false }),
    });
    const api = new Api(f.fn);
    const lost: string[] = [];
    api.onSessionLost = (m) => lost.push(m);
    await expect(api.status()).rejects.toThrow("管理者ログインが必要です");
    expect(lost).toEqual(["管理者ログインが必要です"]);
    // Wrong passwords typed by the administrator are not a lost session.
    await expect(api.login("x")).rejects.toThrow("管理者パスワードが違います");
    await expect(api.setAdminPassword("x", "yyyyyyyy")).rejects.toThrow("現在の管理者パスワードが違います");
    // A 401 while the session route still says yes is left to the screen.
    authenticated = true;
    await expect(api.status()).rejects.toThrow();
    expect(lost).toHaveLength(1);
  });

  it("a file comes with the server's name for it", async () => {
    const f = fakeFetch({
      "/api/admin/logs/download": () => new Response("a,b\n", { status: 200, headers: { "Content-Disposition": 'attachment; filename="velmora-log-2025-04-01.jsonl"' } }),
    });
    const got = await new Api(f.fn).downloadLog("2025-04-01", "jsonl", "presence");
    expect(got.name).toBe("velmora-log-2025-04-01.jsonl");
    expect(await got.blob.text()).toBe("a,b\n");
    expect(f.sent[0].url).toBe("/api/admin/logs/download?date=2025-04-01&format=jsonl&type=presence");
  });
});

describe("errorMessage and dispositionName", () => {
  it("prefers the JSON error and falls back to the text", () => {
    expect(errorMessage(403, '{"error":"不正なリクエストヘッダーです","ok":false}\n')).toBe("不正なリクエストヘッダーです");
    expect(errorMessage(404, '{"ok":false}')).toBe('{"ok":false}');
    expect(errorMessage(400, "日付形式は YYYY-MM-DD で指定してください\n")).toBe("日付形式は YYYY-MM-DD で指定してください");
  });

  it.each([
    ['attachment; filename="velmora-accounts.csv"', "velmora-accounts.csv"],
    ['attachment; filename="../evil.csv"', "fallback.csv"],
    [null, "fallback.csv"],
  ])("%s -> %s", (header, name) => expect(dispositionName(header, "fallback.csv")).toBe(name));
});
