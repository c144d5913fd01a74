// 200 avatars walking on 10-city, drawn by headless Chromium: frame times measured inside
// the page while 199 load-generator clients walk around you, then the idle check (frames
// and main-thread time while nothing moves).
//
//   node web/bench/walk200.mjs            (from the repository root, after `make build`)
//   VELMORA_BINARY=... LOADGEN=... CLIENTS=199 SECONDS=10 SHOT=/tmp/walk.png node web/bench/walk200.mjs
import { spawn } from "node:child_process";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { enter, launchBrowser, newPage, PASSWORD, startServer } from "../../tests/e2e/harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const LOADGEN = process.env.LOADGEN || join(repo, "build/tools/loadgen");
const CLIENTS = Number(process.env.CLIENTS || 199);
const SECONDS = Number(process.env.SECONDS || 10);

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const f1 = (v) => v.toFixed(1);

const server = await startServer();
const browser = await launchBrowser();
let gen;
try {
  const page = await newPage(browser, { viewport: { width: 1366, height: 768 } });
  await enter(page, server, "計測", "10-city");
  const me = await page.evaluate(() => window.velmora.people().find((p) => p.id === window.velmora.me()));
  // Everyone walks inside the part of the map that is on screen around you.
  const area = [Math.round(me.x - 650), Math.round(me.y - 330), 1300, 660].join(",");
  const duration = SECONDS + 25;
  gen = spawn(LOADGEN, ["--password", PASSWORD, "--port", String(server.port), "--map", "10-city", "--clients", String(CLIENTS), "--duration", String(duration), "--warmup", "2", "--settle", "1", "--speed", "80", "--area", area], { stdio: ["ignore", "pipe", "pipe"] });
  let genOut = "";
  gen.stdout.on("data", (d) => (genOut += d));
  gen.stderr.on("data", (d) => (genOut += d));
  const genDone = new Promise((r) => gen.once("exit", r));

  const want = CLIENTS + 1;
  await page.waitForFunction((n) => window.velmora.people().length >= n, want, { timeout: 60000, polling: 500 });
  await page.waitForTimeout(4000); // all walking
  const run = await page.evaluate(async (seconds) => {
    const s = window.velmora.stats;
    s.work.length = 0;
    s.gaps.length = 0;
    const f0 = s.frames;
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const elapsed = (performance.now() - t0) / 1000;
    const visible = window.velmora.people().length;
    return { frames: s.frames - f0, elapsed, work: [...s.work], gaps: [...s.gaps], visible };
  }, SECONDS);
  if (process.env.SHOT) await page.screenshot({ path: process.env.SHOT });
  const fps = run.frames / run.elapsed;
  console.log(`walking: ${run.visible} avatars on 10-city, ${CLIENTS} of them walking at 10 Hz, ${SECONDS} s in headless Chromium (1366x768, software canvas)`);
  console.log(`  ${f1(fps)} frames/s; gap between frames p50 ${f1(pct(run.gaps, 50))} ms, p95 ${f1(pct(run.gaps, 95))} ms, p99 ${f1(pct(run.gaps, 99))} ms, max ${f1(Math.max(...run.gaps))} ms`);
  console.log(`  our work per frame (motion, camera, drawing): p50 ${f1(pct(run.work, 50))} ms, p95 ${f1(pct(run.work, 95))} ms, max ${f1(Math.max(...run.work))} ms`);

  await genDone;
  // Idle: the others have stopped; give the last glides a moment, then count.
  await page.waitForTimeout(2000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const m0 = await metric();
  const idle = await page.evaluate(async () => {
    const f0 = window.velmora.stats.frames;
    await new Promise((r) => setTimeout(r, 5000));
    return { frames: window.velmora.stats.frames - f0, animating: window.velmora.animating() };
  });
  const m1 = await metric();
  const busy = (m1.TaskDuration - m0.TaskDuration) / (m1.Timestamp - m0.Timestamp);
  console.log(`idle (nobody moves, 5 s): ${idle.frames} frames, still asking for frames: ${idle.animating}, main thread busy ${(busy * 100).toFixed(2)}% of the time`);
  const last = genOut.trim().split("\n").filter((l) => /latency|delivered|joined/i.test(l)).slice(0, 4);
  if (last.length) console.log(`load generator: ${last.join(" | ")}`);
} finally {
  if (gen && gen.exitCode === null) gen.kill("SIGTERM");
  await browser.close();
  await server.stop();
}
