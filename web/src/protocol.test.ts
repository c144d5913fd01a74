import { describe, expect, it } from "vitest";
import {
  MotionBases,
  MoveEncoder,
  decodeMotionFrame,
  encodeAbsolute,
  encodeRelative,
  parseServerMessage,
  sfuAnswer,
  sfuCandidate,
  sfuStart,
  sfuStop,
  voiceStatusMessage,
  toSixteenths,
} from "./protocol";

function frame(...entries: Array<[number, boolean, number, number]>): ArrayBuffer {
  const size = 1 + entries.reduce((n, [, abs]) => n + (abs ? 10 : 6), 0);
  const dv = new DataView(new ArrayBuffer(size));
  dv.setUint8(0, 0xd1);
  let off = 1;
  for (const [slot, abs, x, y] of entries) {
    if (abs) {
      dv.setUint16(off, slot | 0x8000);
      dv.setInt32(off + 2, x);
      dv.setInt32(off + 6, y);
      off += 10;
    } else {
      dv.setUint16(off, slot);
      dv.setInt16(off + 2, x);
      dv.setInt16(off + 4, y);
      off += 6;
    }
  }
  return dv.buffer;
}

describe("fixed point", () => {
  it.each([
    [1.03125, 17], // 16.5 rounds away from zero
    [-1.03125, -17],
    [0.03, 0],
    [100, 1600],
    [-0.01, 0],
  ])("%d -> %d sixteenths", (v, want) => {
    expect(toSixteenths(v)).toBe(want);
  });
});

describe("client move frames", () => {
  it("encodes absolute and relative frames big-endian", () => {
    expect([...encodeAbsolute(true, 1600, -16)]).toEqual([0xd3, 1, 0, 0, 0x06, 0x40, 0xff, 0xff, 0xff, 0xf0]);
    expect([...encodeRelative(false, 16, -16)]).toEqual([0xd2, 0, 0, 16, 0xff, 0xf0]);
  });

  it("starts absolute, then goes relative to the last absolute frame, and re-bases on a far move", () => {
    const enc = new MoveEncoder();
    const first = enc.encode(true, 100, 100);
    expect(first[0]).toBe(0xd3);
    const second = enc.encode(true, 101, 99);
    expect([...second]).toEqual([0xd2, 1, 0, 16, 0xff, 0xf0]);
    // Still relative to (100, 100), not to the previous frame.
    const third = enc.encode(false, 102, 100);
    expect([...third]).toEqual([0xd2, 0, 0, 32, 0, 0]);
    // 2048 units away no longer fits into 16 bits of sixteenths.
    const far = enc.encode(true, 2148, 100);
    expect(far[0]).toBe(0xd3);
    expect(new DataView(far.buffer).getInt32(2)).toBe(2148 * 16);
    enc.reset();
    expect(enc.encode(true, 2149, 100)[0]).toBe(0xd3);
  });
});

describe("decodeMotionFrame", () => {
  it("reads relative and absolute entries back to back", () => {
    const f = decodeMotionFrame(frame([3, false, 16, -32], [7, true, 48000, 1600], [32767, false, -32768, 32767]));
    expect(f).toEqual({
      trailing: 0,
      entries: [
        { slot: 3, absolute: false, x: 16, y: -32 },
        { slot: 7, absolute: true, x: 48000, y: 1600 },
        { slot: 32767, absolute: false, x: -32768, y: 32767 },
      ],
    });
  });

  it.each([
    ["cut inside an absolute entry", 1 + 6 + 7, 1, 7],
    ["cut inside the slot", 1 + 6 + 1, 1, 1],
    ["only the tag", 1, 0, 0],
  ])("keeps whole entries of a truncated frame (%s)", (_name, length, entries, trailing) => {
    const full = frame([1, false, 1, 1], [2, true, 5, 5]);
    const f = decodeMotionFrame(full.slice(0, length));
    expect(f?.entries.length).toBe(entries);
    expect(f?.trailing).toBe(trailing);
  });

  it("refuses frames that are not position frames", () => {
    expect(decodeMotionFrame(new Uint8Array([0xd2, 0, 0, 0, 0, 0]).buffer)).toBeNull();
    expect(decodeMotionFrame(new ArrayBuffer(0))).toBeNull();
  });
});

