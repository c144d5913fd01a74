// The voice of the room: the microphone button and its menu, the one media connection to the
// server (the server always offers; we answer), the voices we receive, who is speaking, and
// the reports of what keeps voice from working.
import { logBadInput } from "./connection";
import { clear, h } from "./dom";
import type { Texts } from "./locale";
import {
  sfuAnswer,
  sfuCandidate,
  sfuStart,
  sfuStop,
  voiceStatusMessage,
  type AudioProfile,
  type CandidateInit,
  type IceServer,
  type SfuMessage,
  type VoiceIssue,
} from "./protocol";
import { restartDelay, withPacketTime } from "./voicemath";

export interface VoiceHost {
  t: Texts;
  /** Sends on the room connection; false while there is none. */
  send(text: string): boolean;
  /** The microphone was muted or unmuted; the page carries the flag with its moves. */
  mutedChanged(muted: boolean): void;
  /** The set of people heard speaking right now; called only when it changes. */
  speakingChanged(ids: ReadonlySet<string>): void;
  /** Volume from where a speaker stands relative to us (1 where no fade applies). */
  placeGain(id: string): number;
  toast(text: string): void;
}

const DEVICE_KEY = "velmora.microphone";
/** RFC 6464 level (0..1, linear) above which somebody counts as speaking. */
const SPEAKING_LEVEL = 0.02;
/** Our own level (RMS of the samples) above which we count as speaking. */
const OWN_SPEAKING_RMS = 0.015;
const POLL_MS = 250;
/** The server offers at once after a start; silence this long means it did not hear us. */
const OFFER_WAIT_MS = 10000;
const METER_MS = 100;

interface Remote {
  el: HTMLAudioElement;
  stream: MediaStream;
  receiver: RTCRtpReceiver;
}

type State = "off" | "starting" | "on";

export class Voice {
  readonly el: HTMLElement;
  private button: HTMLButtonElement;
  private buttonText: HTMLElement;
  private moreBtn: HTMLButtonElement;
  private menu: HTMLElement;
  private statusEl: HTMLElement;
  private unlockBtn: HTMLButtonElement;
  private audioBox: HTMLElement;

  private state: State = "off";
  private muted = true;
  private locked = false;
  private lockMessage = "";
  private stream: MediaStream | null = null;
  private track: MediaStreamTrack | null = null;
  private pc: RTCPeerConnection | null = null;
  private sender: RTCRtpSender | null = null;
  private session = "";
  private chain: Promise<void> = Promise.resolve();
  private ice: IceServer[] = [];
  private online = false;
  private issue: VoiceIssue = "";
  private sentIssue: VoiceIssue | null = null;
  private attempt = 0;
  private restartTimer = 0;
  private offerTimer = 0;
  private remotes = new Map<string, Remote>();
  private volumes = new Map<string, number>();
  private speaking = new Set<string>();
  private pollTimer = 0;
  private selfId = "";
  private ownLevel = 0;
  private audioCtx: AudioContext | null = null;
  private analyser: AnalyserNode | null = null;
  private meterSource: MediaStreamAudioSourceNode | null = null;
  private meterTimer = 0;
  private meterBuf: Float32Array<ArrayBuffer> | null = null;
  private blocked = false;
  /** The quality of the last offer we answered. */
  lastQuality: AudioProfile | null = null;
  private onVisibility = () => this.schedule();
  private onOutside = (e: Event) => {
    if (!this.menu.hidden && !this.el.contains(e.target as Node)) this.closeMenu();
  };

