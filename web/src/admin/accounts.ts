// Accounts: the list with a search, creating and editing (name, note, enabled, which maps),
// issuing a new first password, deleting, and CSV in both directions. Issued passwords are
// shown once, in a dialog with a copy button, and never kept by the page.

import { h } from "../dom";
import type { RoomInfo } from "../protocol";
import { ApiError, type Account, type AccountInput, type ImportStatus, type IssuedPassword } from "./api";
import type { Ctx, Screen } from "./context";
import { issuedCSV, previewImport, type ImportPreview } from "./csv";
import type { AdminTexts } from "./texts";
import { badge, busy, confirmAction, copyText, dateTime, dialog, failText, field, fill, Message, saveBlob, section, uid } from "./ui";

/** Shows freshly issued passwords once; for several, offers them as a CSV file too. */
export async function showIssued(ctx: Ctx, issued: IssuedPassword[]): Promise<void> {
  const { t } = ctx;
  if (!issued.length) return;
  await dialog<true>(
    t.issuedTitle,
    (done) => {
      const status = h("p", { class: "form-msg ok", role: "status", "aria-live": "polite" });
      const rows = issued.map((i) => {
        const input = h("input", { class: "input mono", readonly: true, value: i.initial_password, "aria-label": `${t.issuedTitle}: ${i.login_id}`, spellcheck: "false" });
        const copy = h("button", { type: "button", class: "btn small", "aria-label": t.copyLabel(i.login_id) }, t.copy);
        copy.addEventListener("click", async () => {
          status.textContent = (await copyText(i.initial_password, input)) ? t.copied : t.copyFailed;
        });
        return h("tr", {}, h("th", { scope: "row" }, i.login_id), h("td", {}, input), h("td", {}, copy));
      });
      const close = h("button", { type: "button", class: "btn primary", onclick: () => done(true) }, t.close);
      const actions = [close];
      if (issued.length > 1) {
        const save = h("button", { type: "button", class: "btn" }, t.saveIssued);
        save.addEventListener("click", () => saveBlob(new Blob([issuedCSV(issued)], { type: "text/csv;charset=utf-8" }), `velmora-initial-passwords-${new Date().toISOString().slice(0, 10)}.csv`));
        actions.unshift(save);
      }
      queueMicrotask(() => (rows[0].querySelector("button") as HTMLButtonElement).focus());
      return {
        body: [
          h("p", { class: "notice" }, issued.length > 1 ? t.issuedMany(issued.length) : t.issuedLead),
          h("div", { class: "table-wrap" }, h("table", { class: "issued-table" }, h("thead", {}, h("tr", {}, h("th", { scope: "col" }, t.loginId), h("th", { scope: "col" }, t.issuedTitle), h("th", { scope: "col" }, h("span", { class: "sr-only" }, t.copy)))), h("tbody", {}, ...rows))),
          status,
        ],
        actions,
      };
    },
    true,
  );
}

function accessText(t: AdminTexts, maps: string[] | null, all: RoomInfo[]): string {
  if (maps === null) return t.accessAll;
  if (!maps.length) return t.accessNone;
  const names = maps.map((id) => all.find((m) => m.id === id)?.name ?? id);
  return names.length <= 2 ? names.join("、") : `${t.accessCount(names.length)}（${names.slice(0, 2).join("、")}…）`;
}

