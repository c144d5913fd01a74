// Browsers in one room through the real server: seeing each other, walking, chat in and out
// of range, reactions, avatars, map switching, reconnecting, and surviving bad input.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axe, enter, launchBrowser, newPage, people, startServer, waitPeople } from "./harness.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const roomSocket = (page) => page.evaluateHandle(() => [...window.__sockets].reverse().find((s) => s.url.includes("map=") && s.readyState === 1));

/**
 * Holds a key until `done(me, people by name, arg)` holds in the page (or 15 s pass): the walk
 * depends on the distance covered, not on how fast a loaded machine draws frames.
 */
async function walkKey(page, key, done, arg = null) {
  await page.locator(".map-canvas").focus();
  await page.keyboard.down(key);
  try {
    await page.waitForFunction(
      ([src, arg]) => {
        const list = window.velmora.people();
        const me = list.find((p) => p.id === window.velmora.me());
        return new Function("me", "by", "arg", `return (${src})(me, by, arg)`)(me, Object.fromEntries(list.map((p) => [p.name, p])), arg);
      },
      [done.toString(), arg],
      { timeout: 15000, polling: 50 },
    );
  } finally {
    await page.keyboard.up(key);
  }
}

describe("two and three people in a room", () => {
  let a, b, c;
  before(async () => {
    a = await newPage(browser);
    b = await newPage(browser);
    await enter(a, server, "あおい", "05-camp");
    await enter(b, server, "ベン", "05-camp");
  });

  test("both see each other on the map and in the participant list as text", async () => {
    await waitPeople(a, (p) => p["ベン"] && p["あおい"]);
    await waitPeople(b, (p) => p["ベン"] && p["あおい"]);
    await a.getByRole("button", { name: /参加者/ }).click();
    const names = await a.locator(".people .person-name").allTextContents();
    assert.deepEqual(names.sort(), ["あおい（あなた）", "ベン"].sort());
    assert.match(await a.locator(".count").textContent(), /2 人/);
  });

  test("a walk by keys arrives at the other browser as binary positions", async () => {
    const start = (await people(a))["ベン"];
    await walkKey(b, "ArrowRight", (me, _by, x0) => me.x > x0 + 90, start.x);
    const mine = (await people(b))["ベン"];
    assert.ok(mine.x > start.x + 60, `B walked right: ${start.x} -> ${mine.x}`);
    const seen = await waitPeople(a, (p) => Math.abs(p["ベン"].x - mine.x) < 1 && Math.abs(p["ベン"].y - mine.y) < 1);
    assert.ok(seen["ベン"].x > start.x + 60);
    const frames = await b.evaluate(() => window.__sockets.filter((s) => s.url.includes("batch=1")).length);
    assert.ok(frames >= 1, "the room connection asked for batched binary movement");
  });

  test("a click walks there around walls, and the map stops asking for frames once still", async () => {
    const before = (await people(a))["あおい"];
    const box = await a.locator(".map-canvas").boundingBox();
    await a.mouse.click(box.x + box.width / 2 + 100, box.y + box.height / 2 + 30);
    await waitPeople(a, (p) => Math.hypot(p["あおい"].x - before.x, p["あおい"].y - before.y) > 60);
    await waitPeople(b, (p) => Math.hypot(p["あおい"].x - before.x, p["あおい"].y - before.y) > 60);
    // Idle: no animation frames once everything has come to rest.
    await a.waitForFunction(() => !window.velmora.animating(), null, { timeout: 8000 });
    const n0 = await a.evaluate(() => window.velmora.stats.frames);
    await a.waitForTimeout(1200);
    const n1 = await a.evaluate(() => window.velmora.stats.frames);
    assert.equal(n1, n0, "frames were drawn while nothing moved");
  });

  test("chat reaches those in range; out of range only shows that someone talks", async () => {
    await a.keyboard.press("Escape");
    await a.locator(".map-canvas").focus();
    await a.keyboard.press("Enter");
    await a.locator(".chat-input").fill("こんにちは <b>みなさん</b>");
    await a.keyboard.press("Enter");
    await b.getByRole("button", { name: /チャット/ }).click();
    await b.locator(".chat-log .line .text", { hasText: "こんにちは <b>みなさん</b>" }).waitFor();
    assert.equal(await b.locator(".chat-log b").count(), 0, "chat text is never parsed as HTML");

    // A third person far away hears nothing but sees that A talks.
    c = await newPage(browser);
    await enter(c, server, "チカ", "05-camp");
    await walkKey(c, "ArrowUp", (me, by) => Math.hypot(by["あおい"].x - me.x, by["あおい"].y - me.y) > 300);
    const [pa, pc] = [(await people(c))["あおい"], (await people(c))["チカ"]];
    assert.ok(Math.hypot(pa.x - pc.x, pa.y - pc.y) > 215, `C is out of earshot: ${JSON.stringify([pa, pc])}`);
    await a.locator(".chat-input").fill("ひみつの話");
    await a.keyboard.press("Enter");
    await c.getByRole("button", { name: /チャット/ }).click();
    await c.locator(".chat-log .line.away", { hasText: "あおい さんが離れた場所で話しています" }).waitFor();
    assert.equal(await c.locator(".chat-log", { hasText: "ひみつの話" }).count(), 0);
    await b.locator(".chat-log .text", { hasText: "ひみつの話" }).waitFor();
  });

  test("a reaction reaches everyone in the map", async () => {
    await a.getByRole("button", { name: "拍手" }).click();
    await waitPeople(c, (p) => p["あおい"].reaction === "clap");
    await waitPeople(b, (p) => p["あおい"].reaction === "clap");
    await b.locator(".map-canvas").focus();
    await b.keyboard.press("3");
    await waitPeople(a, (p) => p["ベン"].reaction === "heart");
  });

  test("an uploaded picture becomes the avatar others see", async () => {
    await b.getByRole("button", { name: /アバター/ }).click();
    const png = await b.evaluate(() => {
      const cv = document.createElement("canvas");
      cv.width = 300;
      cv.height = 200;
      const x = cv.getContext("2d");
      x.fillStyle = "#e27d60";
      x.fillRect(0, 0, 300, 200);
      x.fillStyle = "#2f3a3f";
      x.fillRect(120, 60, 60, 80);
      return cv.toDataURL("image/png").split(",")[1];
    });
    await b.locator("#avatar-file").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
    await b.getByRole("button", { name: "この画像にする" }).click();
    const seen = await waitPeople(a, (p) => p["ベン"].avatar > 0);
    assert.ok(seen["ベン"].avatar <= 12000);
    assert.ok((await people(b))["ベン"].avatar > 0);
  });

  test("the server dropping the connection is survived: the page comes back by itself", async () => {
    const oldId = await c.evaluate(() => window.velmora.me());
    const before = (await people(c))["チカ"];
    const ws = await roomSocket(c);
    // A second join message makes the server end this connection.
    await ws.evaluate((s) => s.send(JSON.stringify({ type: "join" })));
    await c.waitForFunction((id) => window.velmora?.me() !== id && document.querySelector(".conn-ok"), oldId, { timeout: 15000 });
    const back = await waitPeople(a, (p) => p["チカ"] && Math.hypot(p["チカ"].x - before.x, p["チカ"].y - before.y) < 2);
    assert.ok(back["チカ"]);
    assert.equal(Object.keys(await people(a)).length, 3, "no one twice after the reconnect");
  });

  test("damaged input from the server is logged and the page carries on", async () => {
    const ws = await roomSocket(a);
    const bFirst = (await people(a))["ベン"];
    await ws.evaluate((s) => {
      const feed = (data) => s.dispatchEvent(new MessageEvent("message", { data }));
      feed('{"type":"teleport","x":1}');
      feed('{"type":"join","id":7}');
      feed('{"type":"reaction","id":"u-1","reaction":"<img src=x onerror=alert(1)>"}');
      feed("not json at all");
      feed(new Uint8Array([0xd1, 0x80, 0x01, 0, 0]).buffer); // truncated absolute entry
      feed(new Uint8Array([0xd1, 0x7f, 0x00, 0, 16, 0, 16]).buffer); // slot nobody has
      feed(new Uint8Array([0x42]).buffer);
    });
    const warned = a.warnings.join("\n");
    for (const what of ["join: id is not text", "not JSON", "truncated motion frame", "unknown slot", "binary frame"]) assert.match(warned, new RegExp(what));
    assert.deepEqual((await people(a))["ベン"], bFirst);
    await a.locator(".chat-input").fill("まだ大丈夫");
    await a.keyboard.press("Enter");
    await b.locator(".chat-log .text", { hasText: "まだ大丈夫" }).waitFor();
  });

  test("announcements, a mute lock and a changed map are shown", async () => {
    const ws = await roomSocket(b);
    const aId = (await people(b))["あおい"].id;
    await ws.evaluate((s, aId) => {
      const feed = (m) => s.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(m) }));
      feed({ type: "chat", from: "system", name: "📢 管理者", text: "まもなく閉館します" });
      feed({ locked: true, message: "管理者によりマイクがミュートされました", type: "force_mute" });
      feed({ id: aId, muted: true, name: "あおい", type: "move", x: 1000, y: 700, zone: "" });
    }, aId);
    await b.locator(".chat-log .line.announce", { hasText: "まもなく閉館します" }).waitFor();
    await b.locator(".toast", { hasText: "管理者によりマイクがミュートされました" }).waitFor();
    await b.getByRole("button", { name: /参加者/ }).click();
    await b.locator(".people .person", { hasText: "ベン" }).filter({ hasText: "管理者がマイクを制限中" }).waitFor();
    await waitPeople(b, (p) => p["あおい"].x === 1000 && p["あおい"].y === 700);
    // The map as the administrator changed it (here: its name), fetched as the page may fetch it.
    const map = await b.evaluate(async () => (await fetch(`/maps/map.json?map=05-camp`)).json());
    map.name = "夜のキャンプ場";
    await ws.evaluate((s, map) => s.dispatchEvent(new MessageEvent("message", { data: JSON.stringify({ type: "map_updated", map }) })), map);
    await b.locator(".room-title", { hasText: "夜のキャンプ場" }).waitFor();
    await b.locator(".toast", { hasText: "マップが更新されました" }).waitFor();
    assert.equal(Object.keys(await people(b)).length, 3);
    await b.keyboard.press("Escape");
  });

  test("the room screen has no serious accessibility findings", async () => {
    assert.deepEqual(await axe(b), []);
  });

  test("switching maps joins the other map with the grant; the old map sees the leave", async () => {
    await c.getByRole("button", { name: "マップ切替" }).click();
    await c.locator(".maps-overlay .map-card.current").waitFor();
    assert.deepEqual(await axe(c), []);
    await c.locator(".maps-overlay .map-card", { hasText: "丸テーブル" }).click();
    await c.waitForFunction(() => document.querySelector(".room-title")?.textContent === "丸テーブル" && document.querySelector(".conn-ok"));
    await waitPeople(c, (p) => Object.keys(p).length === 1 && p["チカ"]);
    await waitPeople(a, (p) => !p["チカ"] && Object.keys(p).length === 2);
  });
});

