// Voice in the browser against the real server, with the test playing the server's media
// part: the room connection passes through the test, which answers the voice signalling
// itself with an offering peer connection in a second page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { axe, enter, launchBrowser, newPage, people, startServer, until } from "./harness.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser(["--allow-loopback-in-peer-connection"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

/** The offering side, running in its own page: one receive-only microphone slot, plus speakers. */
async function offererPage() {
  const page = await newPage(browser);
  await page.goto(server.url + "/api/config");
  // With the microphone granted, Chromium hands out plain addresses instead of mDNS names.
  await page.evaluate(async () => (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop()));
  await page.evaluate(() => {
    const st = {
      pc: null,
      speaker: null,
      streamId: "",
      reset() {
        st.pc?.close();
        st.speaker = null;
        st.pc = new RTCPeerConnection();
        st.pc.addTransceiver("audio", { direction: "recvonly" });
        st.pc.onicecandidate = (e) => e.candidate && e.candidate.candidate && window.emitCandidate(e.candidate.toJSON());
      },
      /** A new offer; `speaker` names the stream id of a voice we send, `silence` turns it inactive. */
      async offer({ speaker = "", silence = false } = {}) {
        if (speaker && !st.speaker) {
          const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
          st.speaker = st.pc.addTransceiver(stream.getAudioTracks()[0], { direction: "sendonly", streams: [stream] });
          st.streamId = stream.id;
          st.speakerName = speaker;
        }
        if (st.speaker) st.speaker.direction = silence ? "inactive" : "sendonly";
        await st.pc.setLocalDescription(await st.pc.createOffer());
        let sdp = st.pc.localDescription.sdp;
        // As the real server does: silence suppression on, and the speaker's id as the stream id.
        sdp = sdp.replace(/a=fmtp:111 ([^\r\n]*)/g, (m, p) => (p.includes("usedtx") ? m : `a=fmtp:111 ${p};usedtx=1`));
        if (st.streamId) sdp = sdp.split(st.streamId).join(st.speakerName);
        // The server registers no header extensions, so levels must come from elsewhere.
        sdp = sdp.replace(/a=extmap:[^\r\n]*\r\n/g, "");
        return sdp;
      },
      // As the server does: an answer with no offer pending is ignored (an offer the test sent
      // next may already have been answered).
      answer: (sdp) => (st.pc.signalingState === "have-local-offer" ? st.pc.setRemoteDescription({ type: "answer", sdp }) : undefined),
      candidate: (c) => st.pc.addIceCandidate(c).catch(() => undefined),
      async received() {
        let n = 0;
        (await st.pc.getTransceivers()[0].receiver.getStats()).forEach((r) => {
          if (r.type === "inbound-rtp") n += r.packetsReceived;
        });
        return n;
      },
      state: () => st.pc?.connectionState ?? "none",
    };
    window.off = st;
  });
  return page;
}

/**
 * Routes the participant's room connection through the test. Everything but voice signalling
 * goes on to the real server; "sfu" from the page lands in `log` and is answered from `off`.
 */