/** The create / edit dialog. Resolves with the saved account's issued password (new only). */
function editAccount(ctx: Ctx, maps: RoomInfo[], account: Account | null): Promise<{ issued: IssuedPassword | null; id: string } | null> {
  const { t, api } = ctx;
  return dialog(account ? t.editTitle(account.login_id) : t.createTitle, (done) => {
    const loginId = h("input", { class: "input", autocomplete: "off", spellcheck: "false", autocapitalize: "off", value: account?.login_id ?? "", readonly: !!account });
    const name = h("input", { class: "input", autocomplete: "off", value: account?.display_name ?? "" });
    const note = h("textarea", { class: "input", rows: 2 });
    note.value = account?.note ?? "";
    const enabled = h("input", { type: "checkbox", checked: account ? account.enabled : true });
    const group = uid("access");
    const all = h("input", { type: "radio", name: group, value: "all", checked: !account || account.maps === null });
    const some = h("input", { type: "radio", name: group, value: "some", checked: !!account && account.maps !== null });
    const boxes = maps.map((m) => ({ id: m.id, box: h("input", { type: "checkbox", value: m.id, checked: !!account?.maps?.includes(m.id) }), m }));
    const list = h("div", { class: "map-checks" }, ...boxes.map(({ box, m }) => h("label", { class: "check" }, box, m.name)));
    // "Chosen maps" with nothing ticked is a real choice (no map at all), so it is spelled out,
    // above the list, where a long list cannot push it out of sight.
    const noneHint = h("p", { class: "hint warn-note", hidden: true }, t.accessNoneHint);
    const sync = () => {
      for (const b of boxes) b.box.disabled = !some.checked;
      list.classList.toggle("off", !some.checked);
      noneHint.hidden = !some.checked || boxes.some((b) => b.box.checked);
    };
    all.addEventListener("change", sync);
    some.addEventListener("change", sync);
    for (const b of boxes) b.box.addEventListener("change", sync);
    sync();
    const legendId = uid("lg");
    const msg = new Message();
    const save = h("button", { type: "submit", class: "btn primary" }, account ? t.save : t.create);
    const cancel = h("button", { type: "button", class: "btn", onclick: () => done(null) }, t.cancel);
    const form = h(
      "form",
      { class: "admin-form", novalidate: true },
      field(t.loginId, loginId, account ? undefined : t.loginIdHint),
      field(t.displayName, name, t.displayNameHint),
      field(t.note, note, t.noteHint),
      h("label", { class: "check" }, enabled, t.enabledLabel),
      h("fieldset", { class: "access", "aria-labelledby": legendId }, h("legend", { id: legendId }, t.access), h("label", { class: "check" }, all, t.accessAll), h("label", { class: "check" }, some, t.accessSome), noneHint, list),
      msg.el,
      h("div", { class: "dialog-actions" }, h("span", { class: "spacer" }), cancel, save),
    );
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      msg.clear();
      const input: AccountInput = {
        login_id: loginId.value,
        display_name: name.value,
        note: note.value,
        enabled: enabled.checked,
        maps: some.checked ? boxes.filter((b) => b.box.checked).map((b) => b.id) : null,
      };
      try {
        const r = await busy(save, () => api.saveAccount(input));
        done({ issued: r.issued, id: r.issued?.login_id ?? loginId.value.trim().toLowerCase() });
      } catch (err) {
        msg.error(failText(t, err));
        // The message sits under a long form: bring it into view.
        msg.el.scrollIntoView({ block: "nearest" });
      }
    });
    queueMicrotask(() => (account ? name : loginId).focus());
    return { body: [form], actions: [] };
  });
}