  constructor(private readonly host: VoiceHost) {
    const t = host.t.voice;
    this.buttonText = h("span", { class: "label mic-state" }, t.off);
    this.button = h(
      "button",
      // The name is what the button shows ("マイク" for screen readers, then its state).
      { class: "btn bar-btn mic-btn", type: "button", "aria-pressed": "false", "aria-keyshortcuts": "V", onclick: () => void this.toggle() },
      micIcon(true),
      h("span", { class: "sr-only" }, `${t.mic} `),
      this.buttonText,
    );
    this.moreBtn = h("button", { class: "btn bar-btn mic-more", type: "button", "aria-label": t.settings, title: t.settings, "aria-expanded": "false", "aria-haspopup": "true", onclick: () => void this.toggleMenu() }, chevron());
    this.menu = h("div", { class: "voice-menu", hidden: true, role: "group", "aria-label": t.settings });
    this.statusEl = h("p", { class: "voice-status", role: "status", "aria-live": "polite" });
    this.unlockBtn = h("button", { class: "btn voice-unlock", type: "button", hidden: true, title: t.unlockHint, onclick: () => void this.unlockAudio() }, t.unlock);
    this.audioBox = h("div", { class: "voice-audio", hidden: true });
    this.el = h("div", { class: "voice" }, h("div", { class: "mic-group" }, this.button, this.moreBtn), this.menu, this.statusEl, this.unlockBtn, this.audioBox);
    document.addEventListener("visibilitychange", this.onVisibility);
    document.addEventListener("pointerdown", this.onOutside);
    this.render();
  }

  get isMuted(): boolean {
    return this.muted;
  }

  /** Our user id in the room, so our own speaking shows too. */
  setSelf(id: string): void {
    this.selfId = id;
  }

  // --- the button ------------------------------------------------------------------------

  async toggle(): Promise<void> {
    if (this.locked) {
      this.host.toast(this.lockMessage || this.host.t.mutedLocked);
      return;
    }
    if (this.muted) await this.unmute();
    else this.mute();
  }

  private async unmute(): Promise<void> {
    if (this.state === "off") {
      if (!(await this.turnOn())) return;
    }
    if (!this.track || this.locked) return;
    this.track.enabled = true;
    this.muted = false;
    void this.wireTrack();
    this.host.mutedChanged(false);
    this.render();
  }

  mute(): void {
    // Disabling the track silences it at once; taking it off the sender then stops the
    // packets altogether (no renegotiation either way).
    if (this.track) this.track.enabled = false;
    const was = this.muted;
    this.muted = true;
    void this.wireTrack();
    if (!was) this.host.mutedChanged(true);
    this.render();
  }

  /** Puts the microphone on the sender while unmuted, nothing while muted. */
  private async wireTrack(): Promise<void> {
    const s = this.sender;
    const want = this.muted ? null : this.track;
    if (!s || s.track === want) return;
    await s.replaceTrack(want).catch((e) => logBadInput("microphone on the connection", String(e)));
  }

  /** Asks for the microphone and the media connection. False when voice cannot work here. */
  private async turnOn(): Promise<boolean> {
    if (!window.isSecureContext) return this.fail("insecure");
    if (typeof RTCPeerConnection !== "function") return this.fail("webrtc");
    if (!navigator.mediaDevices?.getUserMedia) return this.fail("microphone");
    this.state = "starting";
    this.render();
    try {
      await this.openMicrophone(localStorage.getItem(DEVICE_KEY) ?? "");
    } catch (e) {
      logBadInput("microphone", e instanceof Error ? e.name : String(e));
      this.state = "off";
      return this.fail("microphone");
    }
    this.state = "on";
    this.attempt = 0;
    this.report("");
    this.sendStart();
    this.render();
    return true;
  }

  private fail(issue: VoiceIssue): false {
    this.report(issue);
    this.render();
    return false;
  }

  /** Voice off: the server ends our media connection and the microphone is released. */
  turnOff(): void {
    if (this.session) this.host.send(sfuStop(this.session));
    this.closePeer();
    this.session = "";
    this.releaseMicrophone();
    this.state = "off";
    window.clearTimeout(this.restartTimer);
    window.clearTimeout(this.offerTimer);
    this.mute();
    this.report("");
    this.closeMenu();
    this.render();
  }