async function voiceRoute(page, off) {
  const v = {
    log: [],
    statuses: [],
    mutedFlags: [],
    session: "",
    n: 0,
    toPage: null,
    held: null,
    quality: { maxBitrate: 40000, packetMs: 20 },
    speaker: "",
    silence: false,
    chain: Promise.resolve(),
    auto: true,
    starts: () => v.log.filter((m) => m.action === "start").length,
    send(obj) {
      v.toPage(JSON.stringify(obj));
    },
    /** A fresh offer on the current session (or a new one). */
    async offer(fresh = false) {
      if (fresh) {
        v.session = `S${++v.n}AAAAAAAAAAAAAAAAAAAAAAAA`.slice(0, 26);
        await off.evaluate(() => window.off.reset());
      }
      v.held = [];
      const sdp = await off.evaluate((o) => window.off.offer(o), { speaker: v.speaker, silence: v.silence });
      v.send({ type: "sfu", action: "offer", session: v.session, sdp, quality: v.quality });
      const held = v.held;
      v.held = null;
      for (const c of held) v.send({ type: "sfu", action: "candidate", session: v.session, candidate: c });
    },
    errors: [],
    closing: false,
    fromPage(m) {
      v.log.push(m);
      v.chain = v.chain
        .then(async () => {
          if (m.action === "start" && v.auto) await v.offer(true);
          else if (m.action === "answer" && m.session === v.session) await off.evaluate((s) => window.off.answer(s), m.sdp);
          else if (m.action === "candidate" && m.session === v.session) await off.evaluate((c) => window.off.candidate(c), m.candidate);
        })
        // Failures show up as the conditions the tests wait for; pages closing at the end are no failure.
        .catch((e) => v.closing || v.errors.push(String(e)));
    },
  };
  await off.exposeFunction("emitCandidate", (c) => {
    if (v.held) v.held.push(c);
    else if (!v.closing) v.send({ type: "sfu", action: "candidate", session: v.session, candidate: c });
  });
  await page.routeWebSocket(/\/ws\?.*map=/, (ws) => {
    const real = ws.connectToServer();
    v.ws = ws;
    v.toPage = (text) => ws.send(text);
    ws.onMessage((msg) => {
      if (typeof msg === "string") {
        const m = JSON.parse(msg);
        if (m.type === "sfu") return v.fromPage(m);
        if (m.type === "voice_status") v.statuses.push(m.issue);
      } else if (msg[0] === 0xd2 || msg[0] === 0xd3) v.mutedFlags.push(msg[1] === 1);
      real.send(msg);
    });
    real.onMessage((msg) => ws.send(msg));
  });
  return v;
}

const micButton = (page) => page.locator(".mic-btn");
const voiceInfo = (page) => page.evaluate(() => window.velmora.voice());

/** Packets the offerer received, sampled until two readings `gap` ms apart satisfy `ok(before, after)`. */
async function untilRate(off, ok, what, gap = 1000, timeout = 15000) {
  return until(async () => {
    const a = await off.evaluate(() => window.off.received());
    await new Promise((r) => setTimeout(r, gap));
    const b = await off.evaluate(() => window.off.received());
    return ok(a, b) ? [a, b] : null;
  }, what, timeout);
}

