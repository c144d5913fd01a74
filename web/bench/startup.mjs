// How much the first visit loads and how soon the sign-in screen shows:
// the gzipped size of the JavaScript and CSS that index.html pulls in, and the time from
// navigation to the first frame that shows the sign-in form, over fresh browser profiles
// (new contexts: no cookie, no cache).
//
//   node web/bench/startup.mjs   (from the repository root, after `make build`)
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { launchBrowser, newPage, startServer } from "../../tests/e2e/harness.mjs";

const dist = resolve(dirname(fileURLToPath(import.meta.url)), "../dist");
const html = readFileSync(join(dist, "index.html"), "utf8");
const initial = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
let total = 0;
for (const f of initial) {
  const gz = gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
  total += gz;
  console.log(`  ${f}: ${(gz / 1024).toFixed(1)} KiB gzipped`);
}
console.log(`initial JavaScript + CSS: ${(total / 1024).toFixed(1)} KiB gzipped (${initial.length} files)`);

const server = await startServer();
const browser = await launchBrowser();
try {
  const runs = [];
  for (let i = 0; i < 7; i++) {
    const page = await newPage(browser);
    // A new headless window loads the browser's own pages (omnibox and so on) for a while;
    // let that settle first, as in a browser that is already open.
    await page.goto("about:blank");
    await page.waitForTimeout(1500);
    await page.goto(server.url + "/");
    const t = await page.evaluate(
      () =>
        new Promise((done) => {
          const wait = () => {
            const m = performance.getEntriesByName("velmora:login")[0];
            if (!m) return setTimeout(wait, 5);
            // The frame after the form went in is the one that shows it.
            requestAnimationFrame(() => requestAnimationFrame((ts) => setTimeout(() => done({ shown: ts, mark: m.startTime, fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1 }), 300)));
          };
          wait();
        }),
    );
    runs.push(t);
    await page.context().close();
  }
  const med = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  const max = (k) => Math.max(...runs.map((r) => r[k]));
  const { loadavg } = await import("node:os");
  console.log(`sign-in screen, ${runs.length} fresh visits on localhost: form in the page at ${med("mark").toFixed(0)} ms (median), painted by ${med("shown").toFixed(0)} ms (median, worst ${max("shown").toFixed(0)} ms); first contentful paint ${med("fcp").toFixed(0)} ms (median); load average ${loadavg()[0].toFixed(1)} on ${(await import("node:os")).cpus().length} cores`);
} catch (e) {
  console.error(`${e.message}\nserver log:\n${server.log()}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  await server.stop();
}