describe("MotionBases", () => {
  it("applies relative entries to the base from the join or the last absolute entry", () => {
    const b = new MotionBases();
    b.setFromPosition(4, 100.03, 50);
    expect(b.apply({ slot: 4, absolute: false, x: 16, y: -16 })).toEqual({ x: 101, y: 49 });
    // A second relative entry is against the same base, not the previous result.
    expect(b.apply({ slot: 4, absolute: false, x: 32, y: 0 })).toEqual({ x: 102, y: 50 });
    expect(b.apply({ slot: 4, absolute: true, x: 3200, y: 3200 })).toEqual({ x: 200, y: 200 });
    expect(b.apply({ slot: 4, absolute: false, x: -16, y: 0 })).toEqual({ x: 199, y: 200 });
  });

  it("has no answer for a relative entry of an unknown slot", () => {
    const b = new MotionBases();
    expect(b.apply({ slot: 9, absolute: false, x: 1, y: 1 })).toBeNull();
    b.setFromPosition(9, 0, 0);
    b.forget(9);
    expect(b.apply({ slot: 9, absolute: false, x: 1, y: 1 })).toBeNull();
  });
});

describe("parseServerMessage", () => {
  const map = {
    background: "stock-04-seminar.svg",
    width: 1200,
    height: 800,
    spawn: { x: 600, y: 685 },
    voice_radius: 190,
    tile_width: 4000,
    tile_height: 2800,
    zones: [
      { id: "w", type: "wall", x: 0, y: 0, w: 10, h: 10, label: "", hide_overlay: true },
      { id: "bad", type: "lava", x: 0, y: 0, w: 10, h: 10, label: "" },
      { id: "p", type: "discussion", x: 0, y: 0, w: 10, h: 10, label: "<b>机</b>", points: [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 0, y: 10 }] },
    ],
  };

  it("reads a welcome, leaving out zones it does not understand", () => {
    const r = parseServerMessage(
      JSON.stringify({ type: "welcome", id: "u-1", large: true, image_token: "T", map, users: [{ slot: 1, id: "u-1", name: "a", x: 1, y: 2, zone: "", muted: true }], iceServers: [] }),
    );
    expect(r.ok).toBe(true);
    if (!r.ok || r.msg.type !== "welcome") throw new Error("not a welcome");
    expect(r.msg.map.zones.map((z) => z.id)).toEqual(["w", "p"]);
    expect(r.msg.map.zones[1].label).toBe("<b>机</b>");
    expect(r.msg.map.tile_width).toBe(4000);
    expect(r.msg.users[0]).toEqual({ slot: 1, id: "u-1", name: "a", x: 1, y: 2, zone: "", muted: true });
    expect(r.msg.imageToken).toBe("T");
  });

  it.each([
    ["not JSON", "{", "not JSON"],
    ["no type", JSON.stringify({ id: 1 }), "no type"],
    ["join without a position", JSON.stringify({ type: "join", id: "u-1", name: "a", slot: 2 }), "join: x is not a number"],
    ["leave with a number id", JSON.stringify({ type: "leave", id: 5 }), "leave: id is not text"],
    ["unknown reaction", JSON.stringify({ type: "reaction", id: "u", reaction: "boo" }), 'reaction: reaction "boo"'],
    ["map with no size", JSON.stringify({ type: "map_updated", map: { background: "x", zones: [] } }), "map_updated: width is not a number"],
    ["maps that are not a list", JSON.stringify({ type: "maps", grant: "g", maps: {} }), "maps: maps is not a list"],
  ])("refuses %s", (_n, text, reason) => {
    expect(parseServerMessage(text)).toEqual({ ok: false, reason });
  });

  it("passes unknown types through as 'other' so the caller can log them", () => {
    expect(parseServerMessage(JSON.stringify({ type: "shared_picture", action: "offer" }))).toEqual({ ok: true, msg: { type: "other", name: "shared_picture" } });
  });

  it("reads queue, maps, move and error messages", () => {
    expect(parseServerMessage('{"type":"waiting","position":3,"full":true}')).toEqual({ ok: true, msg: { type: "waiting", position: 3, full: true } });
    const maps = parseServerMessage('{"grant":"G","maps":[{"id":"01-round","name":"丸テーブル","width":800,"height":600,"preview":"stock-01-round-trio.webp"},{"id":"x","name":""}],"type":"maps"}');
    expect(maps.ok && maps.msg.type === "maps" && maps.msg.maps.map((m) => m.name)).toEqual(["丸テーブル", "x"]);
    expect(parseServerMessage('{"id":"u-2","muted":true,"type":"move","x":5,"y":6,"zone":"z"}')).toEqual({
      ok: true,
      msg: { type: "move", user: { id: "u-2", x: 5, y: 6, zone: "z", muted: true } },
    });
    expect(parseServerMessage('{"type":"error","code":"expired","message":"m"}')).toEqual({ ok: true, msg: { type: "error", code: "expired", message: "m" } });
  });
});