  private async openMicrophone(deviceId: string): Promise<void> {
    const base = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: deviceId ? { ...base, deviceId: { exact: deviceId } } : base });
    } catch (e) {
      // A remembered device that is gone: fall back to the default one.
      if (!deviceId || !(e instanceof Error) || (e.name !== "OverconstrainedError" && e.name !== "NotFoundError")) throw e;
      localStorage.removeItem(DEVICE_KEY);
      stream = await navigator.mediaDevices.getUserMedia({ audio: base });
    }
    const track = stream.getAudioTracks()[0];
    if (!track) {
      stream.getTracks().forEach((x) => x.stop());
      throw new Error("no audio track");
    }
    track.enabled = !this.muted;
    const old = this.track;
    this.stream = stream;
    this.track = track;
    await this.wireTrack();
    old?.stop();
    this.connectMeter();
  }

  private releaseMicrophone(): void {
    this.stream?.getTracks().forEach((x) => x.stop());
    this.stream = null;
    this.track = null;
    this.meterSource?.disconnect();
    this.meterSource = null;
    this.schedule();
  }

  // --- the room connection ---------------------------------------------------------------

  /** The room connection is (again) up: a fresh server side knows nothing of our voice. */
  connected(ice: IceServer[]): void {
    this.online = true;
    this.ice = ice;
    this.sentIssue = "";
    this.closePeer();
    this.session = "";
    this.attempt = 0;
    window.clearTimeout(this.restartTimer);
    window.clearTimeout(this.offerTimer);
    if (this.state === "on") {
      this.issue = "connection";
      this.sendStart();
    }
    this.report(this.issue);
  }

  /** The room connection dropped; the page reconnects by itself and calls `connected`. */
  disconnected(): void {
    this.online = false;
    this.sentIssue = null;
    window.clearTimeout(this.restartTimer);
    window.clearTimeout(this.offerTimer);
    this.closePeer();
    this.session = "";
    if (this.state === "on") this.report("connection");
  }

  setIceServers(list: IceServer[]): void {
    this.ice = list;
    if (!this.pc) return;
    try {
      this.pc.setConfiguration({ ...this.pc.getConfiguration(), iceServers: rtcServers(list) });
    } catch (e) {
      logBadInput("ICE server update", String(e));
    }
  }

  /** The administrator locked (or released) our microphone. */
  forceMute(locked: boolean, message: string): void {
    this.locked = locked;
    this.lockMessage = locked ? message : "";
    this.mute();
    this.render();
  }

  private sendStart(): void {
    window.clearTimeout(this.offerTimer);
    if (!this.online || !this.host.send(sfuStart())) return;
    this.offerTimer = window.setTimeout(() => {
      if (this.state === "on" && !this.session) this.scheduleRestart();
    }, OFFER_WAIT_MS);
  }

  onSignal(m: SfuMessage): void {
    switch (m.action) {
      case "offer":
        if (this.state !== "on") {
          // The server still holds a connection that we no longer want.
          this.host.send(sfuStop(m.session));
          return;
        }
        window.clearTimeout(this.offerTimer);
        if (m.session !== this.session) {
          this.closePeer();
          this.session = m.session;
        }
        this.enqueue(() => this.answer(m.session, m.sdp, m.quality));
        return;
      case "candidate":
        if (m.session !== this.session) return;
        this.enqueue(() => this.addCandidate(m.session, m.candidate));
        return;
      case "closed":
        if (m.session !== this.session) return;
        this.closePeer();
        this.session = "";
        if (this.state === "on") this.scheduleRestart();
        return;
    }
  }

  /** Offers, answers and candidates are handled one at a time, in arrival order. */
  private enqueue(job: () => Promise<void>): void {
    this.chain = this.chain.then(job).catch((e) => logBadInput("voice signalling", String(e)));
  }

  private async answer(session: string, sdp: string, quality: AudioProfile | null): Promise<void> {
    if (session !== this.session || this.state !== "on") return;
    const pc = this.pc ?? this.makePeer();
    try {
      await pc.setRemoteDescription({ type: "offer", sdp: quality ? withPacketTime(sdp, quality.packetMs) : sdp });
      if (pc !== this.pc) return;
      // The first audio section is where the server receives our microphone.
      const tr = pc.getTransceivers().find((x) => x.mid !== null && x.mid === firstMid(sdp)) ?? pc.getTransceivers()[0];
      if (tr) {
        if (tr.direction !== "sendonly") tr.direction = "sendonly";
        this.sender = tr.sender;
        await this.wireTrack();
      }
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (pc !== this.pc) return;
      const local = pc.localDescription?.sdp ?? answer.sdp ?? "";
      this.host.send(sfuAnswer(session, quality ? withPacketTime(local, quality.packetMs) : local));
      this.lastQuality = quality;
      if (quality) await this.applyBitrate(quality.maxBitrate);
      this.pruneRemotes();
    } catch (e) {
      if (pc !== this.pc) return;
      logBadInput("voice offer", e instanceof Error ? e.message : String(e));
      this.host.send(sfuStop(session));
      this.closePeer();
      this.session = "";
      this.scheduleRestart();
    }
  }

  private async applyBitrate(maxBitrate: number): Promise<void> {
    const s = this.sender;
    if (!s) return;
    const p = s.getParameters();
    if (!p.encodings || p.encodings.length === 0) p.encodings = [{}];
    if (p.encodings[0].maxBitrate === maxBitrate) return;
    p.encodings[0].maxBitrate = maxBitrate;
    await s.setParameters(p).catch((e) => logBadInput("audio bitrate", String(e)));
  }

  private async addCandidate(session: string, c: CandidateInit): Promise<void> {
    // Candidates follow their offer in the queue, so the remote description is there.
    if (session !== this.session || !this.pc?.remoteDescription) return;
    await this.pc.addIceCandidate(c).catch((e) => logBadInput("ICE candidate", String(e)));
  }

  private makePeer(): RTCPeerConnection {
    const pc = new RTCPeerConnection({ iceServers: rtcServers(this.ice) });
    this.pc = pc;
    const session = this.session;
    pc.onicecandidate = (e) => {
      if (e.candidate && pc === this.pc && e.candidate.candidate) this.host.send(sfuCandidate(session, e.candidate.toJSON() as CandidateInit));
    };
    pc.ontrack = (e) => {
      if (pc === this.pc) this.addRemote(e);
    };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      if (pc.connectionState === "connected") {
        this.attempt = 0;
        this.report("");
      } else if (pc.connectionState === "failed") {
        this.host.send(sfuStop(session));
        this.closePeer();
        this.session = "";
        this.scheduleRestart();
      }
    };
    return pc;
  }

  private closePeer(): void {
    const pc = this.pc;
    this.pc = null;
    this.sender = null;
    if (pc) pc.close();
    for (const id of [...this.remotes.keys()]) this.removeRemote(id);
  }

  private scheduleRestart(): void {
    this.report("connection");
    window.clearTimeout(this.restartTimer);
    window.clearTimeout(this.offerTimer);
    const delay = restartDelay(this.attempt++);
    this.restartTimer = window.setTimeout(() => {
      if (this.state === "on" && !this.session) this.sendStart();
    }, delay);
  }

  private report(issue: VoiceIssue): void {
    this.issue = issue;
    if (this.sentIssue !== issue && this.online && this.host.send(voiceStatusMessage(issue))) this.sentIssue = issue;
    this.render();
  }

  // --- voices we hear --------------------------------------------------------------------

  private addRemote(e: RTCTrackEvent): void {
    const stream = e.streams[0];
    if (!stream || e.track.kind !== "audio") return;
    // The stream id is the speaker's user id.
    const id = stream.id;
    const old = this.remotes.get(id);
    if (old && old.stream === stream && old.el.isConnected) {
      old.receiver = e.receiver;
      return;
    }
    if (old) this.removeRemote(id);
    const el = h("audio", { autoplay: true, "data-speaker": id });
    el.srcObject = stream;
    this.audioBox.append(el);
    const r: Remote = { el, stream, receiver: e.receiver };
    this.remotes.set(id, r);
    stream.onremovetrack = () => {
      if (this.remotes.get(id) === r && !stream.getAudioTracks().some((x) => x.readyState === "live")) this.removeRemote(id);
    };
    e.track.addEventListener("ended", () => stream.onremovetrack?.(new MediaStreamTrackEvent("removetrack", { track: e.track })));
    this.applyGain(id, r);
    el.play().catch((err) => {
      if (err instanceof Error && err.name === "NotAllowedError") {
        this.blocked = true;
        this.render();
      }
    });
    this.schedule();
  }

  private removeRemote(id: string): void {
    const r = this.remotes.get(id);
    if (!r) return;
    this.remotes.delete(id);
    r.el.srcObject = null;
    r.el.remove();
    if (this.speaking.delete(id)) this.host.speakingChanged(this.speaking);
    if (this.remotes.size === 0 && this.blocked) {
      this.blocked = false;
      this.render();
    }
    this.schedule();
  }

  /** After each answer: a stream whose tracks all went means that speaker is gone. */
  private pruneRemotes(): void {
    for (const [id, r] of this.remotes) {
      if (!r.stream.getAudioTracks().some((x) => x.readyState === "live")) this.removeRemote(id);
    }
  }

  private async unlockAudio(): Promise<void> {
    let ok = true;
    for (const r of this.remotes.values()) await r.el.play().catch(() => (ok = false));
    this.blocked = !ok;
    this.render();
  }

  /** A person's own volume (0..1) from the participant list; null while we hear nobody. */
  volumeOf(id: string): number | null {
    if (this.state !== "on" || id === this.selfId) return null;
    return this.volumes.get(id) ?? 1;
  }

  setVolume(id: string, v: number): void {
    this.volumes.set(id, Math.max(0, Math.min(1, v)));
    const r = this.remotes.get(id);
    if (r) this.applyGain(id, r);
  }

  private applyGain(id: string, r: Remote): void {
    const v = Math.max(0, Math.min(1, this.host.placeGain(id) * (this.volumes.get(id) ?? 1)));
    if (Math.abs(r.el.volume - v) > 0.01) r.el.volume = v;
  }

  // --- levels: the meter on the button and the speaking marks ----------------------------

  /** Starts or stops the periodic work: only what is needed, never while the page is hidden. */
  private schedule(): void {
    const visible = document.visibilityState !== "hidden";
    const meter = visible && !this.muted && !!this.track;
    if (meter && !this.meterTimer) this.meterTimer = window.setInterval(() => this.measureOwn(), METER_MS);
    if (!meter && this.meterTimer) {
      window.clearInterval(this.meterTimer);
      this.meterTimer = 0;
      this.ownLevel = 0;
      this.button.style.setProperty("--level", "0");
    }
    const poll = visible && (this.remotes.size > 0 || meter);
    if (poll && !this.pollTimer) this.pollTimer = window.setInterval(() => void this.poll(), POLL_MS);
    if (!poll && this.pollTimer) {
      window.clearInterval(this.pollTimer);
      this.pollTimer = 0;
      if (this.speaking.size) {
        this.speaking.clear();
        this.host.speakingChanged(this.speaking);
      }
    }
  }

  private connectMeter(): void {
    if (!this.stream) return;
    try {
      this.audioCtx ??= new AudioContext();
      if (!this.analyser) {
        this.analyser = this.audioCtx.createAnalyser();
        this.analyser.fftSize = 512;
        this.meterBuf = new Float32Array(this.analyser.fftSize);
      }
      this.meterSource?.disconnect();
      this.meterSource = this.audioCtx.createMediaStreamSource(this.stream);
      this.meterSource.connect(this.analyser);
    } catch (e) {
      logBadInput("level meter", String(e));
    }
  }

  private measureOwn(): void {
    if (!this.analyser || !this.meterBuf) return;
    if (this.audioCtx?.state === "suspended") void this.audioCtx.resume();
    this.analyser.getFloatTimeDomainData(this.meterBuf);
    let sum = 0;
    for (const v of this.meterBuf) sum += v * v;
    this.ownLevel = Math.sqrt(sum / this.meterBuf.length);
    this.button.style.setProperty("--level", Math.min(1, this.ownLevel * 6).toFixed(2));
  }

  private polling = false;

  private async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      const now = new Set<string>();
      for (const [id, r] of [...this.remotes]) {
        this.applyGain(id, r);
        if ((await levelOf(r.receiver)) > SPEAKING_LEVEL) now.add(id);
      }
      if (this.selfId && !this.muted && this.ownLevel > OWN_SPEAKING_RMS) now.add(this.selfId);
      for (const id of now) if (id !== this.selfId && !this.remotes.has(id)) now.delete(id); // went while we measured
      if (now.size !== this.speaking.size || [...now].some((id) => !this.speaking.has(id))) {
        this.speaking = now;
        this.host.speakingChanged(now);
      }
    } finally {
      this.polling = false;
    }
  }

  // --- the menu --------------------------------------------------------------------------

  private async toggleMenu(): Promise<void> {
    if (!this.menu.hidden) return this.closeMenu();
    await this.fillMenu();
    this.menu.hidden = false;
    this.moreBtn.setAttribute("aria-expanded", "true");
    (this.menu.querySelector("input:checked, input, button") as HTMLElement | null)?.focus();
  }

  private closeMenu(): void {
    if (this.menu.hidden) return;
    this.menu.hidden = true;
    this.moreBtn.setAttribute("aria-expanded", "false");
  }

  private async fillMenu(): Promise<void> {
    const t = this.host.t.voice;
    clear(this.menu);
    let devices: MediaDeviceInfo[] = [];
    try {
      devices = (await navigator.mediaDevices?.enumerateDevices()) ?? [];
    } catch {
      devices = [];
    }
    const inputs = devices.filter((d) => d.kind === "audioinput");
    const current = this.track?.getSettings().deviceId ?? localStorage.getItem(DEVICE_KEY) ?? "";
    const list = h("fieldset", { class: "device-list" }, h("legend", {}, t.device));
    if (inputs.length === 0) list.append(h("p", { class: "hint" }, t.noDevices));
    inputs.forEach((d, i) => {
      const input = h("input", { type: "radio", name: "voice-device", value: d.deviceId, checked: d.deviceId === current || (!current && i === 0) });
      input.addEventListener("change", () => void this.chooseDevice(d.deviceId));
      input.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          this.closeMenu();
          this.moreBtn.focus();
        }
      });
      list.append(h("label", { class: "device" }, input, h("span", {}, d.label || t.deviceN(i + 1))));
    });
    this.menu.append(list);
    if (this.state !== "off") this.menu.append(h("button", { class: "btn ghost voice-off", type: "button", onclick: () => this.turnOff() }, t.turnOff));
    else this.menu.append(h("p", { class: "hint" }, t.offHint));
  }

  private async chooseDevice(deviceId: string): Promise<void> {
    localStorage.setItem(DEVICE_KEY, deviceId);
    if (!this.track) return;
    try {
      await this.openMicrophone(deviceId);
    } catch (e) {
      logBadInput("microphone change", e instanceof Error ? e.name : String(e));
      this.report("microphone");
    }
  }

  // --- drawing ---------------------------------------------------------------------------

  private render(): void {
    const t = this.host.t.voice;
    const live = !this.muted && this.state === "on";
    this.button.setAttribute("aria-pressed", String(live));
    this.button.classList.toggle("live", live);
    this.button.classList.toggle("locked", this.locked);
    if (this.locked) this.button.setAttribute("aria-disabled", "true");
    else this.button.removeAttribute("aria-disabled");
    this.button.title = this.locked ? this.lockMessage || this.host.t.mutedLocked : `${t.mic} (V)`;
    this.button.replaceChild(micIcon(!live), this.button.firstChild as Node);
    this.buttonText.textContent = this.locked ? t.locked : this.state === "starting" ? t.starting : live ? t.on : t.off;
    const text = this.locked ? this.lockMessage || this.host.t.mutedLocked : this.issue ? (t.issue[this.issue] ?? "") : "";
    this.statusEl.textContent = text;
    this.statusEl.hidden = !text;
    this.statusEl.className = `voice-status${this.locked ? " is-locked" : this.issue === "connection" ? " is-waiting" : this.issue ? " is-problem" : ""}`;
    this.unlockBtn.hidden = !this.blocked;
    this.schedule();
  }

  /** A read-only summary for measurements and browser tests. */
  describe(): { state: State; muted: boolean; locked: boolean; session: string; issue: VoiceIssue; maxBitrate: number | null; speakers: string[]; iceUrls: string[] } {
    const enc = this.sender?.getParameters().encodings?.[0];
    const iceUrls = (this.pc?.getConfiguration().iceServers ?? []).flatMap((s) => (typeof s.urls === "string" ? [s.urls] : s.urls));
    return { state: this.state, muted: this.muted, locked: this.locked, session: this.session, issue: this.issue, maxBitrate: enc?.maxBitrate ?? null, speakers: [...this.remotes.keys()], iceUrls };
  }

  /** Packets our microphone has sent on the current connection, with the statistics' time (ms). */
  async packetsSent(): Promise<{ packets: number; at: number }> {
    const out = { packets: 0, at: 0 };
    if (!this.sender) return out;
    (await this.sender.getStats()).forEach((r: { type: string; packetsSent?: number; timestamp: number }) => {
      if (r.type !== "outbound-rtp") return;
      out.packets += r.packetsSent ?? 0;
      out.at = r.timestamp;
    });
    return out;
  }

  dispose(): void {
    window.clearTimeout(this.restartTimer);
    window.clearTimeout(this.offerTimer);
    document.removeEventListener("visibilitychange", this.onVisibility);
    document.removeEventListener("pointerdown", this.onOutside);
    this.closePeer();
    this.releaseMicrophone();
    this.state = "off";
    this.muted = true;
    this.schedule();
    void this.audioCtx?.close().catch(() => undefined);
    this.audioCtx = null;
  }
}

