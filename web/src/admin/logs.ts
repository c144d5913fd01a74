// The activity log: one day at a time with its summary, a chart of the people present
// over the day, the records with filters, downloads, and the two log settings.

import { h } from "../dom";
import type { LogEntry, LogView } from "./api";
import type { Ctx, Screen } from "./context";
import { matcher } from "./find";
import { axisTicks, chartWindow, dayStart, hourStep, niceMax, presenceOverDay, stepPath, type Presence } from "./presence";
import type { AdminTexts } from "./texts";
import { busy, failText, field, fill, logClock, Message, saveBlob, section, uid } from "./ui";

const DAY_MS = 86_400_000;
const CHART_LIMIT = 5000;
const LIST_LIMIT = 500;
const SVG_NS = "http://www.w3.org/2000/svg";

/** The date of a moment in the log's time zone (Japan, UTC+9). */
const jstDate = (ms: number): string => new Date(ms + 9 * 3_600_000).toISOString().slice(0, 10);

/** Today's date in the log's time zone. */
export function jstToday(now = Date.now()): string {
  return jstDate(now);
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

/** The time of day (Japan time, as the log's days are) of a moment: "HH:MM". */
function jstClock(ms: number): string {
  return new Date(ms + 9 * 3_600_000).toISOString().slice(11, 16);
}

/**
 * The chart of people present: a step line over the hours of the day that saw anyone
 * (`from` to `to`), with both axes named. Drawn at the width it is shown at, so that its
 * labels keep their size on a phone.
 */
function chart(t: AdminTexts, p: Presence, from: number, to: number, lineEnd: number, width: number): SVGSVGElement {
  const W = Math.round(Math.min(Math.max(width, 280), 900));
  const H = W >= 600 ? 230 : 200;
  const left = 40;
  const right = 14;
  const top = 24;
  const bottom = 44;
  const w = W - left - right;
  const hgt = H - top - bottom;
  const max = niceMax(p.peak);
  const at = p.peakAt === null ? "" : jstClock(p.peakAt);
  const svg = s("svg", { viewBox: `0 0 ${W} ${H}`, class: "presence-chart", role: "img", "aria-label": t.chartLabel(p.peak, at) }) as SVGSVGElement;
  svg.append(s("title", {}, t.chartLabel(p.peak, at)));
  svg.append(s("text", { x: 4, y: 12, class: "axis-title" }, t.chartAxisPeople));
  svg.append(s("text", { x: left + w / 2, y: H - 4, class: "axis-title", "text-anchor": "middle" }, t.chartAxisTime));
  const plot = s("g", { transform: `translate(${left} ${top})` });
  for (const v of axisTicks(max)) {
    const y = Math.round((hgt - (v / max) * hgt) * 10) / 10;
    plot.append(s("line", { x1: 0, x2: w, y1: y, y2: y, class: "grid" }));
    plot.append(s("text", { x: -8, y: y + 4, class: "tick", "text-anchor": "end" }, String(v)));
  }
  const span = to - from;
  const step = hourStep(from, to, Math.floor(w / 56));
  const firstHour = Math.round((from - dayStart(jstDate(from))) / 3_600_000);
  for (let hr = firstHour, at = from; at <= to; hr += step, at += step * 3_600_000) {
    const x = Math.round(((at - from) / span) * w * 10) / 10;
    plot.append(s("line", { x1: x, x2: x, y1: hgt, y2: hgt + 4, class: "axis" }));
    plot.append(s("text", { x, y: hgt + 18, class: "tick", "text-anchor": "middle" }, t.chartHour(hr)));
  }
  plot.append(s("line", { x1: 0, x2: 0, y1: 0, y2: hgt, class: "axis" }));
  plot.append(s("line", { x1: 0, x2: w, y1: hgt, y2: hgt, class: "axis" }));
  if (p.points.length) {
    // The line runs up to `lineEnd` (now, for today).
    const xEnd = (Math.min(Math.max(lineEnd, from), to) - from) / span * w;
    const d = stepPath(p.points, from, Math.min(lineEnd, to), max, xEnd, hgt);
    plot.append(s("path", { d: `${d}V${hgt}H0Z`, class: "chart-area" }));
    plot.append(s("path", { d, class: "chart-line" }));
    // Where the line ends (now, for today), so that a short day is still seen.
    const last = p.points[p.points.length - 1].count;
    plot.append(s("circle", { cx: Math.round(xEnd * 10) / 10, cy: Math.round((hgt - (Math.min(last, max) / max) * hgt) * 10) / 10, r: 3.5, class: "chart-now" }));
  }
  svg.append(plot);
  return svg;
}

/** Events that only the administrator causes: the record names who was acted on, never who acted. */
const BY_ADMIN = new Set(["kick", "force_mute", "release_mute"]);

function detail(t: AdminTexts, e: LogEntry): string {
  if (e.moderation) return `${e.moderation.categories.map((c) => t.categories[c] ?? c).join(", ")}: ${e.moderation.message}`;
  const parts = [BY_ADMIN.has(e.event) ? t.byAdmin : "", e.reason ? (t.reasons[e.reason] ?? e.reason) : ""];
  return parts.filter(Boolean).join(" / ");
}

export function logsScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  let view: LogView | null = null;
  let loadedServer = "";
  let chartFor = "";
  let alive = true;
  let loadSeq = 0;
  let drawn: { p: Presence; from: number; to: number; end: number } | null = null;
  let resizeTimer = 0;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = window.setTimeout(() => drawn && fill(chartBox, chart(t, drawn.p, drawn.from, drawn.to, drawn.end, chartBox.clientWidth)), 150);
  };
  window.addEventListener("resize", onResize);

  const day = h("select", { class: "input" });
  const kind = h("select", { class: "input" }, ...KINDS.map((k) => h("option", { value: k.key }, kindLabel(t, k.key))));
  const text = h("input", { type: "search", class: "input", placeholder: t.textFilterPlaceholder, autocomplete: "off" });
  const csvBtn = h("button", { type: "button", class: "btn" }, t.downloadCsv);
  const jsonlBtn = h("button", { type: "button", class: "btn" }, t.downloadJsonl);
  const disabledNote = h("p", { class: "notice warn", hidden: true }, t.loggingDisabled);
  const msg = new Message();
  const stats = h("dl", { class: "stat-row" });
  const chartBox = h("div", { class: "chart-box" });
  const chartNote = h("p", { class: "hint" });
  const chartPeak = h("p", { class: "chart-peak" });
  const count = h("p", { class: "hint", role: "status" });
  const limited = h("p", { class: "hint", hidden: true }, t.entriesLimited);
  const tbody = h("tbody");
  const table = h(
    "table",
    { class: "data-table log-table" },
    h("thead", {}, h("tr", {}, ...[t.colTime, t.colEvent, t.colCount, t.colName, t.colLogin, t.colSession, t.colStay, t.colAddress, t.colDetail].map((c) => h("th", { scope: "col", class: c === t.colCount ? "num" : undefined }, c)))),
    tbody,
  );
  const none = h("p", { class: "empty-note", hidden: true }, t.noEntries);

  const currentKind = () => KINDS.find((k) => k.key === kind.value) ?? KINDS[0];
  const date = () => day.value || jstToday();

  const renderEntries = () => {
    if (!view) return;
    const k = currentKind();
    const match = matcher(text.value);
    const rows = view.entries.filter((e) => (!k.event || e.event === k.event) && match([e.name, e.login_id, e.user_id, e.ip, e.reason, e.moderation?.message, t.events[e.event], detail(t, e)]));
    count.textContent = t.entriesShown(rows.length, view.entries.length);
    limited.hidden = view.entries.length < LIST_LIMIT;
    none.hidden = rows.length > 0;
    // An empty day and a search that finds nothing are different news.
    none.textContent = view.entries.length || k.key !== "all" ? t.noEntries : t.noEntriesDay;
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
            h("td", { "data-label": t.colSession, class: "session" }, e.user_id ? h("span", { class: "mono" }, e.user_id) : ""),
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
      const { from, to } = chartWindow(p, start, end, d === jstToday());
      drawn = { p, from, to, end };
      fill(chartBox, chart(t, p, from, to, end, chartBox.clientWidth));
      chartPeak.textContent = p.peakAt === null ? "" : t.chartPeak(p.peak, jstClock(p.peakAt));
      chartNote.textContent = !p.points.length ? t.chartEmpty : (v.entries?.length ?? 0) >= CHART_LIMIT ? t.chartPartial : "";
    } catch (e) {
      if (chartFor !== d) return;
      fill(chartBox);
      chartPeak.textContent = "";
      chartNote.textContent = failText(t, e);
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
      // Without a log there is no day to show: only the note and the settings remain.
      dayView.hidden = !st.logging_enabled;
    })
    .catch((e) => daysMsg.error(failText(t, e)));
  void load();

  const chartTitle = uid("chart");
  const dayView = h(
    "div",
    { class: "day-view" },
    h("div", { class: "toolbar log-controls" }, field(t.day, day), field(t.type, kind), field(t.textFilter, text), h("div", { class: "toolbar-actions" }, csvBtn, jsonlBtn)),
    msg.el,
    stats,
    h("figure", { class: "chart", "aria-labelledby": chartTitle }, h("figcaption", { id: chartTitle }, t.chartTitle), chartPeak, chartBox, chartNote),
    count,
    limited,
    h("div", { class: "table-wrap" }, table),
    none,
  );
  const el = h(
    "div",
    { class: "admin-stack" },
    section(t.cards.logs, t.logsLead, disabledNote, dayView),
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
