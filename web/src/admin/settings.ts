// The smaller screens: announcements, capacity and speaker limits, the way of entry with
// the two passwords, and the TURN test. Each form sends what was typed and shows the
// server's answer as it came; our own checks only spare a round trip where the rule is
// ours to know (the two new passwords must agree).

import { h } from "../dom";
import type { Status } from "./api";
import type { Ctx, Screen } from "./context";
import { badge, busy, confirmAction, failText, field, fill, Message, passwordField, section, showSwitch, uid } from "./ui";

const codePoints = (s: string) => [...s].length;

/** Loads the status once for a settings screen; shows the failure in `msg`. */
async function loadStatus(ctx: Ctx, msg: Message): Promise<Status | null> {
  try {
    return await ctx.api.status();
  } catch (e) {
    msg.error(failText(ctx.t, e));
    return null;
  }
}

export function announceScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  const text = h("textarea", { rows: 4, class: "input", required: true });
  const counter = h("p", { class: "hint counter", "aria-live": "off" }, t.count(0, 500));
  const msg = new Message();
  const send = h("button", { type: "submit", class: "btn primary" }, t.announceSend);
  const form = h("form", { class: "admin-form", novalidate: true }, field(t.announceText, text, h("p", { class: "hint" }, t.announceHint)), counter, h("div", { class: "form-actions" }, send), msg.el);
  text.addEventListener("input", () => {
    const n = codePoints(text.value.trim());
    counter.textContent = t.count(n, 500);
    counter.classList.toggle("over", n > 500);
  });
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    msg.clear();
    try {
      await busy(send, () => api.announce(text.value));
      msg.ok(t.announceSent);
      text.value = "";
      text.dispatchEvent(new Event("input"));
    } catch (err) {
      msg.error(failText(t, err));
      text.focus();
    }
  });
  return { el: h("div", { class: "admin-stack narrow" }, section(t.cards.announce, t.announceLead, form)) };
}

export function capacityScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  const num = () => h("input", { type: "number", min: 1, max: 32767, step: 1, inputmode: "numeric", class: "input short" });
  const max = num();
  const speakers = num();
  const podium = num();
  const msg = new Message();
  const save = h("button", { type: "submit", class: "btn primary" }, t.save);
  const form = h(
    "form",
    { class: "admin-form", novalidate: true },
    field(t.maxParticipants, max, `${t.maxParticipantsHint}（${t.rangeHint}）`),
    field(t.speakerLimit, speakers, `${t.speakerHint}（${t.rangeHint}）`),
    field(t.podiumLimit, podium, `${t.podiumHint}（${t.rangeHint}）`),
    h("div", { class: "form-actions" }, save),
    msg.el,
  );
  // What the number inputs hold: a number, or null for an empty or unreadable field (the
  // server then answers with its range message).
  const value = (i: HTMLInputElement) => (i.value.trim() === "" || !Number.isFinite(i.valueAsNumber) ? null : i.valueAsNumber);
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    msg.clear();
    try {
      const c = await busy(save, () => api.setCapacity({ max_participants: value(max), speaker_limit: value(speakers), podium_limit: value(podium) }));
      max.value = String(c.max_participants);
      speakers.value = String(c.speaker_limit);
      podium.value = String(c.podium_limit);
      msg.ok(t.capacitySaved(c));
    } catch (err) {
      msg.error(failText(t, err));
    }
  });
  void loadStatus(ctx, msg).then((s) => {
    if (!s) return;
    max.value = String(s.max_participants);
    speakers.value = String(s.speaker_limit);
    podium.value = String(s.podium_limit);
  });
  return { el: h("div", { class: "admin-stack narrow" }, section(t.cards.capacity, t.capacityLead, form)) };
}