describe("voice signalling", () => {
  const cand = { candidate: "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "abcd" };

  it("reads an offer with its quality, a candidate and a closed notice", () => {
    const offer = parseServerMessage(JSON.stringify({ type: "sfu", action: "offer", session: "S1", sdp: "v=0\r\n", quality: { maxBitrate: 20000, packetMs: 40 } }));
    expect(offer).toEqual({ ok: true, msg: { type: "sfu", action: "offer", session: "S1", sdp: "v=0\r\n", quality: { maxBitrate: 20000, packetMs: 40 } } });
    const c = parseServerMessage(JSON.stringify({ type: "sfu", action: "candidate", session: "S1", candidate: { ...cand, sdpMid: null, sdpMLineIndex: null } }));
    expect(c).toEqual({ ok: true, msg: { type: "sfu", action: "candidate", session: "S1", candidate: { ...cand, sdpMid: null, sdpMLineIndex: null } } });
    expect(parseServerMessage('{"type":"sfu","action":"closed","session":"S1"}')).toEqual({ ok: true, msg: { type: "sfu", action: "closed", session: "S1" } });
  });

  it("treats a missing or malformed quality as none", () => {
    for (const quality of [undefined, { maxBitrate: "x", packetMs: 20 }, { maxBitrate: 1000, packetMs: 0 }, { maxBitrate: 1000, packetMs: 2.5 }]) {
      const r = parseServerMessage(JSON.stringify({ type: "sfu", action: "offer", session: "S", sdp: "v=0", quality }));
      expect(r.ok && r.msg.type === "sfu" && r.msg.action === "offer" && r.msg.quality).toBe(null);
    }
  });

  it.each([
    ['{"type":"sfu","action":"offer","session":"S"}', "sdp"],
    ['{"type":"sfu","action":"offer","sdp":"v=0"}', "session"],
    ['{"type":"sfu","action":"offer","session":"","sdp":"v=0"}', "session"],
    ['{"type":"sfu","action":"dance","session":"S"}', "action"],
    ['{"type":"sfu","session":"S"}', "action"],
    ['{"type":"sfu","action":"candidate","session":"S"}', "candidate"],
    ['{"type":"sfu","action":"candidate","session":"S","candidate":{"sdpMid":"0"}}', "candidate"],
    ['{"type":"sfu","action":"candidate","session":"S","candidate":{"candidate":"c","sdpMLineIndex":70000}}', "sdpMLineIndex"],
    ['{"type":"ice_servers","iceServers":"stun:x"}', "iceServers"],
  ])("refuses %s", (text, why) => {
    const r = parseServerMessage(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.reason).toContain(why);
  });

  it("writes the browser's messages with only the fields each action uses", () => {
    expect(JSON.parse(sfuStart())).toEqual({ type: "sfu", action: "start" });
    expect(JSON.parse(sfuStop("S"))).toEqual({ type: "sfu", action: "stop", session: "S" });
    expect(JSON.parse(sfuStop(""))).toEqual({ type: "sfu", action: "stop" });
    expect(sfuAnswer("S", "v=0\r\n")).toBe('{"type":"sfu","action":"answer","session":"S","sdp":"v=0\\r\\n"}');
    expect(JSON.parse(sfuCandidate("S", { candidate: "c", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: null }))).toEqual({
      type: "sfu",
      action: "candidate",
      session: "S",
      candidate: { candidate: "c", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: null },
    });
    expect(JSON.parse(voiceStatusMessage("microphone"))).toEqual({ type: "voice_status", issue: "microphone" });
    expect(JSON.parse(voiceStatusMessage(""))).toEqual({ type: "voice_status", issue: "" });
  });

  it("round-trips a candidate through both directions", () => {
    const back = parseServerMessage(sfuCandidate("S9", cand));
    expect(back).toEqual({ ok: true, msg: { type: "sfu", action: "candidate", session: "S9", candidate: cand } });
  });

  it("reads ICE servers from the welcome and from updates, leaving out entries without a URL", () => {
    const list = [{ urls: "stun:stun.example:3478" }, { urls: ["turn:t.example?transport=udp", 7], username: "u", credential: "p" }, { urls: [] }, { username: "x" }, "junk"];
    const r = parseServerMessage(JSON.stringify({ type: "ice_servers", iceServers: list }));
    const want = [{ urls: ["stun:stun.example:3478"] }, { urls: ["turn:t.example?transport=udp"], username: "u", credential: "p" }];
    expect(r).toEqual({ ok: true, msg: { type: "ice_servers", iceServers: want } });
    const w = parseServerMessage(JSON.stringify({ type: "welcome", id: "u-1", map: { width: 10, height: 10 }, users: [], iceServers: list }));
    expect(w.ok && w.msg.type === "welcome" && w.msg.iceServers).toEqual(want);
  });
});
