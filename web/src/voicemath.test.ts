import { describe, expect, it } from "vitest";
import type { MapSpec } from "./protocol";
import { distanceGain, packetTimeOf, restartDelay, voiceGain, withPacketTime } from "./voicemath";

const OFFER = [
  "v=0",
  "o=- 1 2 IN IP4 127.0.0.1",
  "s=-",
  "t=0 0",
  "a=group:BUNDLE 0 1 2",
  "m=audio 9 UDP/TLS/RTP/SAVPF 111",
  "a=mid:0",
  "a=rtpmap:111 opus/48000/2",
  "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1",
  "a=recvonly",
  "m=audio 9 UDP/TLS/RTP/SAVPF 111",
  "a=mid:1",
  "a=ptime:20",
  "a=sendonly",
  "m=video 9 UDP/TLS/RTP/SAVPF 96",
  "a=mid:2",
  "",
].join("\r\n");

describe("packet time in SDP", () => {
  it("adds one ptime to each audio section, replaces an old one, leaves video alone", () => {
    const out = withPacketTime(OFFER, 40);
    const sections = out.split("m=").slice(1);
    expect(sections.map((s) => (s.match(/a=ptime:\d+/g) ?? []).join(","))).toEqual(["a=ptime:40", "a=ptime:40", ""]);
    expect(out.endsWith("\r\n")).toBe(true);
    expect(out.split("\r\n").filter((l) => !l.startsWith("a=ptime")).join("\r\n")).toBe(OFFER.split("\r\n").filter((l) => !l.startsWith("a=ptime")).join("\r\n"));
    expect(packetTimeOf(out)).toBe(40);
  });

  it("keeps bare newlines and is idempotent", () => {
    const lf = OFFER.replace(/\r\n/g, "\n");
    const once = withPacketTime(lf, 20);
    expect(once.includes("\r")).toBe(false);
    expect(withPacketTime(once, 20)).toBe(once);
    expect(packetTimeOf(once)).toBe(20);
  });

  it.each([0, -20, 2.5, NaN])("leaves the SDP unchanged for %s", (ms) => {
    expect(withPacketTime(OFFER, ms)).toBe(OFFER);
  });

  it("reads 0 when no audio section names a packet time", () => {
    expect(packetTimeOf("v=0\r\nm=video 9 X 96\r\na=ptime:40\r\n")).toBe(0);
  });
});

describe("fade with distance", () => {
  it("is full nearby, falls steadily, and stays audible at the edge", () => {
    expect(distanceGain(0, 200)).toBe(1);
    expect(distanceGain(80, 200)).toBe(1);
    const mid = distanceGain(140, 200);
    expect(mid).toBeGreaterThan(0.35);
    expect(mid).toBeLessThan(1);
    expect(distanceGain(200, 200)).toBeCloseTo(0.35, 6);
    expect(distanceGain(900, 200)).toBeCloseTo(0.35, 6);
    let last = 1;
    for (let d = 0; d <= 200; d += 5) {
      const g = distanceGain(d, 200);
      expect(g).toBeLessThanOrEqual(last);
      last = g;
    }
  });

  it("does nothing without a radius", () => {
    expect(distanceGain(500, 0)).toBe(1);
  });

  const map: MapSpec = {
    background: "",
    width: 1000,
    height: 1000,
    spawn: { x: 0, y: 0 },
    voice_radius: 200,
    zones: [
      { id: "stage", type: "announcement", x: 0, y: 0, w: 100, h: 100, label: "" },
      { id: "table", type: "discussion", x: 500, y: 500, w: 400, h: 400, label: "" },
    ],
  };
  it.each([
    ["a stage voice far away", { x: 50, y: 50 }, { x: 240, y: 50 }, 1],
    ["a table voice across the table", { x: 510, y: 510 }, { x: 690, y: 510 }, 1],
    ["an open-floor voice at the edge", { x: 300, y: 300 }, { x: 300, y: 500 }, distanceGain(200, 200)],
    ["an open-floor voice close by", { x: 300, y: 300 }, { x: 320, y: 300 }, 1],
  ])("%s", (_name, from, to, want) => {
    expect(voiceGain(map, from, to)).toBeCloseTo(want, 9);
  });
});

describe("restart back-off", () => {
  it("doubles from one second up to the cap", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 50].map((a) => restartDelay(a))).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    expect(restartDelay(3, 5000)).toBe(5000);
  });
});
