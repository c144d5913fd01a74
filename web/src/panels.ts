// The side panels of the room (chat, people, controls, the guide of an iframe zone), the
// avatar dialog and short notices. Everything the server sent is inserted as text.
import { makeAvatar } from "./avatar";
import { append, clear, h, icon } from "./dom";
import type { Locale, Texts } from "./locale";
import type { MapSpec, Zone } from "./protocol";
import type { Person } from "./scene";

type PanelKind = "chat" | "people" | "help" | "guide";

export interface PanelHost {
  sendChat(text: string): void;
  focusPerson(id: string): void;
  avatarChosen(avatar: string): void;
  closed(): void;
  mapId(): string;
  locale: Locale;
  /** A person's voice volume (0..1), or null when no slider belongs there. */
  volumeOf?(id: string): number | null;
  setVolume?(id: string, v: number): void;
}

const MAX_LINES = 300;
const GUIDE_PREFIX = "/map-guides/fieldbook.html#";

export class Panels {
  readonly el: HTMLElement;
  readonly unreadBadge: HTMLElement;
  private title: HTMLElement;
  private body: HTMLElement;
  private kind: PanelKind | null = null;
  private beforeGuide: PanelKind | null = null;
  private chatLog: HTMLElement;
  private chatInput: HTMLInputElement;
  private chatView: HTMLElement;
  private peopleView: HTMLElement;
  private peopleList: HTMLUListElement;
  private helpView: HTMLElement;
  private guideView: HTMLElement;
  private guideZone: Zone | null = null;
  private unread = 0;
  private lastActivity = new Map<string, number>();
  private toasts: HTMLElement;
  private dialog: HTMLDialogElement | null = null;

  constructor(
    private readonly t: Texts,
    private readonly host: PanelHost,
  ) {
    this.title = h("h2", { class: "panel-title", id: "panel-title" });
    this.body = h("div", { class: "panel-body" });
    this.el = h(
      "aside",
      { class: "panel", hidden: true, "aria-labelledby": "panel-title" },
      h("div", { class: "panel-head" }, this.title, h("button", { type: "button", class: "round", "aria-label": t.close, title: `${t.close} (Esc)`, onclick: () => this.close() }, icon("close"))),
      this.body,
    );
    this.unreadBadge = h("span", { class: "badge", hidden: true, "aria-hidden": "true" });

    this.chatLog = h("div", { class: "chat-log", role: "log", "aria-live": "polite", "aria-label": t.chatLog });
    this.chatInput = h("input", { type: "text", class: "chat-input", maxlength: 500, placeholder: t.chatPlaceholder, "aria-label": t.chatPlaceholder, enterkeyhint: "send" });
    const form = h(
      "form",
      { class: "chat-form" },
      this.chatInput,
      h("button", { type: "submit", class: "btn primary icon-only", "aria-label": t.send, title: t.send }, icon("send")),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const text = this.chatInput.value.trim();
      if (!text) return;
      this.host.sendChat(text);
      this.chatInput.value = "";
    });
    this.chatView = h("div", { class: "chat" }, h("p", { class: "hint chat-empty" }, t.chatEmpty), this.chatLog, form);

    this.peopleList = h("ul", { class: "people" });
    this.peopleView = h("div", {}, this.peopleList);

    const keys = h("dl", { class: "keys" });
    for (const [k, v] of t.shortcutsList) append(keys, h("dt", {}, h("kbd", {}, k)), h("dd", {}, v));
    this.helpView = h("div", { class: "help" }, h("img", { class: "guide-picture", src: "/assets/guide.webp", alt: t.guideAlt, width: 640, height: 300 }), keys);
    this.guideView = h("div", { class: "guide" });

