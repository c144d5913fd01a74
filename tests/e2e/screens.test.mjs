// The screens around the room: the styled sign-in and its preview, refusals, the admission
// queue at capacity 1, a map whose background is missing, and their accessibility.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { after, before, describe, test } from "node:test";
import { axe, enter, launchBrowser, newPage, people, signIn, startServer } from "./harness.mjs";

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => await browser?.close());

describe("a styled sign-in screen", () => {
  let server;
  before(async () => {
    server = await startServer({
      top: [
        "login_screen:",
        '  title: "ようこそ<b>春</b>の部屋"',
        "  description: 説明文<i>です</i>",
        "  button: はいる",
        '  background: "#203040"',
        "  title_size: 40",
        "  title_styles:",
        "    - {start: 0, end: 4, color: '#ff0000'}",
        "    - {start: 7, end: 8, size: 20}",
        "  english_title:",
        "    title: Welcome",
        "    title_color: '#00ff00'",
        "  panel_color: '#fafafa'",
        "  hide_logo: true",
      ],
    });
  });
  after(async () => await server.stop());

  test("title parts, texts and colours come from the settings, as text", async () => {
    const page = await newPage(browser);
    await page.goto(server.url + "/");
    const title = page.locator("#login-title");
    await title.waitFor();
    assert.equal(await title.textContent(), "ようこそ<b>春</b>の部屋");
    const spans = await title.locator("span").evaluateAll((els) => els.map((e) => [e.textContent, e.style.color, e.style.fontSize]));
    assert.deepEqual(spans, [
      ["ようこそ", "rgb(255, 0, 0)", ""],
      ["<b>", "", ""],
      ["春", "", "20px"],
      ["</b>の部屋", "", ""],
    ]);
    assert.equal(await title.evaluate((e) => e.style.fontSize), "40px");
    assert.equal(await page.locator(".login-lead").textContent(), "説明文<i>です</i>");
    assert.equal(await page.locator("form.login-form button[type=submit]").textContent(), "はいる");
    assert.equal(await page.locator(".logo").count(), 0, "hide_logo hides the emblem too");
    assert.equal(await page.locator("#app").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(32, 48, 64)");
    assert.deepEqual(await axe(page), []);
    await page.context().close();
  });

  test("an English browser gets the English title", async () => {
    const page = await newPage(browser, { locale: "en-US" });
    await page.goto(server.url + "/");
    await page.locator("#login-title").waitFor();
    assert.equal(await page.locator("#login-title").textContent(), "Welcome");
    assert.equal(await page.locator("#login-title").evaluate((e) => e.style.color), "rgb(0, 255, 0)");
    assert.equal(await page.getByLabel("Nickname").count(), 1);
    await page.context().close();
  });

  test("/?preview=login shows the same screen with entering switched off", async () => {
    const page = await newPage(browser);
    await page.goto(server.url + "/?preview=login");
    await page.locator("#login-title").waitFor();
    assert.equal(await page.locator("#login-title").textContent(), "ようこそ<b>春</b>の部屋");
    assert.equal(await page.locator("form.login-form button[type=submit]").isDisabled(), true);
    assert.equal(await page.getByLabel("ニックネーム").isDisabled(), true);
    await page.context().close();
  });
});

describe("refusals, the queue and damaged maps", () => {
  let server;
  before(async () => {
    server = await startServer({
      extra: ["max_participants: 1", "trust_proxy_headers: true"],
      mapSetup: (mapDir) => {
        const dir = join(mapDir, "rooms", "zz-broken");
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, "map.json"), JSON.stringify({ name: "こわれた背景", background: "missing-picture.png", width: 900, height: 600, spawn: { x: 450, y: 300 }, voice_radius: 200, zones: [] }));
      },
    });
  });
  after(async () => await server.stop());

  test("a wrong password shows its own message and the form stays usable", async () => {
    const page = await newPage(browser);
    await signIn(page, server, "まちがい", "wrong-password");
    await page.locator("#login-error", { hasText: "パスワードが違います" }).waitFor();
    assert.equal(await page.locator("form.login-form button[type=submit]").isEnabled(), true);
    assert.deepEqual(await axe(page), []);
    await page.context().close();
  });

  test("at capacity 1 the second person waits with 'full' shown, and enters when a place frees", async () => {
    // At capacity 1 an address may join once a minute: each browser comes from its own.
    const a = await newPage(browser, { extraHTTPHeaders: { "X-Forwarded-For": "192.0.2.10" } });
    const b = await newPage(browser, { extraHTTPHeaders: { "X-Forwarded-For": "192.0.2.11" } });
    await enter(a, server, "いちばん", "04-seminar");
    await signIn(b, server, "にばん");
    await b.locator(".map-card").first().waitFor();
    assert.deepEqual(await axe(b), []);
    await b.locator(".map-card", { hasText: "ひだまりゼミ室" }).click();
    await b.locator(".room-wait", { hasText: "部屋が満員です" }).waitFor({ timeout: 10000 });
    await a.getByRole("button", { name: /退室する/ }).click();
    await b.waitForFunction(() => document.querySelector(".conn-ok") && window.velmora?.people().length === 1, null, { timeout: 15000 });
    assert.ok((await people(b))["にばん"]);
    await a.context().close();
    await b.context().close();
  });

  test("a map whose background is missing is still usable; the failure is logged", async () => {
    const page = await newPage(browser, { extraHTTPHeaders: { "X-Forwarded-For": "192.0.2.12" } });
    await enter(page, server, "たんけん", "zz-broken");
    await page.waitForFunction(() => !window.velmora.animating());
    assert.match(page.warnings.join("\n"), /missing-picture\.png did not load/);
    const before = (await people(page))["たんけん"];
    await page.locator(".map-canvas").focus();
    await page.keyboard.down("KeyD");
    await page.waitForFunction((x0) => window.velmora.people()[0].x > x0 + 30, before.x, { timeout: 10000 });
    await page.keyboard.up("KeyD");
    assert.ok((await people(page))["たんけん"].x > before.x + 30);
    await page.context().close();
  });
});