export function authScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  let status: Status | null = null;

  // Way of entry.
  const modeMsg = new Message();
  const group = uid("mode");
  const radios = (["shared", "account"] as const).map((mode) => {
    const input = h("input", { type: "radio", name: group, value: mode, id: uid("mode") });
    const current = h("span", { class: "tag current", hidden: true }, t.modeCurrent);
    const need = h("p", { class: "hint need" });
    const label = h(
      "label",
      { class: "choice", for: input.id },
      input,
      h("span", { class: "choice-text" }, h("strong", {}, mode === "shared" ? t.modeShared : t.modeAccount, " ", current), h("span", { class: "hint" }, mode === "shared" ? t.modeSharedHelp : t.modeAccountHelp), need),
    );
    return { mode, input, current, need, label };
  });
  const apply = h("button", { type: "submit", class: "btn primary" }, t.modeApply);
  const legendId = uid("legend");
  const modeForm = h(
    "form",
    { class: "admin-form", novalidate: true },
    h("fieldset", { class: "choices" }, h("legend", { id: legendId, class: "sr-only" }, t.modeTitle), ...radios.map((r) => r.label)),
    h("div", { class: "form-actions" }, apply),
    modeMsg.el,
  );
  const chosen = () => radios.find((r) => r.input.checked)?.mode ?? null;
  const showMode = () => {
    if (!status) return;
    for (const r of radios) {
      r.current.hidden = status.auth_mode !== r.mode;
      r.need.textContent = r.mode === "account" ? (status.enabled_accounts > 0 ? t.enabledAccounts(status.enabled_accounts) : t.modeAccountNeeds) : status.shared_password_ready ? t.sharedReady : t.modeSharedNeeds;
      r.need.classList.toggle("warn", r.mode === "account" ? status.enabled_accounts === 0 : !status.shared_password_ready);
    }
    apply.disabled = chosen() === status.auth_mode;
  };
  for (const r of radios) r.input.addEventListener("change", showMode);
  modeForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    modeMsg.clear();
    const mode = chosen();
    if (!mode) return;
    const ok = await confirmAction(t, mode === "account" ? t.modeToAccountTitle : t.modeToSharedTitle, mode === "account" ? t.modeToAccountBody : t.modeToSharedBody, t.modeApply, mode === "account");
    if (!ok) return;
    try {
      const r = await busy(apply, () => api.setAuthMode(mode));
      if (status) status.auth_mode = r.auth_mode === "account" ? "account" : "shared";
      modeMsg.ok(t.modeApplied(r.auth_mode === "account" ? t.modeAccount : t.modeShared));
    } catch (err) {
      modeMsg.error(failText(t, err));
    }
    showMode();
  });

  // Shared room password.
  const room = h("input", { autocomplete: "new-password", class: "input", spellcheck: "false" });
  const roomCount = h("span", { class: "counter" });
  const roomMsg = new Message();
  const roomSave = h("button", { type: "submit", class: "btn primary" }, t.save);
  const roomForm = h("form", { class: "admin-form", novalidate: true }, passwordField(t, t.roomPasswordNew, room, t.roomPasswordHint), roomCount, h("div", { class: "form-actions" }, roomSave), roomMsg.el);
  const countRoom = () => (roomCount.textContent = room.value ? t.chars(codePoints(room.value.trim())) : "");
  room.addEventListener("input", countRoom);
  roomForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    roomMsg.clear();
    try {
      await busy(roomSave, () => api.setRoomPassword(room.value));
      room.value = "";
      countRoom();
      roomMsg.ok(t.roomPasswordSaved);
      if (status) status.shared_password_ready = true;
      showMode();
    } catch (err) {
      roomMsg.error(failText(t, err));
      room.focus();
    }
  });

  // Administrator password.
  const current = h("input", { type: "password", autocomplete: "current-password", class: "input" });
  const next = h("input", { type: "password", autocomplete: "new-password", class: "input" });
  const again = h("input", { type: "password", autocomplete: "new-password", class: "input" });
  const nextCount = h("span", { class: "counter" });
  const adminMsg = new Message();
  const adminSave = h("button", { type: "submit", class: "btn primary" }, t.save);
  const adminForm = h(
    "form",
    { class: "admin-form", novalidate: true },
    field(t.currentPassword, current),
    field(t.newPassword, next, t.adminPasswordHint),
    nextCount,
    field(t.newPasswordAgain, again),
    showSwitch(t.showPasswords, [current, next, again]),
    h("div", { class: "form-actions" }, adminSave),
    adminMsg.el,
  );
  next.addEventListener("input", () => (nextCount.textContent = next.value ? t.chars(codePoints(next.value.trim())) : ""));
  adminForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    adminMsg.clear();
    if (next.value !== again.value) {
      adminMsg.error(t.passwordsDiffer);
      again.focus();
      return;
    }
    try {
      await busy(adminSave, () => api.setAdminPassword(current.value, next.value));
      for (const i of [current, next, again]) i.value = "";
      nextCount.textContent = "";
      adminMsg.ok(t.adminPasswordSaved);
    } catch (err) {
      adminMsg.error(failText(t, err));
    }
  });

  void loadStatus(ctx, modeMsg).then((s) => {
    status = s;
    if (!s) return;
    for (const r of radios) r.input.checked = r.mode === s.auth_mode;
    showMode();
  });

  return {
    el: h(
      "div",
      { class: "admin-stack narrow" },
      section(t.modeTitle, undefined, modeForm),
      section(t.roomPassword, undefined, roomForm),
      section(t.adminPassword, undefined, adminForm),
    ),
  };
}

export function turnScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  const run = h("button", { type: "button", class: "btn primary" }, t.turnRun);
  const configured = h("p", { class: "hint turn-config" });
  const result = h("div", { class: "turn-result", role: "status", "aria-live": "polite" });
  const msg = new Message();
  run.addEventListener("click", async () => {
    msg.clear();
    fill(result, h("p", { class: "hint" }, t.turnRunning));
    try {
      const r = await busy(run, () => api.turnTest());
      if (r.ok) {
        const urls = r.urls ?? [];
        fill(
          result,
          h("p", { class: "turn-line" }, badge(t.turnOk, "ok"), " ", t.turnLatency(r.latency_ms), " · ", t.turnCredential(r.has_turn_credential)),
          h("h3", {}, t.turnUrls),
          urls.length ? h("ul", { class: "url-list" }, ...urls.map((u) => h("li", {}, h("code", {}, u)))) : h("p", { class: "hint" }, t.turnNoUrls),
        );
      } else {
        fill(result, h("p", { class: "turn-line" }, badge(t.turnFailed, "bad"), " ", t.turnLatency(r.latency_ms)), h("p", { class: "form-msg error" }, r.error));
      }
    } catch (err) {
      fill(result);
      msg.error(failText(t, err));
    }
  });
  void loadStatus(ctx, msg).then((s) => {
    if (s) configured.textContent = t.turnConfigured(s.turn_provider, s.turn_ttl);
  });
  return { el: h("div", { class: "admin-stack narrow" }, section(t.cards.turn, t.turnLead, configured, h("div", { class: "form-actions" }, run), result, msg.el)) };
}