describe("voice through the room connection", () => {
  let page, off, v;
  before(async () => {
    off = await offererPage();
    page = await newPage(browser);
    v = await voiceRoute(page, off);
    await enter(page, server, "こえ", "04-seminar");
  });

  test("voice starts only with the first unmute, and the microphone reaches the server side", async () => {
    assert.equal(await page.getByRole("button", { name: "マイク ミュート中" }).getAttribute("aria-pressed"), "false");
    assert.equal(v.log.length, 0, "nothing about voice is sent while muted at join");
    assert.equal((await voiceInfo(page)).state, "off");
    await micButton(page).click();
    await until(() => v.starts() === 1, "a start");
    await until(() => v.log.some((m) => m.action === "answer" && m.session === v.session), "an answer");
    const answer = v.log.find((m) => m.action === "answer");
    assert.match(answer.sdp, /a=(sendonly|sendrecv)/, "the microphone slot is answered as sending");
    await until(async () => (await off.evaluate(() => window.off.state())) === "connected", "the media connection");
    await untilRate(off, (a, b) => b - a > 20, "microphone packets at the offerer");
    assert.equal(await micButton(page).getAttribute("aria-pressed"), "true");
    await until(() => v.mutedFlags.at(-1) === false, "a move that carries the unmuted flag");
    assert.ok(v.log.some((m) => m.action === "candidate" && m.session === v.session && typeof m.candidate.candidate === "string"), "candidates trickle to the server");
    assert.equal(v.statuses.filter((s) => s !== "").length, 0, `no problem reported: ${v.statuses}`);
  });

  test("muting stops the packets at once without renegotiating; unmuting brings them back", async () => {
    const offers = v.n;
    const answersBefore = v.log.filter((m) => m.action === "answer").length;
    await micButton(page).click();
    assert.equal(await micButton(page).getAttribute("aria-pressed"), "false");
    await until(() => v.mutedFlags.at(-1) === true, "a move that carries the muted flag");
    await untilRate(off, (a, b) => b === a, "packets to stop while muted");
    await micButton(page).click();
    await untilRate(off, (a, b) => b - a > 20, "packets again after unmuting");
    assert.equal(v.n, offers, "no new session");
    assert.equal(v.log.filter((m) => m.action === "answer").length, answersBefore, "no renegotiation");
  });

  test("a voice the server sends plays in an audio element keyed by the speaker, and goes with its track", async () => {
    v.speaker = "u-speaker-1";
    await v.offer();
    const audio = page.locator('audio[data-speaker="u-speaker-1"]');
    await until(async () => (await audio.count()) === 1, "the speaker's audio element");
    await until(() => page.evaluate(() => { const a = document.querySelector('audio[data-speaker="u-speaker-1"]'); return a && !a.paused && a.srcObject?.id === "u-speaker-1"; }), "the audio to play");
    v.silence = true;
    await v.offer();
    await until(async () => (await audio.count()) === 0, "the audio element to go");
    v.silence = false;
    v.speaker = "";
  });

  test("the offer's quality sets the bitrate and the packet length", async () => {
    // Packets per second by the statistics' own clock, over at least two seconds.
    const rate = async () => {
      const a = await page.evaluate(() => window.velmora.packetsSent());
      const b = await until(async () => {
        const s = await page.evaluate(() => window.velmora.packetsSent());
        return s.at - a.at >= 2000 ? s : null;
      }, "two seconds of statistics");
      return ((b.packets - a.packets) * 1000) / (b.at - a.at);
    };
    v.quality = { maxBitrate: 40000, packetMs: 20 };
    await v.offer();
    await until(async () => (await voiceInfo(page)).maxBitrate === 40000, "maxBitrate 40000 on the sender");
    const at20 = await rate();
    v.quality = { maxBitrate: 20000, packetMs: 40 };
    await v.offer();
    await until(async () => (await voiceInfo(page)).maxBitrate === 20000, "maxBitrate 20000 on the sender");
    const answer = v.log.filter((m) => m.action === "answer").at(-1);
    assert.match(answer.sdp, /a=ptime:40/);
    const at40 = await rate();
    console.log(`packets per second: ${at20.toFixed(1)} asked for 20 ms, ${at40.toFixed(1)} asked for 40 ms`);
    assert.ok(at20 > 35, `about 50 packets per second at 20 ms (${at20})`);
    assert.ok(at40 < at20 * 0.7, `longer packets after asking for 40 ms (${at40} vs ${at20})`);
    v.quality = { maxBitrate: 40000, packetMs: 20 };
  });

  test("fresh ICE servers reach the running connection", async () => {
    v.send({ type: "ice_servers", iceServers: [{ urls: "stun:127.0.0.1:3478" }, { urls: ["turn:127.0.0.1:3478?transport=udp"], username: "1700000000:u", credential: "c" }] });
    await until(async () => (await voiceInfo(page)).iceUrls.join(" ") === "stun:127.0.0.1:3478 turn:127.0.0.1:3478?transport=udp", "the new ICE servers on the connection");
  });

  test('"closed" leads to a new start after a short wait, reporting the connection meanwhile', async () => {
    const starts = v.starts();
    const old = v.session;
    // A notice of another session is ignored: the ICE update sent after it shows it was read.
    v.send({ type: "sfu", action: "closed", session: "SOMEBODYELSE2222222222222" });
    v.send({ type: "ice_servers", iceServers: [{ urls: "stun:127.0.0.1:3479" }] });
    await until(async () => (await voiceInfo(page)).iceUrls.join() === "stun:127.0.0.1:3479", "the marker update");
    assert.equal((await voiceInfo(page)).session, old);
    v.send({ type: "sfu", action: "closed", session: old });
    await until(() => v.statuses.at(-1) === "connection", 'a "connection" report');
    await until(() => page.locator(".voice-status").isVisible(), "the status next to the button");
    await until(() => v.starts() === starts + 1, "a new start", 10000);
    assert.notEqual(v.session, old);
    await until(() => v.statuses.at(-1) === "", "the report cleared once voice works again");
    await untilRate(off, (a, b) => b - a > 20, "packets on the new connection");
  });

  test("force_mute locks the button with the server's message, and its release leaves you muted", async () => {
    const msg = "管理者によりマイクがミュートされました";
    v.send({ type: "force_mute", locked: true, message: msg });
    await until(async () => (await micButton(page).getAttribute("aria-disabled")) === "true", "a locked button");
    assert.equal(await micButton(page).getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator(".voice-status").textContent(), msg);
    await untilRate(off, (a, b) => b === a, "no packets while locked");
    // A locked button still takes the click (it repeats the message) but does not unmute.
    await micButton(page).click({ force: true });
    assert.equal((await voiceInfo(page)).muted, true, "a click does not unmute while locked");
    v.send({ type: "force_mute", locked: false, message: "管理者が発言制限を解除しました" });
    await until(async () => (await micButton(page).getAttribute("aria-disabled")) === null, "the lock released");
    assert.equal((await voiceInfo(page)).muted, true);
    await micButton(page).click();
    await until(async () => (await voiceInfo(page)).muted === false, "unmuted by hand");
  });

  test("the device menu lists microphones, and voice off stops the connection and releases the microphone", async () => {
    await page.locator(".mic-more").click();
    const radios = page.locator(".voice-menu input[type=radio]");
    await until(async () => (await radios.count()) > 0, "microphones in the menu");
    await page.locator(".voice-off").click();
    await until(() => v.log.some((m) => m.action === "stop" && m.session === v.session), "a stop with the session");
    const info = await voiceInfo(page);
    assert.equal(info.state, "off");
    assert.equal(info.muted, true);
    assert.deepEqual(page.warnings.filter((w) => !/\[bad input\]|favicon/.test(w)), []);
    assert.deepEqual(v.errors, []);
  });
});

