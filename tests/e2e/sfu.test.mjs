// Voice end to end: several Chromiums with fake microphones in one room of the real server,
// which relays their audio. Each page keeps its media connection's receivers by the stream
// id (the speaker's user id), so a test can count the packets arriving from each speaker.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { enter, launchBrowser, newPage, people, startServer, until } from "./harness.mjs";

const MAP = "voice-lab";
// Voice radius 150; a table (discussion) top left of the middle, a stage bottom right.
const TABLE = { x: 800, y: 100, w: 300, h: 300 };
const STAGE = { x: 1500, y: 800, w: 400, h: 300 };

let server, browser;
before(async () => {
  server = await startServer({
    extra: ["speaker_limit: 2"],
    mapSetup: (mapDir) => {
      const dir = join(mapDir, "rooms", MAP);
      mkdirSync(dir, { recursive: true });
      const zones = [
        { id: "table", type: "discussion", ...TABLE, label: "テーブル" },
        { id: "stage", type: "announcement", ...STAGE, label: "ステージ" },
      ];
      writeFileSync(join(dir, "map.json"), JSON.stringify({ name: MAP, background: "none.png", width: 2000, height: 1200, spawn: { x: 200, y: 600 }, voice_radius: 150, zones }));
    },
  });
  browser = await launchBrowser(["--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Keeps the page's media connection and its receivers by stream id; counts offers applied. */
function watchVoice() {
  const Native = window.RTCPeerConnection;
  const v = (window.__voice = { receivers: new Map(), streamOf: new Map(), offers: 0, tracks: [] });
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      v.pc = this;
      this.addEventListener("track", (e) => {
        const id = e.streams[0]?.id;
        if (!id) return;
        v.receivers.set(id, e.receiver);
        v.streamOf.set(e.receiver, id);
        v.tracks.push(id);
      });
    }
    setRemoteDescription(d) {
      if (d?.type === "offer") v.offers++;
      return super.setRemoteDescription(d);
    }
  };
  /** Packets received from one speaker, and when the last one came (ms). */
  v.inbound = async (id) => {
    const r = v.receivers.get(id);
    const out = { packets: 0, last: 0 };
    if (!r || v.streamOf.get(r) !== id || v.pc?.connectionState === "closed") return out;
    (await r.getStats()).forEach((s) => {
      if (s.type !== "inbound-rtp") return;
      out.packets += s.packetsReceived ?? 0;
      out.last = Math.max(out.last, s.lastPacketReceivedTimestamp ?? 0);
    });
    return out;
  };
  /**
   * Watches one speaker's stream until stopped: the longest time between two packets seen
   * (sampled every 10 ms, so an upper bound) and the audio the receiver had to conceal.
   */
  v.watchGaps = (id) => {
    const concealed = async () => {
      let ms = 0;
      (await v.receivers.get(id).getStats()).forEach((s) => {
        if (s.type === "inbound-rtp") ms = ((s.concealedSamples ?? 0) - (s.silentConcealedSamples ?? 0)) / 48;
      });
      return ms;
    };
    let previous = 0;
    let longest = 0;
    const timer = setInterval(async () => {
      const { last } = await v.inbound(id);
      if (last && previous && last > previous) longest = Math.max(longest, last - previous);
      if (last) previous = last;
    }, 10);
    const start = concealed();
    return async () => {
      clearInterval(timer);
      return { longest, concealed: (await concealed()) - (await start) };
    };
  };
}

/**
 * A participant page. With `route`, its room connection passes through the test so that the
 * server's offers can be held back: what happens before any renegotiation is then visible.
 */
async function participant(name, { route = false } = {}) {
  const page = await newPage(browser);
  await page.addInitScript(watchVoice);
  const held = { on: false, queue: [], offersSeen: 0 };
  if (route) {
    await page.routeWebSocket(/\/ws\?.*map=/, (ws) => {
      const real = ws.connectToServer();
      ws.onMessage((m) => real.send(m));
      real.onMessage((m) => {
        if (typeof m === "string" && m.includes('"type":"sfu"')) {
          if (m.includes('"action":"offer"')) held.offersSeen++;
          if (held.on) return held.queue.push(m);
        }
        ws.send(m);
      });
      held.release = () => {
        held.on = false;
        for (const m of held.queue.splice(0)) ws.send(m);
      };
    });
  }
  await enter(page, server, name, MAP);
  const id = await page.evaluate(() => window.velmora.me());
  return { page, name, id, held };
}

/**
 * Moves a participant on the server, keeping its microphone state. The page does not learn
 * of it and reports its own position again with its next microphone change: `mic` places it
 * back afterwards.
 */
async function place(p, x, y, others = []) {
  p.at = { x, y };
  await p.page.evaluate(({ x, y }) => {
    const s = [...window.__sockets].reverse().find((s) => s.url.includes("map=") && s.readyState === 1);
    s.send(JSON.stringify({ type: "move", x, y, zone: "", muted: window.velmora.voice().muted }));
  }, { x, y });
  for (const o of others) await until(async () => {
    const q = (await people(o.page))[p.name];
    return q && Math.abs(q.x - x) < 1 && Math.abs(q.y - y) < 1;
  }, `${o.name} to see ${p.name} at ${x},${y}`);
}

const inbound = (listener, speaker) => listener.page.evaluate((id) => window.__voice.inbound(id), speaker.id);
const packetsSent = (p) => p.page.evaluate(() => window.velmora.packetsSent());
const voice = (p) => p.page.evaluate(() => window.velmora.voice());

/** Clicks the microphone button and waits for `ready`; then the page is where the test put it. */
async function mic(p, ready, what, others = []) {
  await p.page.locator(".mic-btn").click();
  await until(async () => ready(await voice(p)), what, 20000);
  await sleep(200);
  if (p.at) await place(p, p.at.x, p.at.y, others);
}
const unmute = (p) => mic(p, (v) => v.state === "on" && !v.muted, `${p.name}'s voice connection`);

/** Packets from `speaker` at `listener` over one second. */
async function rate(listener, speaker, ms = 1000) {
  const a = await inbound(listener, speaker);
  await sleep(ms);
  const b = await inbound(listener, speaker);
  return b.packets - a.packets;
}
const hears = (listener, speaker, what) =>
  until(async () => (await rate(listener, speaker, 500)) > 10, what ?? `${listener.name} to hear ${speaker.name}`);
const silent = (listener, speaker, what) =>
  until(async () => (await rate(listener, speaker, 600)) === 0, what ?? `${listener.name} not to hear ${speaker.name}`);

describe("voice relayed by the server", () => {
  let a, b, c;
  before(async () => {
    a = await participant("あかね", { route: true });
    b = await participant("ぶんた");
    c = await participant("ちはる");
    await place(c, 1800, 150, [a, b]); // far from everyone until needed
  });
  after(async () => {
    for (const p of [a, b, c]) await p?.page.context().close();
  });

  test("two people in range hear each other, each stream keyed by the speaker", async () => {
    await place(a, 300, 300, [b]);
    await place(b, 400, 300, [a]);
    await unmute(a);
    await unmute(b);
    await hears(a, b);
    await hears(b, a);
    assert.equal(await a.page.locator(`audio[data-speaker="${b.id}"]`).count(), 1);
    assert.deepEqual((await voice(b)).speakers, [a.id]);
    assert.equal(await c.page.evaluate(() => window.__voice.pc), undefined, "a muted participant far away has no media connection");
  });

  test("walking out of range stops the packets at once; the track goes with the next offer", async () => {
    const offers = await a.page.evaluate(() => window.__voice.offers);
    a.held.on = true;
    await place(b, 700, 300, [a]); // 400 apart
    await silent(a, b, "the packets to stop before any renegotiation");
    const sent = await packetsSent(b);
    await sleep(500);
    assert.ok((await packetsSent(b)).packets > sent.packets, "the speaker still sends");
    assert.equal(await a.page.evaluate(() => window.__voice.offers), offers, "no offer reached the listener meanwhile");
    assert.ok(a.held.queue.some((m) => m.includes('"action":"offer"')), "the server did renegotiate, held back by the test");
    a.held.release();
    await until(async () => (await voice(a)).speakers.length === 0, "the speaker's stream to go");
    await until(async () => (await a.page.locator(`audio[data-speaker="${b.id}"]`).count()) === 0, "the audio element to go");
    await place(b, 400, 300, [a]);
    await hears(a, b, "the voice to come back in range");
  });

  test("a muted speaker is not forwarded, even while its browser still sends", async () => {
    a.held.on = true;
    // The server learns of the mute; the speaker's page does not, and keeps sending.
    await b.page.evaluate(() => {
      const s = [...window.__sockets].reverse().find((s) => s.url.includes("map=") && s.readyState === 1);
      s.send(JSON.stringify({ type: "move", x: 400, y: 300, zone: "", muted: true }));
    });
    await silent(a, b, "the muted speaker's packets to stop");
    const sent = await packetsSent(b);
    await sleep(400);
    assert.ok((await packetsSent(b)).packets > sent.packets, "the speaker's browser still sends");
    a.held.release();
    await b.page.evaluate(() => {
      const s = [...window.__sockets].reverse().find((s) => s.url.includes("map=") && s.readyState === 1);
      s.send(JSON.stringify({ type: "move", x: 400, y: 300, zone: "", muted: false }));
    });
    await hears(a, b, "the voice back once unmuted");
  });

  test("a discussion table keeps its voices in and lets outside voices in", async () => {
    await place(a, TABLE.x + 20, TABLE.y + 20, [b]);
    await place(b, TABLE.x + TABLE.w - 20, TABLE.y + TABLE.h - 20, [a]); // 367 apart, both inside
    await hears(a, b, "a voice across the table");
    await hears(b, a, "the other voice across the table");
    // With a speaker limit of 2, a already hears two open microphones (its own and b's).
    await mic(b, (v) => v.muted, "b muted");
    // Just outside the table, 10 from its edge and 30 from the speaker inside.
    await place(c, TABLE.x - 10, TABLE.y + 20, [a]);
    await unmute(c);
    await hears(a, c, "an outside voice to reach into the table");
    await silent(c, a, "a voice at the table not to leave it");
    assert.ok(!(await voice(c)).speakers.includes(a.id), "no track for a voice at the table");
  });

  test("a stage reaches the whole map and does not hear the floor", async () => {
    await place(c, 1800, 150, [a]);
    await place(b, STAGE.x + 50, STAGE.y + 50, [a]);
    await place(a, 100, 100, [b]); // the far corner
    await unmute(b);
    await hears(a, b, "the stage across the map");
    await hears(c, b, "the stage at another corner");
    await silent(b, a, "the floor not to reach the stage");
    await silent(b, c, "the floor not to reach the stage");
  });

  test("a third speaker in range of two is muted with the reason", async () => {
    // The limits are checked after every move and microphone change; priority goes to who
    // turned the microphone on first, so c's comes on last, next to a and b.
    // The click reports c's own position, the spawn point (200, 600), so the three meet there.
    await mic(c, (v) => v.muted, "c muted");
    await place(a, 150, 600);
    await place(b, 250, 600);
    await place(c, 200, 600, [a, b]);
    await c.page.locator(".mic-btn").click();
    await c.page.getByText("この範囲の発話枠が満員です。空いてからマイクをオンにしてください").first().waitFor();
    await until(async () => (await voice(c)).muted, "the newest speaker muted by the server");
    await until(async () => (await people(a.page))[c.name]?.muted, "the others to see it muted");
    await silent(a, c, "the refused speaker not to be heard");
    await hears(a, b, "the earlier speakers to keep talking");
  });

  test("voice off and on again flows into the same track at the listener", async () => {
    await place(c, 1800, 150, [a]);
    const before = await a.page.evaluate((id) => window.__voice.tracks.filter((t) => t === id).length, b.id);
    // The server ends b's media peer; its page starts a new one while staying unmuted.
    const session = (await voice(b)).session;
    await b.page.evaluate((session) => {
      const s = [...window.__sockets].reverse().find((s) => s.url.includes("map=") && s.readyState === 1);
      s.send(JSON.stringify({ type: "sfu", action: "stop", session }));
    }, session);
    await until(async () => {
      const v = await voice(b);
      return v.state === "on" && v.session && v.session !== session;
    }, "b's new media connection", 20000);
    await hears(a, b, "the voice again after the restart");
    const afterCount = await a.page.evaluate((id) => window.__voice.tracks.filter((t) => t === id).length, b.id);
    assert.equal(afterCount, before, "no new track at the listener: the old one carries the new connection");
  });

  test("a third person joining and leaving leaves no gap in a voice already flowing", async () => {
    await place(c, 1800, 150);
    await place(a, 300, 300);
    await place(b, 400, 300, [a]);
    await hears(a, b);
    // A listener only: with a speaker limit of 2 the newcomer may then speak here.
    await mic(a, (v) => v.muted, "a muted");
    const offers = await a.page.evaluate(() => window.__voice.offers);
    await a.page.evaluate((id) => (window.__stopGaps = window.__voice.watchGaps(id)), b.id);
    const d = await participant("でんじろう");
    await place(d, 350, 250, [a]);
    await unmute(d);
    await hears(a, d, "the newcomer's voice");
    await d.page.context().close();
    await until(async () => !(await voice(a)).speakers.includes(d.id), "the newcomer's track to go");
    await sleep(500);
    const { longest, concealed } = await a.page.evaluate(() => window.__stopGaps());
    const renegotiations = (await a.page.evaluate(() => window.__voice.offers)) - offers;
    console.log(`# a flowing voice across ${renegotiations} renegotiations: longest gap between packets ${longest.toFixed(1)} ms, audio concealed ${concealed.toFixed(1)} ms`);
    assert.ok(renegotiations >= 2, "the newcomer came and went through offers");
    assert.ok(longest < 1000, `no dropout of the flowing voice (longest gap ${longest} ms)`);
  });
});
