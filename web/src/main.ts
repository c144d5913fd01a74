import "./styles.css";
import { pickLocale, texts } from "./locale";

const locale = pickLocale(navigator.languages ?? [navigator.language]);
const t = texts[locale];
document.documentElement.lang = locale;
document.title = t.title;

const title = document.getElementById("title");
const lead = document.getElementById("lead");
if (title) title.textContent = t.title;
if (lead) lead.textContent = t.lead;

const status = document.createElement("p");
status.className = "notice";
status.textContent = t.preparing;
document.querySelector(".card")?.append(status);