describe("voices of real participants", () => {
  test("a speaker's voice marks the avatar, asks for a click when playback is refused, and survives a dropped room connection", async () => {
    const off = await offererPage();
    const page = await newPage(browser);
    // The browser's autoplay policy, played by the test: voices may play only after the prompt.
    await page.addInitScript(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        if (this.dataset.speaker && !window.__gesture) return Promise.reject(new DOMException("needs a gesture", "NotAllowedError"));
        return play.call(this);
      };
    });
    const v = await voiceRoute(page, off);
    const other = await newPage(browser);
    await enter(page, server, "きくひと", "05-camp");
    await enter(other, server, "はなすひと", "05-camp");
    const { id: otherId } = (await until(async () => (await people(page))["はなすひと"], "the other participant")) ;
    v.speaker = otherId;
    await micButton(page).click();
    await until(async () => (await page.locator(`audio[data-speaker="${otherId}"]`).count()) === 1, "the speaker's audio element");
    const unlock = page.locator(".voice-unlock");
    await until(() => unlock.isVisible(), "the prompt to enable sound");
    assert.equal(await unlock.textContent(), "音声を有効にする");
    await page.evaluate(() => (window.__gesture = true));
    await unlock.click();
    await until(async () => !(await unlock.isVisible()), "the prompt to go");
    assert.equal(await page.evaluate((id) => document.querySelector(`audio[data-speaker="${id}"]`).paused, otherId), false);
    await until(async () => (await people(page))["はなすひと"].speaking, "the speaking mark on the speaker");
    // The people list offers a volume for the speaker, and the element follows it.
    await page.getByRole("button", { name: /参加者/ }).click();
    const slider = page.getByRole("slider", { name: "はなすひと さんの音量" });
    await slider.fill("40");
    await until(() => page.evaluate((id) => Math.abs(document.querySelector(`audio[data-speaker="${id}"]`).volume - 0.4) < 0.02, otherId), "the volume of the speaker to follow the slider");

    const starts = v.starts();
    await v.ws.close();
    await until(() => v.starts() === starts + 1, "a new start once the room connection is back", 20000);
    await until(async () => (await off.evaluate(() => window.off.state())) === "connected", "the media connection again");
    assert.ok(v.statuses.includes("connection"), `"connection" reported meanwhile: ${v.statuses}`);
    await until(() => v.statuses.at(-1) === "", "the report cleared");
    assert.deepEqual(v.errors, []);
    v.closing = true;
    for (const c of [page, other, off]) await c.context().close();
  });
});