// The account mode through the real server: accounts imported into its database, the
// issued password replaced at the first sign-in, then the permitted maps.
test("account mode: first sign-in asks for a new password, then lists the permitted maps", async () => {
  const server = await startServer({ extra: ["auth_mode: account"], accounts: "login_id,display_name\nTaro,山田 太郎\n" });
  const page = await newPage(browser);
  try {
    const issued = server.issued.taro;
    assert.match(issued, /^[A-Z2-7]{26}$/);
    await page.goto(server.url + "/");
    await page.getByLabel("ユーザーID").fill("taro");
    await page.getByLabel("パスワード", { exact: true }).fill("wrong-password");
    await page.locator("form.login-form button[type=submit]").click();
    await page.locator("#login-error", { hasText: "ユーザーIDまたはパスワードが違います" }).waitFor();
    await page.getByLabel("パスワード", { exact: true }).fill(issued);
    await page.locator("form.login-form button[type=submit]").click();
    await page.getByLabel("新しいパスワード", { exact: true }).fill("harbour-lantern-42");
    await page.getByLabel("新しいパスワード（確認）").fill("harbour-lantern-43");
    await page.getByRole("button", { name: "変更して入室する" }).click();
    await page.getByText("確認用のパスワードが一致しません").waitFor();
    assert.deepEqual(await axe(page), []);
    // The length rule is checked on the page; the server's refusals come back as its message.
    await page.getByLabel("新しいパスワード", { exact: true }).fill("too-short");
    await page.getByLabel("新しいパスワード（確認）").fill("too-short");
    await page.getByRole("button", { name: "変更して入室する" }).click();
    await page.getByText("新しいパスワードは12文字以上、UTF-8で72バイト以内にしてください").waitFor();
    await page.getByLabel("新しいパスワード", { exact: true }).fill(issued);
    await page.getByLabel("新しいパスワード（確認）").fill(issued);
    await page.getByRole("button", { name: "変更して入室する" }).click();
    await page.getByText("現在とは異なるパスワードを指定してください").waitFor();
    await page.getByLabel("新しいパスワード", { exact: true }).fill("harbour-lantern-42");
    await page.getByLabel("新しいパスワード（確認）").fill("harbour-lantern-42");
    await page.getByRole("button", { name: "変更して入室する" }).click();
    await page.locator(".map-card", { hasText: "丸テーブル" }).waitFor();
    await page.locator(".map-card", { hasText: "丸テーブル" }).click();
    await page.waitForFunction(() => window.velmora && window.velmora.people().length === 1, null, { timeout: 10000 });
    const me = await page.evaluate(() => window.velmora.people()[0]);
    assert.equal(me.name, "山田 太郎");
  } finally {
    await page.context().close();
    await server.stop();
  }
});