export function accountsScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  let accounts: Account[] = [];
  let maps: RoomInfo[] = [];

  const search = h("input", { type: "search", class: "input", placeholder: t.searchPlaceholder, autocomplete: "off" });
  const create = h("button", { type: "button", class: "btn primary" }, t.newAccount);
  const exportBtn = h("button", { type: "button", class: "btn" }, t.exportCsv);
  const count = h("p", { class: "hint", role: "status" });
  const listMsg = new Message();
  const tbody = h("tbody");
  const table = h(
    "table",
    { class: "data-table accounts-table" },
    h("thead", {}, h("tr", {}, ...[t.loginId, t.displayName, t.enabled, t.access, t.lastLogin, t.note, t.colActions].map((c) => h("th", { scope: "col" }, c)))),
    tbody,
  );
  const empty = h("p", { class: "empty-note" });

  const render = () => {
    const q = search.value.trim().toLowerCase();
    const shown = q ? accounts.filter((a) => [a.login_id, a.display_name, a.note].some((v) => v.toLowerCase().includes(q))) : accounts;
    count.textContent = t.accountCount(shown.length, accounts.length);
    empty.textContent = accounts.length ? t.noMatch : t.noAccounts;
    empty.hidden = shown.length > 0;
    table.hidden = shown.length === 0;
    fill(tbody, ...shown.map(row));
  };

  const row = (a: Account) => {
    const edit = h("button", { type: "button", class: "btn small", "aria-label": t.editLabel(a.login_id) }, t.edit);
    const reset = h("button", { type: "button", class: "btn small", "aria-label": t.resetLabel(a.login_id) }, t.reset);
    const del = h("button", { type: "button", class: "btn small danger-outline", "aria-label": t.removeLabel(a.login_id) }, t.remove);
    edit.addEventListener("click", async () => {
      const r = await editAccount(ctx, maps, a);
      if (r) {
        ctx.toast(t.accountSaved(r.id), "ok");
        await load();
      }
    });
    reset.addEventListener("click", async () => {
      if (!(await confirmAction(t, t.resetTitle, t.resetBody(a.login_id), t.reset))) return;
      try {
        const r = await busy(reset, () => api.resetPassword(a.login_id));
        await showIssued(ctx, [r.issued]);
        await load();
      } catch (e) {
        ctx.toast(failText(t, e), "error");
      }
    });
    del.addEventListener("click", async () => {
      if (!(await confirmAction(t, t.removeTitle, t.removeBody(a.login_id), t.remove))) return;
      try {
        await busy(del, () => api.deleteAccount(a.login_id));
        ctx.toast(t.removed(a.login_id), "ok");
        await load();
        search.focus();
      } catch (e) {
        ctx.toast(failText(t, e), "error");
      }
    });
    return h(
      "tr",
      { "data-login": a.login_id },
      h("th", { scope: "row", "data-label": t.loginId }, h("span", { class: "mono" }, a.login_id)),
      h("td", { "data-label": t.displayName }, a.display_name),
      h("td", { "data-label": t.enabled }, a.enabled ? badge(t.enabled, "ok") : badge(t.disabled, "off"), a.must_change_password ? badge(t.mustChange, "wait") : null),
      h("td", { "data-label": t.access }, accessText(t, a.maps, maps)),
      h("td", { "data-label": t.lastLogin }, a.last_login_at ? dateTime(a.last_login_at, ctx.locale) : h("span", { class: "hint" }, t.never)),
      h("td", { "data-label": t.note, class: "note-cell" }, a.note ? h("span", { class: "note-clamp", title: a.note }, a.note) : ""),
      h("td", { class: "actions", "data-label": t.colActions }, edit, reset, del),
    );
  };

  const load = async () => {
    try {
      accounts = (await api.accounts()).accounts ?? [];
      listMsg.clear();
    } catch (e) {
      listMsg.error(failText(t, e));
    }
    render();
    updatePreview();
  };

  search.addEventListener("input", render);
  create.addEventListener("click", async () => {
    const r = await editAccount(ctx, maps, null);
    if (!r) return;
    if (r.issued) await showIssued(ctx, [r.issued]);
    else ctx.toast(t.accountSaved(r.id), "ok");
    await load();
  });
  exportBtn.addEventListener("click", async () => {
    try {
      const f = await busy(exportBtn, () => api.exportAccounts());
      saveBlob(f.blob, f.name);
      ctx.toast(t.exported, "ok");
    } catch (e) {
      ctx.toast(failText(t, e), "error");
    }
  });

  // CSV import with its preview.
  const file = h("input", { type: "file", accept: ".csv,text/csv,text/plain", class: "input-file" });
  const text = h("textarea", { class: "input mono", rows: 6, spellcheck: "false", placeholder: "login_id,display_name,note\ntaro,山田 太郎,営業部" });
  const decoded = h("p", { class: "hint", hidden: true }, t.importDecoded);
  const previewBox = h("div", { class: "import-preview" });
  const importBtn = h("button", { type: "button", class: "btn primary", disabled: true }, t.importRun);
  const importMsg = new Message();
  let previewTimer = 0;
  // The import runs on the server in the background: it is started, its status polled
  // until it ends, and it may be cancelled. Leaving the screen stops the polling only.
  const progressText = h("p", { class: "import-progress-text", role: "status", "aria-live": "polite" });
  const progressBar = h("progress", { class: "import-progress-bar", max: 1, value: 0 }) as HTMLProgressElement;
  const cancelBtn = h("button", { type: "button", class: "btn danger-outline" }, t.importCancel);
  const progressBox = h("div", { class: "import-progress", hidden: true }, progressText, progressBar, h("p", { class: "hint" }, t.importAway), h("div", { class: "form-actions" }, cancelBtn));
  let importing = false;
  let pollTimer = 0;
  let left = false;

  function updatePreview(): void {
    clearTimeout(previewTimer);
    const src = text.value;
    importBtn.disabled = importing || src.trim() === "";
    if (!src.trim()) return fill(previewBox);
    renderPreview(previewImport(src, accounts));
  }

  const renderPreview = (p: ImportPreview) => {
    const titleId = uid("pv");
    const statusLabel = { new: t.statusNew, changed: t.statusChanged, unchanged: t.statusUnchanged };
    const change = (r: ImportPreview["rows"][number]) => {
      if (r.status !== "changed" || !r.before) return "";
      const parts: string[] = [];
      if (r.before.displayName !== r.displayName) parts.push(`${t.displayName}: ${r.before.displayName} → ${r.displayName}`);
      if (r.before.note !== r.note) parts.push(r.note ? `${t.note}: ${r.before.note || "—"} → ${r.note}` : t.noteCleared);
      return parts.join(" / ");
    };
    fill(
      previewBox,
      h("h3", { id: titleId }, t.preview),
      h("p", { class: "preview-counts" }, badge(t.statusNew, "new"), ` ${p.counts.new}　`, badge(t.statusChanged, "changed"), ` ${p.counts.changed}　`, badge(t.statusUnchanged, "same"), ` ${p.counts.unchanged}`, h("span", { class: "sr-only" }, t.previewCounts(p.counts))),
      p.error ? h("p", { class: "form-msg error" }, `${t.previewError} ${p.error}`) : null,
      p.rows.length
        ? h(
            "div",
            { class: "table-wrap" },
            h(
              "table",
              { class: "data-table preview-table", "aria-labelledby": titleId },
              h("thead", {}, h("tr", {}, ...[t.colRow, t.loginId, t.displayName, ...(p.hasNoteColumn ? [t.note] : []), t.type, t.colChange].map((c) => h("th", { scope: "col" }, c)))),
              h(
                "tbody",
                {},
                ...p.rows.map((r) =>
                  h(
                    "tr",
                    { class: `row-${r.status}` },
                    h("td", { "data-label": t.colRow }, String(r.row)),
                    h("th", { scope: "row", "data-label": t.loginId }, h("span", { class: "mono" }, r.loginId)),
                    h("td", { "data-label": t.displayName }, r.displayName),
                    p.hasNoteColumn ? h("td", { "data-label": t.note }, r.note) : null,
                    h("td", { "data-label": t.type }, badge(statusLabel[r.status], r.status === "unchanged" ? "same" : r.status)),
                    h("td", { "data-label": t.colChange }, change(r)),
                  ),
                ),
              ),
            ),
          )
        : null,
    );
  };

  text.addEventListener("input", () => {
    clearTimeout(previewTimer);
    decoded.hidden = true;
    importMsg.clear();
    previewTimer = window.setTimeout(updatePreview, 150);
  });
  file.addEventListener("change", async () => {
    const f = file.files?.[0];
    if (!f) return;
    const bytes = await f.arrayBuffer();
    let sjis = false;
    try {
      text.value = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch {
      // Spreadsheet programs in Japan often save Shift_JIS.
      text.value = new TextDecoder("shift_jis").decode(bytes);
      sjis = true;
    }
    decoded.hidden = !sjis;
    importMsg.clear();
    updatePreview();
  });
  const running = (s: ImportStatus) => s.state === "checking" || s.state === "hashing" || s.state === "saving";
  const showProgress = (s: ImportStatus) => {
    progressBox.hidden = false;
    progressBar.max = Math.max(s.total, 1);
    progressBar.value = s.state === "saving" ? progressBar.max : Math.min(s.done, s.total);
    progressText.textContent =
      s.state === "checking" ? t.importChecking : s.state === "saving" ? t.importSaving : s.cancel_requested ? t.importCancelling : s.total ? t.importProgress(s.done, s.total) : t.importUpdating;
    cancelBtn.disabled = s.cancel_requested || s.state === "saving";
  };
  const schedule = (ms = 700) => {
    clearTimeout(pollTimer);
    if (!left) pollTimer = window.setTimeout(() => void poll(), ms);
  };
  /** Shows a status; `fresh` is false for the one found when the screen opens. */
  const settle = async (s: ImportStatus, fresh: boolean) => {
    if (running(s)) {
      const appeared = progressBox.hidden;
      importing = true;
      importBtn.disabled = true;
      showProgress(s);
      // Under a long preview the progress would be out of sight.
      if (appeared) progressBox.scrollIntoView({ block: "nearest" });
      schedule();
      return;
    }
    const wasImporting = importing;
    importing = false;
    progressBox.hidden = true;
    updatePreview();
    const unshown = s.state === "done" && !!s.issued?.length;
    // An import that ended while nobody watched is reported only when its passwords wait.
    if (!fresh && !wasImporting && !unshown) return;
    if (s.state === "done") {
      importMsg.ok(t.imported(s.imported ?? 0));
      await load();
      await showIssued(ctx, s.issued ?? []);
    } else if (s.state === "cancelled") {
      importMsg.ok(s.error ?? "");
      await load();
    } else if (s.state === "failed") {
      importMsg.error(s.error ?? t.network);
    }
  };
  async function poll(): Promise<void> {
    if (left) return;
    try {
      await settle(await api.importStatus(), false);
    } catch (e) {
      // A lost answer is tried again; the import itself goes on on the server.
      importMsg.error(failText(t, e));
      schedule(2000);
    }
  }
  importBtn.addEventListener("click", async () => {
    importMsg.clear();
    try {
      const s = await busy(importBtn, () => api.startImport(text.value));
      await settle(s, true);
    } catch (e) {
      importMsg.error(failText(t, e));
      // Refused because another import runs: show that one, so it can be followed or cancelled.
      if (e instanceof ApiError && e.status === 409) void poll();
    }
  });
  cancelBtn.addEventListener("click", async () => {
    try {
      showProgress(await busy(cancelBtn, () => api.cancelImport()));
    } catch (e) {
      importMsg.error(failText(t, e));
    }
    schedule(200);
  });

  const searchId = uid("search");
  search.id = searchId;
  const importSection = section(
    t.importCsv,
    t.importLead,
    h("div", { class: "import-inputs" }, field(t.importFile, file), field(t.importText, text)),
    decoded,
    previewBox,
    h("div", { class: "form-actions" }, importBtn),
    progressBox,
    importMsg.el,
  );
  const el = h(
    "div",
    { class: "admin-stack" },
    section(
      t.cards.accounts,
      t.accountsLead,
      h("div", { class: "toolbar" }, h("div", { class: "toolbar-search" }, h("label", { for: searchId, class: "sr-only" }, t.search), search), h("div", { class: "toolbar-actions" }, create, exportBtn)),
      count,
      listMsg.el,
      h("div", { class: "table-wrap" }, table),
      empty,
    ),
    importSection,
  );

  void api
    .status()
    .then((s) => {
      maps = s.maps;
      render();
    })
    // Without the map list the access column and the map choice cannot be shown.
    .catch((e) => listMsg.error(failText(t, e)));
  void load();
  // An import started earlier (in another tab, or before leaving this screen) is shown.
  void poll();
  return {
    el,
    leave: () => {
      left = true;
      clearTimeout(previewTimer);
      clearTimeout(pollTimer);
    },
  };
}
