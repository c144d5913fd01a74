// Shared parts of the browser tests: a real server binary on 127.0.0.1 with a throwaway
// configuration, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const BINARY = process.env.VELMORA_BINARY || join(repo, "build/velmora-room");
export const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
export const PASSWORD = "e2e-room-pass-7";
// The account tool built beside the server.
export const ACCOUNTS_TOOL = process.env.VELMORA_ACCOUNTS || join(dirname(BINARY), "velmora-accounts");

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

/**
 * Starts the server. `extra` lines go into the server section (e.g. "max_participants: 1").
 * `accounts` is CSV text imported into the server's account database before it starts; the
 * issued passwords come back as `issued` ({login_id: password}).
 * Returns { url, port, dir, issued, stop(), log() }.
 */
export async function startServer({ extra = [], top = [], mapSetup, port: fixedPort, accounts } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "velmora-e2e-"));
  chmodSync(dir, 0o700);
  const mapDir = join(dir, "maps");
  if (mapSetup) mapSetup(mapDir);
  const userDB = join(dir, "users.db");
  const issued = {};
  if (accounts) {
    const out = execFileSync(ACCOUNTS_TOOL, ["-db", userDB, "import", "-"], { input: accounts, stdio: ["pipe", "pipe", "ignore"] }).toString();
    for (const line of out.trim().split("\n").slice(1)) {
      const [id, password] = line.split(",");
      issued[id] = password;
    }
  }
  for (let tries = 0; ; tries++) {
    const port = fixedPort ?? (await freePort());
    const config = join(dir, "config.yaml");
    writeFileSync(
      config,
      [...top, "server:", `  addr: 127.0.0.1:${port}`, `  room_password: ${PASSWORD}`, `  log_dir: ${join(dir, "logs")}`, `  user_db_path: ${userDB}`, ...extra.map((l) => `  ${l}`), "map:", `  dir: ${mapDir}`, ""].join("\n"),
      { mode: 0o600 },
    );
    const proc = spawn(BINARY, ["-config", config], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    proc.stderr.on("data", (d) => (log += d.toString()));
    const exited = new Promise((r) => proc.once("exit", r));
    const up = await waitForHTTP(`http://127.0.0.1:${port}/api/config`, exited);
    if (!up) {
      proc.kill("SIGKILL");
      if (tries < 3 && !fixedPort && /in use/i.test(log)) continue;
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`server did not start:\n${log}`);
    }
    return {
      url: `http://127.0.0.1:${port}`,
      port,
      dir,
      issued,
      log: () => log,
      async stop() {
        if (proc.exitCode === null) {
          proc.kill("SIGTERM");
          await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
          if (proc.exitCode === null) proc.kill("SIGKILL");
        }
        rmSync(dir, { recursive: true, force: true });
      },
    };
  }
}

async function waitForHTTP(url, exited) {
  let dead = false;
  exited.then(() => (dead = true));
  for (let i = 0; i < 100 && !dead; i++) {
    try {
      const r = await fetch(url);
      if (r.ok) return true;
    } catch {
      /* not yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

/** `extraArgs` adds Chromium switches (e.g. for media tests) to the usual ones. */
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      ...extraArgs,
    ],
  });
}

/**
 * A fresh browser context (its own cookies) with one page that records console warnings.
 * Every WebSocket the page opens is kept in window.__sockets so a test can play the server's
 * part (a dropped connection, damaged input) on the page's real connection.
 */
export async function newPage(browser, { locale = "ja-JP", viewport = { width: 1366, height: 768 }, ...opts } = {}) {
  const context = await browser.newContext({ locale, viewport, ...opts });
  await context.addInitScript(() => {
    const Native = window.WebSocket;
    window.__sockets = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__sockets.push(this);
      }
    };
  });
  const page = await context.newPage();
  page.warnings = [];
  page.on("console", (m) => {
    if (m.type() === "warning" || m.type() === "error") page.warnings.push(m.text());
  });
  page.on("pageerror", (e) => page.warnings.push(`pageerror: ${e.message}`));
  return page;
}

/** Signs in with the shared password and waits for the map list. */
export async function signIn(page, server, name, password = PASSWORD) {
  await page.goto(server.url + "/");
  await page.getByLabel(/ニックネーム|Nickname/).fill(name);
  await page.getByLabel(/部屋のパスワード|Room password/).fill(password);
  await page.locator("form.login-form button[type=submit]").click();
}

/** Signs in and enters a map; resolves when the room shows you on the map. */
export async function enter(page, server, name, mapId = "04-seminar") {
  await signIn(page, server, name);
  await page.locator(".map-card").first().waitFor();
  await page.locator(".map-card", { has: page.locator(".map-name", { hasText: mapName(mapId) }) }).click();
  await page.waitForFunction(() => document.querySelector(".conn-ok") !== null);
}

const NAMES = { "01-round": "丸テーブル", "04-seminar": "ひだまりゼミ室", "05-camp": "木もれびキャンプ場", "10-city": "海辺の学園都市", "08-park": "星灯りパーク", "zz-broken": "こわれた背景" };
export function mapName(id) {
  return NAMES[id] ?? id;
}

/** The people the page's renderer knows, by name. */
export async function people(page) {
  const list = await page.evaluate(() => window.velmora?.people() ?? []);
  return Object.fromEntries(list.map((p) => [p.name, p]));
}

/** Waits until fn(people by name) holds on the page. */
export async function waitPeople(page, fn, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const p = await people(page);
    if (fn(p)) return p;
    if (Date.now() > end) throw new Error(`condition not met; people: ${JSON.stringify(p)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Runs axe-core on the page; returns the serious and critical findings. */
export async function axe(page) {
  const { createRequire } = await import("node:module");
  const require = createRequire(import.meta.url);
  await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
  const result = await page.evaluate(async () => await window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")})`);
}

/** Polls `fn` until it returns a truthy value; fails with `what` after `timeout` ms. */
export async function until(fn, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