/** A small solid-colour PNG (RGB, no filter). */
function png(w, h, [r, g, b]) {
  const crc = (buf) => {
    let c = ~0;
    for (const x of buf) {
      c ^= x;
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(new Array(w).fill([r, g, b]).flat())]);
  const raw = Buffer.concat(new Array(h).fill(row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

test("an uploaded background is drawn from its 512 px PNG tiles, the overview first and finer tiles when zoomed in", async () => {
  const server = await startServer({
    mapSetup: (mapDir) => {
      const dir = join(mapDir, "rooms", "tiled");
      mkdirSync(join(mapDir, "bg-1.png.tiles"), { recursive: true });
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(mapDir, "bg-1.png"), png(8, 8, [200, 200, 200]));
      // 1024 × 1024 pixels: level 1 is the overview, level 0 has 2 × 2 tiles.
      writeFileSync(join(mapDir, "bg-1.png.tiles", "1-0-0.png"), png(512, 512, [120, 170, 150]));
      for (const [c, r] of [[0, 0], [1, 0], [0, 1], [1, 1]]) writeFileSync(join(mapDir, "bg-1.png.tiles", `0-${c}-${r}.png`), png(512, 512, [200, 120 + 40 * c, 100 + 60 * r]));
      writeFileSync(join(dir, "map.json"), JSON.stringify({ name: "タイルの部屋", tile_width: 1024, tile_height: 1024, background: "bg-1.png", width: 1000, height: 1000, spawn: { x: 500, y: 500 }, voice_radius: 150, zones: [] }));
    },
  });
  const page = await newPage(browser);
  const tiles = [];
  page.on("response", (r) => {
    const m = r.url().match(/\/maps\/bg-1\.png\.tiles\/([0-9-]+)\.png\?map=tiled$/);
    if (m) tiles.push([m[1], r.status()]);
  });
  try {
    await signIn(page, server, "タイル");
    const overview = page.waitForResponse((r) => r.url().includes("/bg-1.png.tiles/"));
    await page.locator(".map-card", { hasText: "タイルの部屋" }).click();
    await page.waitForFunction(() => document.querySelector(".conn-ok"));
    await overview;
    assert.deepEqual(tiles[0], ["1-0-0", 200], "the overview tile comes first");
    await page.waitForFunction(() => !window.velmora.animating());
    await page.locator(".map-canvas").focus();
    for (let i = 0; i < 6; i++) await page.keyboard.press("+");
    await page.waitForFunction(() => !window.velmora.animating());
    await page.waitForTimeout(300);
    const level0 = tiles.filter(([n]) => n.startsWith("0-"));
    assert.ok(level0.length >= 1, `finer tiles once zoomed in: ${JSON.stringify(tiles)}`);
    assert.ok(tiles.every(([, s]) => s === 200), JSON.stringify(tiles));
  } finally {
    await page.context().close();
    await server.stop();
  }
});