describe("voice where it cannot work", () => {
  test('a server that never offers is reported as "connection" and asked again', async () => {
    const off = await offererPage();
    const page = await newPage(browser);
    const v = await voiceRoute(page, off);
    v.auto = false;
    await enter(page, server, "まつひと", "04-seminar");
    await micButton(page).click();
    await until(() => v.starts() === 1, "a start");
    await until(() => v.statuses.at(-1) === "connection", 'a "connection" report', 20000);
    assert.match(await page.locator(".voice-status").textContent(), /つなぎ直しています/);
    await until(() => v.starts() === 2, "a second start", 20000);
    v.closing = true;
    await page.context().close();
    await off.context().close();
  });

  const cases = [
    {
      what: "a microphone that is refused",
      issue: "microphone",
      text: /マイクを使えません/,
      init: () => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
      },
    },
    {
      what: "a browser without WebRTC",
      issue: "webrtc",
      text: /音声通話に対応していません/,
      init: () => {
        delete window.RTCPeerConnection;
      },
    },
  ];
  for (const c of cases) {
    test(`${c.what} is reported as "${c.issue}" and explained next to the button`, async () => {
      const off = await offererPage();
      const page = await newPage(browser);
      const v = await voiceRoute(page, off);
      await page.addInitScript(c.init);
      await enter(page, server, "だめ", "04-seminar");
      await micButton(page).click();
      await until(() => v.statuses.at(-1) === c.issue, `a "${c.issue}" report`);
      assert.match(await page.locator(".voice-status").textContent(), c.text);
      assert.equal(v.starts(), 0, "no media connection");
      assert.equal(await micButton(page).getAttribute("aria-pressed"), "false");
      v.closing = true;
      await page.context().close();
      await off.context().close();
    });
  }
});

describe("the voice controls look right and are accessible", () => {
  for (const colorScheme of ["light", "dark"]) {
    for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }]) {
      test(`${colorScheme} ${viewport.width}x${viewport.height}`, async () => {
        const off = await offererPage();
        const page = await newPage(browser, { viewport, colorScheme });
        const v = await voiceRoute(page, off);
        await enter(page, server, `見た目${viewport.width}${colorScheme}`, "04-seminar");
        await micButton(page).click();
        await until(async () => (await voiceInfo(page)).state === "on", "voice on");
        const shots = process.env.VELMORA_SHOTS;
        const shot = async (name) => {
          if (!shots) return;
          mkdirSync(shots, { recursive: true });
          await page.screenshot({ path: join(shots, `voice-${name}-${colorScheme}-${viewport.width}.png`) });
        };
        await shot("on");
        await page.locator(".mic-more").click();
        await until(async () => (await page.locator(".voice-menu input").count()) > 0, "the menu");
        assert.deepEqual(await axe(page), []);
        await shot("menu");
        await page.keyboard.press("Escape");
        v.send({ type: "force_mute", locked: true, message: "管理者によりマイクがミュートされました" });
        await until(() => page.locator(".voice-status.is-locked").isVisible(), "the lock notice");
        await page.locator(".mic-more").click();
        await page.locator(".mic-more").click();
        assert.deepEqual(await axe(page), []);
        await shot("locked");
        assert.deepEqual(v.errors, []);
        v.closing = true;
        await page.context().close();
        await off.context().close();
      });
    }
  }
});
