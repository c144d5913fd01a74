// The administration screens through the real server: an administrator signs in, sees two
// participants on the live screen, locks one microphone (that participant's page shows the
// lock), removes the other, imports accounts from CSV and downloads them again, goes to
// the accounts and back, and reads the day's log. Each screen is checked with axe-core, at
// desktop and phone sizes; with VELMORA_SHOTS=<dir> the screens are saved as pictures.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { axe, BINARY, enter, launchBrowser, newPage, PASSWORD, startServer, until } from "./harness.mjs";

const ADMIN_PASSWORD = "e2e-admin-pass-9";
const SHOTS = process.env.VELMORA_SHOTS;
const PHONE = { width: 390, height: 844 };

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer({ extra: [`admin_password: ${ADMIN_PASSWORD}`] });
  // A server without the administration API would answer its routes with the client page.
  const r = await fetch(`${server.url}/api/admin/session`);
  assert.match(r.headers.get("content-type") ?? "", /application\/json/, `GET /api/admin/session answered ${r.status}`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function shot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: join(SHOTS, `admin-${name}-${size.width}.png`) });
}

/** The requests a page sends to the administration API, method and header included. */
function recordRequests(page) {
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/admin/")) seen.push({ method: r.method(), path: u.pathname, header: r.headers()["x-velmora-admin"] ?? null, type: r.headers()["content-type"] ?? null });
  });
  return seen;
}

async function signInAdmin(page) {
  await page.goto(`${server.url}/admin`);
  await page.getByLabel("管理者パスワード").fill(ADMIN_PASSWORD);
  await page.getByRole("button", { name: "ログイン" }).click();
  await page.getByRole("navigation", { name: "管理メニュー" }).waitFor();
}

async function download(page, click) {
  const [dl] = await Promise.all([page.waitForEvent("download"), click()]);
  return { name: dl.suggestedFilename(), text: readFileSync(await dl.path(), "utf8") };
}

