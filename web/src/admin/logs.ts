// The activity log: one day at a time with its summary, a chart of the people present
// over the day, the records with filters, downloads, and the two log settings.

import { h } from "../dom";
import type { LogEntry, LogView } from "./api";
import type { Ctx, Screen } from "./context";
import { dayStart, niceMax, presenceOverDay, stepPath, type Presence } from "./presence";
import type { AdminTexts } from "./texts";
import { busy, failText, field, fill, logClock, Message, saveBlob, section, uid } from "./ui";

const DAY_MS = 86_400_000;
const CHART_LIMIT = 5000;
const LIST_LIMIT = 500;
const SVG_NS = "http://www.w3.org/2000/svg";

/** Today's date in the log's time zone (Japan, UTC+9). */
export function jstToday(now = Date.now()): string {
  return new Date(now + 9 * 3_600_000).toISOString().slice(0, 10);
}

/** The kinds offered in the filter: the server's filter, narrowed to one event on our side. */
const KINDS: { key: string; server: string; event?: string }[] = [
  { key: "all", server: "" },
  { key: "presence", server: "presence" },
  { key: "join", server: "presence", event: "join" },
  { key: "leave", server: "presence", event: "leave" },
  { key: "kick", server: "presence", event: "kick" },
  { key: "force_mute", server: "", event: "force_mute" },
  { key: "release_mute", server: "", event: "release_mute" },
  { key: "moderation", server: "moderation" },
];

function kindLabel(t: AdminTexts, key: string): string {
  return key === "all" ? t.typeAll : key === "presence" ? t.typePresence : key === "moderation" ? t.typeModeration : t.events[key] ?? key;
}

