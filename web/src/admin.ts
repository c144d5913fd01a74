// The administration route. Its screens are loaded only on this route so that the room's
// first load stays small; the screens themselves grow here.
import { h } from "./dom";
import type { Texts } from "./locale";

export function mountAdmin(t: Texts): HTMLElement {
  document.title = `${t.admin} · ${t.title}`;
  return h(
    "main",
    { class: "admin" },
    h("header", { class: "admin-head" }, h("h1", {}, t.admin), h("a", { class: "btn ghost", href: "/" }, t.backToEntrance)),
    h("p", { class: "hint" }, t.adminLead),
  );
}