    this.toasts = h("div", { class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(this.toasts);
  }

  get modalOpen(): boolean {
    return !!this.dialog?.open;
  }

  toggle(kind: PanelKind): void {
    if (this.kind === kind) this.close();
    else this.open(kind, kind === "chat");
  }

  open(kind: PanelKind, focus = false): void {
    if (kind !== "guide" && this.kind === "guide") this.beforeGuide = null;
    this.kind = kind;
    clear(this.body);
    const t = this.t;
    this.el.dataset.kind = kind;
    if (kind === "chat") {
      this.title.textContent = t.chat;
      this.body.append(this.chatView);
      this.unread = 0;
      this.unreadBadge.hidden = true;
      this.chatLog.scrollTop = this.chatLog.scrollHeight;
      if (focus) this.chatInput.focus();
    } else if (kind === "people") {
      this.title.textContent = t.participants;
      this.renderPeople();
      this.body.append(this.peopleView);
    } else if (kind === "help") {
      this.title.textContent = t.shortcuts;
      this.body.append(this.helpView);
    } else {
      this.title.textContent = this.guideZone?.label || t.guidePanel;
      this.body.append(this.guideView);
    }
    this.el.hidden = false;
    document.body.classList.add("panel-open");
  }

  close(): void {
    this.kind = null;
    this.el.hidden = true;
    clear(this.body);
    document.body.classList.remove("panel-open");
    this.host.closed();
  }

  /** Escape: the dialog first, then the panel. */
  closeTop(): boolean {
    if (this.dialog?.open) {
      this.dialog.close();
      return true;
    }
    if (this.kind) {
      this.close();
      return true;
    }
    return false;
  }

  addChat(from: string, name: string, text: string, mine: boolean): void {
    const t = this.t;
    const system = from === "system";
    const li = h(
      "div",
      { class: system ? "line announce" : mine ? "line mine" : "line" },
      h("span", { class: "who" }, system ? `${t.announcement} · ${name}` : name),
      h("span", { class: "text" }, text),
    );
    this.pushLine(li);
    if (system) this.toast(`${t.announcement}: ${text}`, 8000);
    if (this.kind !== "chat" && !mine) {
      this.unread++;
      this.unreadBadge.textContent = String(Math.min(this.unread, 99));
      this.unreadBadge.hidden = false;
    }
  }

  addActivity(id: string, name: string): void {
    const now = Date.now();
    if (now - (this.lastActivity.get(id) ?? 0) < 30000) return;
    this.lastActivity.set(id, now);
    this.pushLine(h("div", { class: "line away" }, this.t.chatAway(name)));
  }

  private pushLine(li: HTMLElement): void {
    const stick = this.chatLog.scrollHeight - this.chatLog.scrollTop - this.chatLog.clientHeight < 40;
    this.chatLog.append(li);
    this.chatView.classList.add("has-lines");
    while (this.chatLog.childElementCount > MAX_LINES) this.chatLog.firstElementChild?.remove();
    if (stick) this.chatLog.scrollTop = this.chatLog.scrollHeight;
  }

  private peopleArgs: [Map<string, Person>, string, MapSpec | null] | null = null;

  /** The list is rebuilt only while it is shown (and when it is opened). */
  updatePeople(people: Map<string, Person>, meId: string, map: MapSpec | null): void {
    this.peopleArgs = [people, meId, map];
    if (this.kind === "people") this.renderPeople();
  }

  private renderPeople(): void {
    if (!this.peopleArgs) return;
    const [people, meId, map] = this.peopleArgs;
    const t = this.t;
    const labels = new Map((map?.zones ?? []).map((z) => [z.id, z.label]));
    const list = [...people.values()].sort((a, b) => (a.id === meId ? -1 : b.id === meId ? 1 : a.name.localeCompare(b.name, "ja")));
    clear(this.peopleList);
    for (const p of list) {
      const zone = labels.get(p.zone);
      const state = p.muteLocked ? t.mutedLocked : p.muted ? t.muted : "";
      this.peopleList.append(
        h(
          "li",
          {},
          h(
            "button",
            { type: "button", class: "person", onclick: () => this.host.focusPerson(p.id) },
            h("span", { class: "person-name" }, p.name, p.id === meId ? h("span", { class: "me-tag" }, `（${t.you}）`) : null),
            h("span", { class: "person-meta" }, [zone, state].filter(Boolean).join(" · ")),
          ),
          this.volumeSlider(p),
        ),
      );
    }
  }

  private volumeSlider(p: Person): HTMLElement | null {
    const v = this.host.volumeOf?.(p.id);
    if (v === null || v === undefined) return null;
    const input = h("input", { type: "range", class: "person-volume", min: 0, max: 100, step: 5, value: Math.round(v * 100), "aria-label": this.t.voice.volume(p.name) });
    input.addEventListener("input", () => this.host.setVolume?.(p.id, Number(input.value) / 100));
    return input;
  }

  /** The guide or exhibit of the iframe zone you stand in; null when you left it. */
  setGuide(zone: Zone | null): void {
    const wasGuide = this.kind === "guide";
    this.guideZone = zone;
    if (!zone) {
      clear(this.guideView);
      if (wasGuide) {
        const back = this.beforeGuide;
        this.beforeGuide = null;
        if (back) this.open(back);
        else this.close();
      }
      return;
    }
    this.fillGuide(zone);
    if (!wasGuide) this.beforeGuide = this.kind;
    this.open("guide");
  }

  private fillGuide(zone: Zone): void {
    const t = this.t;
    const mapId = this.host.mapId();
    clear(this.guideView);
    if (zone.guide) this.guideView.append(h("p", { class: "guide-text" }, zone.guide));
    if (zone.material) {
      const url = `/maps/${encodeURIComponent(zone.material)}?map=${encodeURIComponent(mapId)}`;
      const name = zone.material_name || t.exhibit;
      this.guideView.append(h("p", { class: "guide-name" }, name));
      if (/\.(png|jpe?g|webp)$/i.test(zone.material)) this.guideView.append(h("img", { class: "exhibit", src: url, alt: name }));
      else this.guideView.append(h("iframe", { class: "guide-frame", src: url, title: name, sandbox: "", referrerpolicy: "no-referrer" }));
      this.guideView.append(h("a", { class: "open-tab", href: url, target: "_blank", rel: "noopener noreferrer" }, t.openInTab));
    }
    if (zone.url) {
      let src = zone.url;
      let sandbox = "allow-scripts allow-same-origin allow-popups allow-forms";
      if (zone.url.startsWith(GUIDE_PREFIX)) {
        // Our own guide page: its English twin for English readers; the map lets the server check the right to see it.
        const page = this.host.locale === "en" ? "/map-guides/fieldbook.en.html" : "/map-guides/fieldbook.html";
        src = `${page}?map=${encodeURIComponent(mapId)}#${zone.url.slice(GUIDE_PREFIX.length)}`;
        sandbox = "";
      } else if (!/^https?:\/\//i.test(zone.url)) {
        console.warn("[velmora] ignored a guide address that is not a web page:", zone.url);
        return;
      }
      this.guideView.append(h("iframe", { class: "guide-frame", src, title: zone.label || t.guidePanel, sandbox, referrerpolicy: "no-referrer" }));
      this.guideView.append(h("a", { class: "open-tab", href: src, target: "_blank", rel: "noopener noreferrer" }, t.openInTab));
    }
  }

  toast(text: string, ms = 4000): void {
    const el = h("div", { class: "toast" }, text);
    this.toasts.append(el);
    window.setTimeout(() => el.remove(), ms);
  }

  dispose(): void {
    this.toasts.remove();
    this.dialog?.remove();
    document.body.classList.remove("panel-open");
  }

  /** The avatar dialog: choose a picture, place it in the square, save a small JPEG. */
  openAvatar(current: string): void {
    const t = this.t;
    this.dialog?.remove();
    const size = 240;
    const canvas = h("canvas", { class: "crop", width: size * 2, height: size * 2, "aria-label": t.avatarLead });
    const zoom = h("input", { type: "range", min: 1, max: 4, step: 0.01, value: 1, "aria-label": t.avatarZoom });
    const error = h("p", { class: "error", role: "alert" });
    const file = h("input", { type: "file", accept: "image/*", class: "sr-only", id: "avatar-file" });
    const save = h("button", { type: "button", class: "btn primary", disabled: true }, t.avatarSave);
    let bitmap: ImageBitmap | null = null;
    let ox = 0, oy = 0;
    const draw = () => {
      const ctx = canvas.getContext("2d")!;
      ctx.fillStyle = "#e9e3d8";
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      if (!bitmap) return;
      const z = Number(zoom.value);
      const base = canvas.width / Math.min(bitmap.width, bitmap.height);
      const w = bitmap.width * base * z, hh = bitmap.height * base * z;
      ox = Math.min(0, Math.max(canvas.width - w, ox));
      oy = Math.min(0, Math.max(canvas.height - hh, oy));
      ctx.drawImage(bitmap, ox, oy, w, hh);
    };
    const centre = () => {
      if (!bitmap) return;
      const base = canvas.width / Math.min(bitmap.width, bitmap.height);
      ox = (canvas.width - bitmap.width * base) / 2;
      oy = (canvas.height - bitmap.height * base) / 2;
    };
    file.addEventListener("change", async () => {
      const f = file.files?.[0];
      if (!f) return;
      try {
        bitmap = await createImageBitmap(f);
        zoom.value = "1";
        centre();
        draw();
        error.textContent = "";
        save.disabled = false;
      } catch {
        error.textContent = t.avatarBad;
      }
    });
    zoom.addEventListener("input", draw);
    let drag: { x: number; y: number } | null = null;
    canvas.addEventListener("pointerdown", (e) => { drag = { x: e.clientX, y: e.clientY }; canvas.setPointerCapture(e.pointerId); });
    canvas.addEventListener("pointermove", (e) => {
      if (!drag) return;
      ox += (e.clientX - drag.x) * 2;
      oy += (e.clientY - drag.y) * 2;
      drag = { x: e.clientX, y: e.clientY };
      draw();
    });
    canvas.addEventListener("pointerup", () => (drag = null));
    save.addEventListener("click", () => {
      const a = makeAvatar(canvas);
      if (!a) {
        error.textContent = t.avatarBad;
        return;
      }
      this.host.avatarChosen(a);
      dialog.close();
    });
    const dialog = h(
      "dialog",
      { class: "dialog", "aria-labelledby": "avatar-title" },
      h("h2", { id: "avatar-title" }, t.avatarTitle),
      h("p", { class: "hint" }, t.avatarLead),
      canvas,
      h("label", { class: "zoom-label" }, t.avatarZoom, zoom),
      error,
      h(
        "div",
        { class: "dialog-actions" },
        h("label", { class: "btn", for: "avatar-file", tabindex: 0, onkeydown: (e: Event) => { if ((e as KeyboardEvent).key === "Enter" || (e as KeyboardEvent).key === " ") { e.preventDefault(); file.click(); } } }, t.avatarChoose),
        file,
        current ? h("button", { type: "button", class: "btn ghost", onclick: () => { this.host.avatarChosen(""); dialog.close(); } }, t.avatarRemove) : null,
        h("span", { class: "spacer" }),
        h("button", { type: "button", class: "btn ghost", onclick: () => dialog.close() }, t.cancel),
        save,
      ),
    ) as HTMLDialogElement;
    dialog.addEventListener("close", () => {
      bitmap?.close();
      dialog.remove();
      this.host.closed();
    });
    this.dialog = dialog;
    document.body.append(dialog);
    draw();
    if (current) {
      // Show the picture in use until another is chosen.
      fetch(`data:image/jpeg;base64,${current}`)
        .then((r) => r.blob())
        .then((b) => createImageBitmap(b))
        .then((bm) => {
          if (bitmap) return bm.close();
          bitmap = bm;
          centre();
          draw();
        })
        .catch(() => {});
    }
    dialog.showModal();
  }
}