function s(tag: string, attrs: Record<string, string | number>, text?: string): SVGElement {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

/**
 * The chart of people present: a step line over the whole day, hours across. Drawn at the
 * width it is shown at, so that its labels keep their size on a phone.
 */
function chart(t: AdminTexts, p: Presence, start: number, lineEnd: number, width: number): SVGSVGElement {
  const W = Math.round(Math.min(Math.max(width, 280), 900));
  const H = W < 500 ? 170 : 200;
  const left = 36;
  const right = 12;
  const top = 12;
  const bottom = 26;
  const w = W - left - right;
  const hgt = H - top - bottom;
  const max = niceMax(p.peak);
  // The log's days are Japan time, and so are the hours of the chart.
  const at = p.peakAt === null ? "" : new Date(p.peakAt + 9 * 3_600_000).toISOString().slice(11, 16);
  const svg = s("svg", { viewBox: `0 0 ${W} ${H}`, class: "presence-chart", role: "img", "aria-label": t.chartLabel(p.peak, at) }) as SVGSVGElement;
  svg.append(s("title", {}, t.chartLabel(p.peak, at)));
  const plot = s("g", { transform: `translate(${left} ${top})` });
  const ticks = [...new Set([0, max / 2, max])].filter((v) => Number.isInteger(v));
  for (const v of ticks) {
    const y = hgt - (v / max) * hgt;
    plot.append(s("line", { x1: 0, x2: w, y1: y, y2: y, class: "grid" }));
    plot.append(s("text", { x: -8, y: y + 4, class: "tick", "text-anchor": "end" }, String(v)));
  }
  for (let hr = 0; hr <= 24; hr += 3) {
    const x = (hr / 24) * w;
    plot.append(s("line", { x1: x, x2: x, y1: hgt, y2: hgt + 4, class: "axis" }));
    if (hr % (W < 500 ? 12 : 6) === 0) plot.append(s("text", { x, y: hgt + 18, class: "tick", "text-anchor": "middle" }, `${hr}:00`));
  }
  plot.append(s("line", { x1: 0, x2: w, y1: hgt, y2: hgt, class: "axis" }));
  if (p.points.length) {
    // The line covers the day up to `lineEnd` (now, for today) on a whole-day axis.
    const xEnd = ((lineEnd - start) / DAY_MS) * w;
    const d = stepPath(p.points, start, lineEnd, max, xEnd, hgt);
    plot.append(s("path", { d: `${d}V${hgt}H0Z`, class: "chart-area" }));
    plot.append(s("path", { d, class: "chart-line" }));
    // Where the line ends (now, for today), so that a short day is still seen.
    const last = p.points[p.points.length - 1].count;
    plot.append(s("circle", { cx: Math.round(xEnd * 10) / 10, cy: Math.round((hgt - (Math.min(last, max) / max) * hgt) * 10) / 10, r: 3.5, class: "chart-now" }));
  }
  svg.append(plot);
  return svg;
}

function detail(t: AdminTexts, e: LogEntry): string {
  if (e.moderation) return `${e.moderation.categories.map((c) => t.categories[c] ?? c).join(", ")}: ${e.moderation.message}`;
  return e.reason ? (t.reasons[e.reason] ?? e.reason) : "";
}

export function logsScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  let view: LogView | null = null;
  let loadedServer = "";
  let chartFor = "";
  let alive = true;
  let loadSeq = 0;
  let drawn: { p: Presence; start: number; end: number } | null = null;
  let resizeTimer = 0;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = window.setTimeout(() => drawn && fill(chartBox, chart(t, drawn.p, drawn.start, drawn.end, chartBox.clientWidth)), 150);
  };
  window.addEventListener("resize", onResize);

  const day = h("select", { class: "input" });
  const kind = h("select", { class: "input" }, ...KINDS.map((k) => h("option", { value: k.key }, kindLabel(t, k.key))));
  const text = h("input", { type: "search", class: "input", placeholder: t.textFilterPlaceholder, autocomplete: "off" });
  const csvBtn = h("button", { type: "button", class: "btn" }, t.downloadCsv);
  const jsonlBtn = h("button", { type: "button", class: "btn" }, t.downloadJsonl);
  const disabledNote = h("p", { class: "notice", hidden: true }, t.loggingDisabled);
  const msg = new Message();
  const stats = h("dl", { class: "stat-row" });
  const chartBox = h("div", { class: "chart-box" });
  const chartNote = h("p", { class: "hint" });
  const count = h("p", { class: "hint", role: "status" });
  const limited = h("p", { class: "hint", hidden: true }, t.entriesLimited);
  const tbody = h("tbody");
  const table = h(
    "table",
    { class: "data-table log-table" },
    h("thead", {}, h("tr", {}, ...[t.colTime, t.colEvent, t.colCount, t.colName, t.colLogin, t.colStay, t.colAddress, t.colDetail].map((c) => h("th", { scope: "col", class: c === t.colCount ? "num" : undefined }, c)))),
    tbody,
  );
  const none = h("p", { class: "empty-note", hidden: true }, t.noEntries);

  const currentKind = () => KINDS.find((k) => k.key === kind.value) ?? KINDS[0];
  const date = () => day.value || jstToday();

  const renderEntries = () => {
    if (!view) return;
    const k = currentKind();
    const q = text.value.trim().toLowerCase();
    const rows = view.entries.filter((e) => (!k.event || e.event === k.event) && (!q || [e.name, e.login_id, e.user_id, e.ip, e.reason, e.moderation?.message, t.events[e.event]].some((v) => v?.toLowerCase().includes(q))));
    count.textContent = t.entriesShown(rows.length, view.entries.length);
    limited.hidden = view.entries.length < LIST_LIMIT;
    none.hidden = rows.length > 0;
    table.hidden = rows.length === 0;
    // Newest first: the last records of the day are what one looks for.
    fill(
      tbody,
      ...rows
        .slice()
        .reverse()
        .map((e) =>
          h(
            "tr",
            { class: `ev-${e.event}` },
            h("td", { "data-label": t.colTime }, h("time", { datetime: e.ts }, logClock(e.ts))),
            h("td", { "data-label": t.colEvent }, h("span", { class: `tag ev ev-${e.event}` }, t.events[e.event] ?? e.event)),
            h("td", { "data-label": t.colCount, class: "num" }, String(e.user_count)),
            h("th", { scope: "row", "data-label": t.colName }, e.name ?? ""),
            h("td", { "data-label": t.colLogin }, e.login_id ? h("span", { class: "mono" }, e.login_id) : ""),
            h("td", { "data-label": t.colStay }, e.stay_seconds ? t.duration(e.stay_seconds) : ""),
            h("td", { "data-label": t.colAddress }, e.ip ?? ""),
            h("td", { "data-label": t.colDetail, class: "detail" }, detail(t, e)),
          ),
        ),
    );
  };

  const renderStats = (v: LogView) => {
    fill(stats, ...[[t.peak, v.summary.peak_users], [t.joins, v.summary.join_count], [t.total, v.summary.total_events]].map(([k, n]) => h("div", { class: "stat" }, h("dt", {}, String(k)), h("dd", {}, String(n)))));
  };

  const loadChart = async (d: string) => {
    chartFor = d;
    try {
      const v = await api.logs(d, "presence", CHART_LIMIT);
      if (!alive || chartFor !== d) return;
      const start = dayStart(d);
      const end = d === jstToday() ? Math.min(Date.now(), start + DAY_MS) : start + DAY_MS;
      const p = presenceOverDay(v.entries ?? [], start, end);
      drawn = { p, start, end };
      fill(chartBox, chart(t, p, start, end, chartBox.clientWidth));
      chartNote.textContent = !p.points.length ? t.chartEmpty : (v.entries?.length ?? 0) >= CHART_LIMIT ? t.chartPartial : "";
    } catch {
      if (chartFor === d) fill(chartBox);
    }
  };

  const load = async () => {
    const seq = ++loadSeq;
    const d = date();
    const server = currentKind().server;
    msg.clear();
    try {
      const v = await api.logs(d, server, LIST_LIMIT);
      if (!alive || seq !== loadSeq) return;
      view = { ...v, entries: v.entries ?? [] };
      loadedServer = server;
      if (!day.options.length || [...day.options].map((o) => o.value).join() !== v.dates.join()) {
        fill(day, ...v.dates.map((x) => h("option", { value: x }, x)));
        day.value = v.dates.includes(d) ? d : (v.dates[0] ?? "");
      }
      renderStats(v);
      renderEntries();
      if (chartFor !== d) void loadChart(d);
    } catch (e) {
      if (seq === loadSeq) msg.error(failText(t, e));
    }
  };

  day.addEventListener("change", () => void load());
  kind.addEventListener("change", () => {
    // Narrowing inside the same server filter needs no new request.
    if (view && loadedServer === currentKind().server) renderEntries();
    else void load();
  });
  text.addEventListener("input", renderEntries);
  const download = (format: "csv" | "jsonl", button: HTMLButtonElement) => async () => {
    try {
      const f = await busy(button, () => api.downloadLog(date(), format, currentKind().server));
      saveBlob(f.blob, f.name);
      ctx.toast(t.downloaded, "ok");
    } catch (e) {
      ctx.toast(failText(t, e), "error");
    }
  };
  csvBtn.addEventListener("click", download("csv", csvBtn));
  jsonlBtn.addEventListener("click", download("jsonl", jsonlBtn));

  // Settings.
  const days = h("input", { type: "number", min: 0, step: 1, inputmode: "numeric", class: "input short" });
  const daysSave = h("button", { type: "submit", class: "btn primary" }, t.save);
  const daysMsg = new Message();
  const daysForm = h("form", { class: "admin-form inline-form", novalidate: true }, field(t.retentionDays, days, t.retentionHint), h("div", { class: "form-actions" }, daysSave), daysMsg.el);
  daysForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    daysMsg.clear();
    // Sent as typed: a fraction or a negative number is for the server to explain.
    const raw = days.value.trim();
    const value = raw === "" ? null : Number(raw);
    try {
      const r = await busy(daysSave, () => api.setRetention(Number.isNaN(value) ? raw : value));
      days.value = String(r.days);
      if (r.warning) daysMsg.error(`${t.retentionSaved(r.days)}。${r.warning}`);
      else daysMsg.ok(t.retentionSaved(r.days));
      void load();
    } catch (err) {
      daysMsg.error(failText(t, err));
    }
  });
  const moderation = h("input", { type: "checkbox", id: uid("mod") });
  const modMsg = new Message();
  moderation.addEventListener("change", async () => {
    modMsg.clear();
    const want = moderation.checked;
    moderation.disabled = true;
    try {
      const r = await api.setModerationLog(want);
      moderation.checked = r.enabled;
      modMsg.ok(t.moderationSaved(r.enabled));
    } catch (err) {
      moderation.checked = !want;
      modMsg.error(failText(t, err));
    } finally {
      moderation.disabled = false;
    }
  });
  const modHint = h("p", { class: "hint", id: uid("modh") }, t.moderationHint);
  moderation.setAttribute("aria-describedby", modHint.id);

  void api
    .status()
    .then((st) => {
      days.value = String(st.log_retention_days);
      moderation.checked = st.moderation_log;
      disabledNote.hidden = st.logging_enabled;
    })
    .catch((e) => daysMsg.error(failText(t, e)));
  void load();

  const chartTitle = uid("chart");
  const el = h(
    "div",
    { class: "admin-stack" },
    section(
      t.cards.logs,
      t.logsLead,
      disabledNote,
      h("div", { class: "toolbar log-controls" }, field(t.day, day), field(t.type, kind), field(t.textFilter, text), h("div", { class: "toolbar-actions" }, csvBtn, jsonlBtn)),
      msg.el,
      stats,
      h("figure", { class: "chart", "aria-labelledby": chartTitle }, h("figcaption", { id: chartTitle }, t.chartTitle), chartBox, chartNote),
      count,
      limited,
      h("div", { class: "table-wrap" }, table),
      none,
    ),
    section(t.logSettings, undefined, daysForm, h("div", { class: "admin-form" }, h("label", { class: "check", for: moderation.id }, moderation, t.moderationLog), modHint, modMsg.el)),
  );
  return {
    el,
    leave() {
      alive = false;
      clearTimeout(resizeTimer);
      window.removeEventListener("resize", onResize);
    },
  };
}