describe("the administrator's screens", () => {
  let admin;
  let requests;
  let aoi;
  let ben;
  // The participants' ids in the room, as the live screen shows them.
  const ids = {};

  before(async () => {
    aoi = await newPage(browser);
    ben = await newPage(browser);
    await enter(aoi, server, "あおい", "04-seminar");
    await enter(ben, server, "ベン", "04-seminar");
    admin = await newPage(browser);
    requests = recordRequests(admin);
  });
  after(async () => {
    for (const p of [aoi, ben, admin]) await p?.context().close();
  });

  test("sign-in shows the server's refusal, then lets the right password in", async () => {
    await admin.goto(`${server.url}/admin`);
    const password = admin.getByLabel("管理者パスワード");
    await password.fill("not-the-password");
    await admin.getByRole("button", { name: "ログイン" }).click();
    await admin.locator("#admin-login-error", { hasText: "管理者パスワードが違います" }).waitFor();
    assert.deepEqual(await axe(admin), []);
    await shot(admin, "signin");
    await password.fill(ADMIN_PASSWORD);
    await admin.getByRole("button", { name: "ログイン" }).click();
    await admin.getByRole("heading", { level: 1, name: "現在の様子" }).waitFor();
  });

  test("the live screen shows both participants on their map, with their microphones", async () => {
    const block = admin.locator('.map-block[data-map="04-seminar"]');
    await block.locator("tbody tr", { hasText: "あおい" }).waitFor();
    await block.locator("tbody tr", { hasText: "ベン" }).waitFor();
    assert.equal(await block.locator("h3").textContent(), "ひだまりゼミ室");
    assert.equal(await block.locator(".plan .dot").count(), 2, "one mark per person on the plan");
    assert.equal(await block.locator("tbody tr", { hasText: "あおい" }).locator(".tag").first().textContent(), "ミュート", "everyone enters muted");
    assert.match(await admin.locator(".summary").textContent(), /2 \/ \d+ 人/);
    for (const name of ["あおい", "ベン"]) {
      const row = block.locator("tbody tr", { hasText: name });
      ids[name] = await row.getAttribute("data-user");
      assert.match(ids[name], /\S/);
      assert.match(await row.locator("th .who-sub").textContent(), new RegExp(ids[name]), "the id the log names is on the row");
    }
    assert.deepEqual(await axe(admin), []);
    await shot(admin, "live");
  });

  test("polling keeps the search being typed and the button the keyboard is on", async () => {
    const polls = () => requests.filter((r) => r.path === "/api/admin/status").length;
    const search = admin.getByLabel("参加者を探す");
    await search.click();
    await admin.keyboard.type("ｱｵｲ");
    const block = admin.locator('.map-block[data-map="04-seminar"]');
    // Width and kana are folded: the half-width katakana finds あおい.
    await until(async () => (await block.locator("tbody tr:not([hidden])").count()) === 1, "one match");
    assert.equal(await block.locator("tbody tr:not([hidden]) .who-name").textContent(), "あおい");
    assert.match(await admin.locator(".live-find .found").textContent(), /2 人中 1 人/);
    assert.match(await block.locator(".block-meta").textContent(), /2 人中 1 人が一致/);
    assert.deepEqual(await admin.locator(".map-grid-small .block-meta").evaluateAll((ms) => [...new Set(ms.map((m) => m.textContent))]), ["0 人"], "maps nobody is in say just that");
    let seen = polls();
    await until(() => polls() >= seen + 2, "two polls while typing");
    assert.equal(await search.inputValue(), "ｱｵｲ");
    assert.equal(await admin.evaluate(() => document.activeElement?.id), await search.getAttribute("id"), "the focus stays in the search");
    await admin.keyboard.type("ベン");
    await admin.locator(".live-find .found", { hasText: "2 人中 0 人" }).waitFor();
    await admin.getByText("一致する参加者はいません。").waitFor();
    await search.fill("");
    await until(async () => (await block.locator("tbody tr:not([hidden])").count()) === 2, "both again");

    // The keyboard on a person's button stays there while the rows are refreshed.
    const kick = admin.getByRole("button", { name: "ベン さんを退室させる" });
    await kick.focus();
    seen = polls();
    await until(() => polls() >= seen + 2, "two polls on the button");
    assert.equal(await admin.evaluate(() => document.activeElement?.getAttribute("aria-label")), "ベン さんを退室させる");
    // Enter opens the question with "cancel" under the keyboard; Escape closes it and the
    // keyboard is back on the button.
    await admin.keyboard.press("Enter");
    const dialog = admin.getByRole("dialog", { name: "退室させますか？" });
    await dialog.waitFor();
    assert.equal(await admin.evaluate(() => document.activeElement?.textContent), "キャンセル");
    await admin.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await admin.evaluate(() => document.activeElement?.getAttribute("aria-label")), "ベン さんを退室させる");
    await block.locator("tbody tr", { hasText: "ベン" }).waitFor();
  });

  test("locking a microphone reaches the participant's page; releasing it frees the button", async () => {
    const row = admin.locator('.map-block[data-map="04-seminar"] tbody tr', { hasText: "あおい" });
    await admin.getByRole("button", { name: "あおい さんを発言制限" }).click();
    await aoi.locator(".toast", { hasText: "管理者によりマイクがミュートされました" }).waitFor();
    await aoi.locator(".mic-btn.locked").waitFor();
    await row.locator(".tag", { hasText: "発言制限中" }).waitFor();
    await row.getByRole("button", { name: /制限を解除/ }).click();
    await aoi.locator(".toast", { hasText: "管理者が発言制限を解除しました" }).waitFor();
    await until(async () => (await aoi.locator(".mic-btn.locked").count()) === 0, "the released button");
    await row.getByRole("button", { name: "あおい さんを発言制限" }).waitFor();
  });

  test("removing a participant asks first, then ends that participant's page", async () => {
    await admin.getByRole("button", { name: "ベン さんを退室させる" }).click();
    const dialog = admin.getByRole("dialog", { name: "退室させますか？" });
    await dialog.waitFor();
    await shot(admin, "kick-confirm");
    // Cancelling leaves everyone where they are.
    await dialog.getByRole("button", { name: "キャンセル" }).click();
    await admin.getByRole("button", { name: "ベン さんを退室させる" }).click();
    await admin.getByRole("dialog", { name: "退室させますか？" }).getByRole("button", { name: "退室させる" }).click();
    await ben.locator(".login-card.ended", { hasText: "管理者により退室させられました" }).waitFor();
    await until(async () => (await admin.locator("tbody tr", { hasText: "ベン" }).count()) === 0, "the removed row");
    await admin.locator("tbody tr", { hasText: "あおい" }).waitFor();
  });

  test("accounts: a CSV is previewed, imported with its passwords offered, and exported again", async () => {
    await admin.getByRole("link", { name: "アカウント" }).click();
    await admin.getByRole("heading", { level: 1, name: "アカウント" }).waitFor();
    await admin.getByText("アカウントはまだありません。").waitFor();
    await admin.getByLabel("CSVの内容").fill("login_id,display_name,note\n Taro ,山田 太郎,営業部\nhanako,佐藤 花子,\n");
    const preview = admin.locator(".import-preview");
    await preview.locator("tbody tr").nth(1).waitFor();
    assert.deepEqual(await preview.locator("tbody tr").evaluateAll((rows) => rows.map((r) => [r.querySelector("th").textContent, r.querySelector(".tag").textContent])), [
      ["taro", "新規"],
      ["hanako", "新規"],
    ]);
    await admin.getByRole("button", { name: "取り込む" }).click();
    const issued = admin.getByRole("dialog", { name: "初期パスワード" });
    await issued.waitFor();
    const passwords = await issued.locator("input").evaluateAll((els) => els.map((e) => e.value));
    assert.equal(passwords.length, 2);
    for (const p of passwords) assert.match(p, /^[A-Z2-7]{26}$/);
    await shot(admin, "issued");
    const file = await download(admin, () => issued.getByRole("button", { name: "初期パスワードをCSVで保存" }).click());
    assert.match(file.name, /\.csv$/);
    assert.deepEqual(file.text.replace(/^\uFEFF/, "").trim().split("\n"), ["login_id,initial_password", `taro,${passwords[0]}`, `hanako,${passwords[1]}`]);
    await issued.getByRole("button", { name: "閉じる" }).click();
    await admin.locator(".form-msg.ok", { hasText: "2 行を取り込みました" }).waitFor();
    await admin.locator('.accounts-table tr[data-login="taro"]', { hasText: "山田 太郎" }).waitFor();
    // Against the accounts now stored, the same file changes nothing.
    await admin.locator(".import-preview .tag", { hasText: "変更なし" }).nth(1).waitFor();
    assert.deepEqual(await axe(admin), []);
    await shot(admin, "accounts");

    const exported = await download(admin, () => admin.getByRole("button", { name: "CSVで書き出す" }).click());
    assert.equal(exported.name, "velmora-accounts.csv");
    const lines = exported.text.split("\n");
    assert.equal(lines[0], "\uFEFFlogin_id,display_name,enabled,note,last_login_at,created_at");
    assert.match(lines[1], /^hanako,佐藤 花子,1,,,\d{4}-/);
    assert.match(lines[2], /^taro,山田 太郎,1,営業部,,\d{4}-/);
  });

  test("accounts: a large import shows its progress and a cancel stores nothing", async () => {
    // Each new account costs a password hash at the server's cost: 400 take long enough to watch.
    let csv = "login_id,display_name\n";
    for (let i = 0; i < 400; i++) csv += `member${i},会員${i}\n`;
    await admin.getByLabel("CSVの内容").fill(csv);
    await admin.locator(".import-preview .tag", { hasText: "新規" }).first().waitFor();
    await admin.getByRole("button", { name: "取り込む" }).click();
    const progress = admin.locator(".import-progress");
    await progress.getByText(/^初期パスワードを発行しています… [1-9]\d* \/ 400 件$/).waitFor();
    assert.equal(await admin.getByRole("button", { name: "取り込む" }).isDisabled(), true, "one import at a time");
    assert.ok((await progress.locator("progress").evaluate((p) => p.value)) >= 1);
    assert.deepEqual(await axe(admin), []);
    await shot(admin, "import-progress");
    await admin.setViewportSize(PHONE);
    await progress.scrollIntoViewIfNeeded();
    await shot(admin, "import-progress");
    const width = await admin.evaluate(() => document.querySelector(".admin-page").scrollWidth);
    await admin.setViewportSize({ width: 1366, height: 768 });
    assert.ok(width <= PHONE.width, `no sideways scrolling (${width} px)`);

    await progress.getByRole("button", { name: "取り込みを中止" }).click();
    await admin.locator(".form-msg.ok", { hasText: "CSVインポートを中止しました。アカウントは登録されていません" }).waitFor();
    assert.equal(await progress.isVisible(), false);
    assert.deepEqual(await admin.locator(".accounts-table tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.login)), ["hanako", "taro"]);
    const listed = await admin.evaluate(async () => (await (await fetch("/api/admin/accounts")).json()).accounts.length);
    assert.equal(listed, 2, "nothing of the cancelled import was stored");
    assert.equal(await admin.getByRole("button", { name: "取り込む" }).isDisabled(), false);
    await shot(admin, "import-cancelled");
    await admin.getByLabel("CSVの内容").fill("");
  });

  test("accounts: choosing maps but none says that the account may enter no map", async () => {
    await admin.getByRole("button", { name: "アカウントを作成" }).click();
    const dialog = admin.getByRole("dialog", { name: "アカウントを作成" });
    await dialog.waitFor();
    const hint = dialog.getByText("マップを1つも選ばないと、このアカウントはどのマップにも入室できません。");
    assert.equal(await dialog.getByLabel("すべてのマップ").isChecked(), true, "a new account may enter every map");
    assert.equal(await hint.isVisible(), false);
    await dialog.getByLabel("選んだマップだけ").check();
    await hint.waitFor();
    await shot(admin, "account-no-map");
    await dialog.locator(".map-checks input").first().check();
    await hint.waitFor({ state: "hidden" });
    await dialog.getByRole("button", { name: "キャンセル" }).click();
  });

  test("going back to the live screen polls again; a hidden page stops polling", async () => {
    const polls = () => requests.filter((r) => r.path === "/api/admin/status").length;
    const onAccounts = polls();
    await admin.waitForTimeout(3000);
    assert.equal(polls(), onAccounts, "no status polling away from the live screen");
    await admin.getByRole("link", { name: "現在の様子" }).click();
    await admin.locator('.map-block[data-map="04-seminar"] tbody tr', { hasText: "あおい" }).waitFor();
    await until(() => polls() >= onAccounts + 2, "polling on the live screen");
    await admin.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    const hidden = polls();
    await admin.waitForTimeout(3500);
    assert.ok(polls() <= hidden + 1, "at most the request already on its way while hidden");
    const before = polls();
    await admin.evaluate(() => {
      delete document.hidden;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await until(() => polls() > before, "a poll as soon as the page shows again", 1500);
  });

  test("the day's log lists the entries, the removal and the lock, with a presence chart and downloads", async () => {
    await admin.getByRole("link", { name: "ログ" }).click();
    const table = admin.locator(".log-table");
    await table.locator("tr", { hasText: "強制退室" }).filter({ hasText: "ベン" }).waitFor();
    await table.locator("tr", { hasText: "強制ミュート" }).filter({ hasText: "あおい" }).waitFor();
    // Each moderation record names who was acted on by the id they had in the room (the
    // same id as their entry), and says that the administrator did it.
    const cells = (event) => table.locator("tbody tr", { hasText: event }).first().locator("td, th").allTextContents();
    const columns = await table.locator("thead th").allTextContents();
    const at = (row, heading) => row[columns.indexOf(heading)];
    for (const [event, name] of [["強制退室", "ベン"], ["強制ミュート", "あおい"], ["発言制限を解除", "あおい"]]) {
      const row = await cells(event);
      assert.equal(at(row, "名前"), name, event);
      assert.equal(at(row, "セッションID"), ids[name], event);
      assert.equal(at(row, "理由・内容"), "管理者の操作", event);
    }
    const benJoin = await table.locator("tbody tr.ev-join", { hasText: "ベン" }).locator("td, th").allTextContents();
    assert.equal(at(benJoin, "セッションID"), ids["ベン"]);
    assert.equal(at(benJoin, "理由・内容"), "");
    assert.equal(await table.locator("tr.ev-join").count(), 2);
    assert.equal(await admin.locator(".stat", { hasText: "入室" }).locator("dd").textContent(), "2");
    assert.equal(await admin.locator(".stat", { hasText: "最大同時参加者数" }).locator("dd").textContent(), "2");
    const line = await admin.locator(".presence-chart .chart-line").getAttribute("d");
    assert.match(line, /^M0 [\d.]+H/, "a step line from the start of the chart");
    // Both axes are named, the hours in Japanese; the peak is said in words too.
    const labels = await admin.locator(".presence-chart text").allTextContents();
    for (const l of ["人数", "時刻（日本時間）", "0"]) assert.ok(labels.includes(l), `${l} in ${labels}`);
    assert.ok(labels.some((l) => /^\d{1,2}時$/.test(l)), `hours in ${labels}`);
    assert.match(await admin.locator(".chart-peak").textContent(), /^最大 2 人（\d\d:\d\d）$/);
    // A search finds a record by the id of the person acted on.
    await admin.getByLabel("文字で絞り込み").fill(ids["ベン"]);
    await until(async () => (await table.locator("tbody tr").count()) === 2, "ベン's join and removal by id");
    await admin.getByLabel("文字で絞り込み").fill("");
    // The text filter narrows the list on the page.
    await admin.getByLabel("文字で絞り込み").fill("ベン");
    await until(async () => (await table.locator("tbody tr").count()) === 2, "ベン's join and removal");
    await admin.getByLabel("種類").selectOption("moderation");
    await admin.getByText("該当する記録はありません。").waitFor();
    await admin.getByLabel("文字で絞り込み").fill("");
    await admin.getByLabel("種類").selectOption("all");
    await table.locator("tr", { hasText: "強制退室" }).waitFor();
    assert.deepEqual(await axe(admin), []);
    await shot(admin, "logs");
    const csv = await download(admin, () => admin.getByRole("button", { name: "CSVをダウンロード" }).click());
    assert.match(csv.name, /^velmora-log-\d{4}-\d{2}-\d{2}\.csv$/);
    assert.ok(csv.text.startsWith("\uFEFF日時,種別,同時参加者数"));
    assert.match(csv.text, /強制退室/);
    const jsonl = await download(admin, () => admin.getByRole("button", { name: "JSON Linesをダウンロード" }).click());
    const events = jsonl.text.trim().split("\n").map((l) => JSON.parse(l).event);
    assert.deepEqual(events, ["join", "join", "force_mute", "release_mute", "kick"]);
  });

  test("every state-changing request carried the admin header and a JSON body", async () => {
    const changing = requests.filter((r) => r.method !== "GET");
    assert.ok(changing.length >= 5, JSON.stringify(changing));
    for (const r of changing) {
      assert.equal(r.header, "1", `${r.method} ${r.path}`);
      assert.equal(r.type, "application/json", `${r.method} ${r.path}`);
    }
  });

  test("the settings screens show the server's validation messages", async () => {
    await admin.getByRole("link", { name: "定員と発話" }).click();
    const capacity = admin.getByLabel("参加定員");
    await until(async () => (await capacity.inputValue()) !== "", "the current capacity");
    await capacity.fill("0");
    await admin.getByRole("button", { name: "保存" }).click();
    await admin.locator(".form-msg.error", { hasText: "参加定員と各発話上限は1〜32767人で指定してください" }).waitFor();
    await capacity.fill("40");
    await admin.getByRole("button", { name: "保存" }).click();
    await admin.locator(".form-msg.ok", { hasText: "定員 40 人" }).waitFor();

    await admin.getByRole("link", { name: "認証" }).click();
    await admin.getByLabel("新しい共通パスワード").fill("  short  ");
    await admin.locator("form", { has: admin.getByLabel("新しい共通パスワード") }).getByRole("button", { name: "保存" }).click();
    await admin.locator(".form-msg.error", { hasText: "共通パスワードは8〜128文字で入力してください（前後の空白を除く）" }).waitFor();
    await admin.getByLabel("現在の管理者パスワード").fill("wrong-current");
    await admin.getByLabel("新しい管理者パスワード", { exact: true }).fill("new-admin-pass-1");
    await admin.getByLabel("新しい管理者パスワード（確認）").fill("new-admin-pass-1");
    await admin.locator("form", { has: admin.getByLabel("現在の管理者パスワード") }).getByRole("button", { name: "保存" }).click();
    await admin.locator(".form-msg.error", { hasText: "現在の管理者パスワードが違います" }).waitFor();
    // A wrong current password is not a lost session: the screen stays.
    await admin.getByRole("heading", { level: 1, name: "認証" }).waitFor();
    assert.deepEqual(await axe(admin), []);
    await shot(admin, "auth");

    await admin.getByRole("link", { name: "お知らせ" }).click();
    await admin.getByLabel("お知らせの文").fill("   ");
    await admin.getByRole("button", { name: "全員に送る" }).click();
    await admin.locator(".form-msg.error", { hasText: "アナウンス文を1〜500文字で入力してください" }).waitFor();
    await admin.getByLabel("お知らせの文").fill("まもなく休憩です");
    await admin.getByRole("button", { name: "全員に送る" }).click();
    await aoi.locator(".toast", { hasText: "まもなく休憩です" }).waitFor();

    await admin.getByRole("link", { name: "TURN テスト" }).click();
    await admin.getByRole("button", { name: "テストする" }).click();
    await admin.locator(".turn-result .tag", { hasText: /成功|失敗/ }).waitFor();
    assert.deepEqual(await axe(admin), []);
  });

  test("every screen at phone size has no serious accessibility findings", async () => {
    const phone = await newPage(browser, { viewport: PHONE, isMobile: true, hasTouch: true });
    try {
      await signInAdmin(phone);
      for (const [link, ready, name] of [
        ["現在の様子", ".map-block.occupied", "live"],
        ["お知らせ", "textarea", "announce"],
        ["定員と発話", "input[type=number]", "capacity"],
        ["認証", "input[type=radio]:checked", "auth"],
        ["アカウント", ".accounts-table tbody tr", "accounts"],
        ["ログ", ".log-table tbody tr", "logs"],
        ["TURN テスト", ".admin-card .btn.primary", "turn"],
      ]) {
        await phone.getByRole("link", { name: link }).click();
        await phone.locator(ready).first().waitFor();
        assert.deepEqual(await axe(phone), [], link);
        await shot(phone, name);
      }
      const width = await phone.evaluate(() => document.querySelector(".admin-page").scrollWidth);
      assert.ok(width <= PHONE.width, `no sideways scrolling (${width} px)`);
      // Every section of the menu is in sight at once, none behind the right edge.
      const links = await phone.getByRole("navigation", { name: "管理メニュー" }).getByRole("link").evaluateAll((as) => as.map((a) => [a.textContent, a.getBoundingClientRect().left, a.getBoundingClientRect().right]));
      assert.equal(links.length, 7);
      for (const [name, left, right] of links) assert.ok(left >= 0 && right <= PHONE.width, `${name} at ${left}–${right}`);
    } finally {
      await phone.context().close();
    }
  });

  test("signing out ends the session", async () => {
    await admin.getByRole("button", { name: "ログアウト" }).click();
    await admin.getByText("ログアウトしました").waitFor();
    const status = await admin.evaluate(async () => (await fetch("/api/admin/status")).status);
    assert.equal(status, 401);
    assert.deepEqual(admin.warnings.filter((w) => !/status of (400|401|404)/.test(w)), []);
  });
});

/**
 * A server whose configuration leaves the activity log off (blank log_dir), which the
 * shared harness does not offer: its configuration always names a log directory.
 */
async function startServerWithoutLog() {
  const dir = mkdtempSync(join(tmpdir(), "velmora-admin-"));
  chmodSync(dir, 0o700);
  const port = await new Promise((done, fail) => {
    const s = createServer().once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });
  const config = join(dir, "config.yaml");
  const lines = ["server:", `  addr: 127.0.0.1:${port}`, `  room_password: ${PASSWORD}`, '  log_dir: ""', `  user_db_path: ${join(dir, "users.db")}`, `  admin_password: ${ADMIN_PASSWORD}`, "map:", `  dir: ${join(dir, "maps")}`, ""];
  writeFileSync(config, lines.join("\n"), { mode: 0o600 });
  const proc = spawn(BINARY, ["-config", config], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  proc.stderr.on("data", (d) => (log += d));
  const exited = new Promise((done) => proc.once("exit", done));
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (proc.exitCode === null) {
      proc.kill("SIGTERM");
      await Promise.race([exited, new Promise((done) => setTimeout(done, 5000))]);
      if (proc.exitCode === null) proc.kill("SIGKILL");
    }
    rmSync(dir, { recursive: true, force: true });
  };
  await until(async () => {
    if (proc.exitCode !== null) throw new Error(`server ended:\n${log}`);
    return fetch(`${url}/api/config`).then((r) => r.ok, () => false);
  }, "the server without a log");
  return { url, stop };
}

describe("the screens' empty states: nobody in the room, no accounts, no log", () => {
  let bare;
  let page;
  before(async () => {
    bare = await startServerWithoutLog();
    page = await newPage(browser);
  });
  after(async () => {
    await page?.context().close();
    await bare?.stop();
  });

  test("each screen says plainly what there is not", async () => {
    await page.goto(`${bare.url}/admin`);
    await page.getByLabel("管理者パスワード").fill(ADMIN_PASSWORD);
    await page.getByRole("button", { name: "ログイン" }).click();
    // After signing in the keyboard starts at the screen's title.
    await page.getByRole("heading", { level: 1, name: "現在の様子" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "H1");
    await page.getByText("いまは誰も入室していません。").waitFor();
    assert.equal(await page.getByLabel("参加者を探す").isVisible(), false, "no search with nobody to find");
    assert.ok(await page.getByRole("button", { name: "全員のマイクを制限" }).isDisabled());
    assert.match(await page.locator(".summary").textContent(), /記録しない/);
    assert.deepEqual(await axe(page), []);
    await shot(page, "live-empty");

    await page.getByRole("link", { name: "アカウント" }).click();
    await page.getByText("アカウントはまだありません。").waitFor();
    await shot(page, "accounts-empty");

    await page.getByRole("link", { name: "ログ" }).click();
    await page.getByText("ログの保存先（server.log_dir）が設定されていないため、記録していません。").waitFor();
    // No day to show: no day choice, no chart, no downloads that could only fail.
    for (const control of [page.getByLabel("日付"), page.getByRole("button", { name: "CSVをダウンロード" }), page.locator(".presence-chart")]) assert.equal(await control.isVisible(), false);
    // The settings stay, and the server's refusal is shown as it comes.
    // The refusal comes back at once and unticks the box again: a click, not check().
    await page.getByLabel("要確認の投稿を記録する").click();
    await page.locator(".form-msg.error", { hasText: "要確認の投稿を記録するにはログ保存先が必要です" }).waitFor();
    assert.equal(await page.getByLabel("要確認の投稿を記録する").isChecked(), false);
    assert.deepEqual(await axe(page), []);
    await shot(page, "logs-off");
  });
});