/**
 * The level (0..1) of what a receiver plays: from the packets' level header where the
 * connection carries one (cheap), else from the decoder's statistics.
 */
async function levelOf(r: RTCRtpReceiver): Promise<number> {
  let level: number | undefined;
  for (const s of r.getSynchronizationSources()) if (s.audioLevel !== undefined) level = Math.max(level ?? 0, s.audioLevel);
  if (level !== undefined) return level;
  let fromStats = 0;
  try {
    (await r.getStats()).forEach((x: { type: string; audioLevel?: number }) => {
      if (x.type === "inbound-rtp" && typeof x.audioLevel === "number") fromStats = Math.max(fromStats, x.audioLevel);
    });
  } catch {
    return 0;
  }
  return fromStats;
}

function rtcServers(list: IceServer[]): RTCIceServer[] {
  return list.map((s) => ({ urls: s.urls, ...(s.username ? { username: s.username } : {}), ...(s.credential ? { credential: s.credential } : {}) }));
}

/** The mid of the first media section of an SDP, or null. */
function firstMid(sdp: string): string | null {
  let inMedia = false;
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith("m=")) {
      if (inMedia) return null;
      inMedia = true;
    } else if (inMedia && line.startsWith("a=mid:")) return line.slice(6).trim();
  }
  return null;
}

const SVG_NS = "http://www.w3.org/2000/svg";

function svgIcon(paths: string[]): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  for (const d of paths) {
    const p = document.createElementNS(SVG_NS, "path");
    p.setAttribute("d", d);
    svg.append(p);
  }
  return svg;
}

function micIcon(off: boolean): SVGSVGElement {
  const body = ["M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z", "M5.5 11a6.5 6.5 0 0 0 13 0", "M12 17.5V21", "M9 21h6"];
  return svgIcon(off ? [...body, "M4 4l16 16"] : body);
}

function chevron(): SVGSVGElement {
  return svgIcon(["M7 10l5 5 5-5"]);
}