test("a server restart makes the grant invalid: back to sign-in with the reason", async () => {
  const first = await startServer();
  const page = await newPage(browser);
  try {
    await enter(page, first, "ひかる", "04-seminar");
    const port = first.port;
    await first.stop();
    await page.locator(".conn-retry").waitFor();
    const second = await startServer({ port });
    try {
      await page.locator("#login-error", { hasText: "認証の有効期限が切れました。再入室してください" }).waitFor({ timeout: 20000 });
      assert.equal(await page.locator("form.login-form").count(), 1);
    } finally {
      await second.stop();
    }
  } finally {
    await page.context().close();
  }
});

test("standing in a guide zone opens its guide page beside the map", async () => {
  const page = await newPage(browser);
  try {
    await enter(page, server, "あんない", "10-city");
    const me = (await people(page))["あんない"];
    assert.ok(me.x > 5700, `starts right of the guide: ${me.x}`);
    // The city's map guide stands at 5480..5700 × 2150..2370, left of the entrance.
    await page.locator(".map-canvas").focus();
    await page.keyboard.down("ArrowLeft");
    await page.waitForFunction(() => window.velmora.people().some((p) => p.name === "あんない" && p.x < 5690), null, { timeout: 8000 });
    await page.keyboard.up("ArrowLeft");
    const frame = page.locator("iframe.guide-frame");
    await frame.waitFor();
    assert.match(await frame.getAttribute("src"), /^\/map-guides\/fieldbook\.html\?map=10-city#city-map$/);
    await page.frameLocator("iframe.guide-frame").locator("section#city-map").waitFor();
    assert.equal(await page.locator(".panel-title").textContent(), "学園都市の案内図");
    // Walking out closes it again.
    await page.keyboard.down("ArrowRight");
    await frame.waitFor({ state: "detached", timeout: 8000 });
    await page.keyboard.up("ArrowRight");
  } finally {
    await page.context().close();
  }
});
