// End to end in the real window: the application under Xvfb, driven over WebDriver by
// WebKitWebDriver (automation is allowed only because this is a test run), against the
// stand-in backend on 127.0.0.1. A fresh data directory starts to the first-run flow, whose
// reveal of a slow Mac hands the first chat its seed; then it opens the settings, asks for
// a sign-in link, and signs in by the link the backend printed on its console, handed over
// by a second start of the application, the way the system delivers a "tolk:" link. Then it
// talks to the stand-in's built-in model in the chat: a typed problem gets the model's look
// with a read-only tool and its result card; a vague message gets a question whose answer
// goes on; a change gets a step card whose button runs the command after the user's approval,
// its result card stands in view with the focus back in the composer, and the session
// exports into the Downloads folder as the text of its cards. Last, the conversation with the
// answered question reopens with its card answered.
//   node window_webdriver_e2e.mjs <app> <stand-in backend> <artefact folder>
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { WAIT_LIMIT_MS, openWindow } from "./webdriver_session.mjs";

const [app, devserver, artefacts] = process.argv.slice(2);
const { home, appEnv, wd, s, find, waitFor, click, run, tap, until, fail, watch, logText, typeInto, typeInChat, cardTexts, kinds, card, screenshot, close } =
  await openWindow({ app, devserver, artefacts, name: "window_webdriver_e2e" });

// 1. A fresh data directory starts to the first-run flow on the app's own origin. The user
// picks "slow"; the reveal is drawn from the core's real diagnosis of this machine (through
// the stand-in tools), and its button opens the first chat with the seed, which the built-in
// model answers. Then the main layout stays.
const url = await until("the start page", () => wd("GET", s("/url")).then((u) => (u.startsWith("tolkapp://") ? u : null)));
watch(() => run("return document.body.innerText"));
await until("the splash to go", () => run("return document.getElementById('splash') === null"));
// The document speaks the language of its texts (this window's system language is English).
const lang = await run("return [document.documentElement.lang, navigator.language]");
if (lang[0] !== "en") await fail(`<html lang> is ${JSON.stringify(lang[0])} with the system language ${lang[1]}`);
// After each press the focus stands on the next screen's first control, not on the page.
const focused = () => run("const a = document.activeElement; return a && a !== document.body ? (a.dataset.problem ?? a.getAttribute('aria-label') ?? a.textContent.trim()) : null");
await click("the welcome's button", "//main[contains(@class,'onboarding')]//button[text()='Get started']");
await until("the focus on the chosen tile", async () => (await focused()) === "slow");
await click("the slow tile", "//button[@role='radio' and @data-problem='slow']");
await click("the scan's button", "//button[text()='Look into it']");
await waitFor("the scan", "//h1[starts-with(text(),'Finding out what')]");
const revealed = await until("the reveal", () =>
  run("const r = document.querySelector('.dx-card'); return r && !r.dataset.partial ? { shape: r.dataset.shape, text: r.innerText } : null"),
);
if (revealed.shape !== "vitals") await fail(`the reveal is not the core's diagnosis: ${JSON.stringify(revealed)}`);
await screenshot("window_webdriver_e2e.onboarding.png");
const findings = revealed.text.split("\n").filter((l) => l.trim()).slice(2, -2).join(" / ");
await click("the reveal's button", "//div[contains(@class,'dx-card')]//button[contains(@class,'dx-cta')]");
await waitFor("the main layout", "//nav[@aria-label='Navigation']");
await until("the focus in the main layout", () => focused());
await waitFor("the seed as the user's line", "//div[contains(@class,'chat-bubble') and text()='My Mac feels slow']");
const firstReply = await until("the built-in model's reply to the seed", () =>
  // The model may look at the machine first; its answer is the closing card.
  cardTexts().then((c) => (c.length > 0 && c[c.length - 1].startsWith("done: ") ? c.join(" | ") : null)),
);
if ((await run("return localStorage.getItem('tolk.pendingSeed')")) !== null) await fail("the seed was not used up");
watch(null);

// 2. Settings open from the sidebar.
await click("the Settings button", "//nav//button[@aria-label='Settings']");
await waitFor("the settings screen", "//h1[text()='Settings']");
const version = await until("the version line", () =>
  run("return [...document.querySelectorAll('.about-text span')].map((e) => e.textContent).join('')").then((t) =>
    t.includes("1.55.0") ? t : null,
  ),
);

// The window's refusals of a sign-in show on its console; keep them for the checks below.
await run("window.__refusals = 0; const e = console.error; console.error = (...a) => { if (a[0] === '[tolk] complete-sign-in failed') window.__refusals++; e(...a); };");
const refusals = () => run("return window.__refusals");
const second = (arg) => {
  const r = spawnSync(app, [arg], { env: { ...appEnv, TOLK_WEBDRIVER: "" }, timeout: WAIT_LIMIT_MS, encoding: "utf8" });
  if (r.status !== 0) fail(`the second start failed: ${r.stdout}${r.stderr}`);
};
const accountSignedIn = async () => {
  for (let i = 0; i < 2; i++) await click("the Settings button", "//nav//button[@aria-label='Settings']");
  await waitFor("the account section", "//h2[text()='Account']");
  const out = await find("//button[text()='Sign out']").catch(() => null);
  const signIn = await find("//button[text()='Sign in with email']").catch(() => null);
  return out ? "in" : signIn ? "out" : null;
};

// 3. A link this computer never asked for is refused by the core and changes nothing.
second("tolk://auth?token=forged-token");
await until("the forged link's refusal", async () => (await refusals()) === 1);
if ((await until("the account section", accountSignedIn)) !== "out") fail("a forged link signed in");

// 4. A sign-in link is asked for; the backend prints it on its console.
await click("the sign-in button", "//button[text()='Sign in with email']");
await typeInto("the address field to take text", "//input[@type='email']", "me@example.com");
await click("the send button", "//button[text()='Send my link']");
await waitFor("the sent confirmation", "//p[text()='Sign-in link sent to me@example.com.']");
const link = await until("the link on the backend's console", async () =>
  (/sign-in link for me@example\.com: (tolk:\/\/auth\?token=\S+)/.exec(logText("devserver")) ?? [])[1],
);

// 5. The printed link, opened by a second start, reaches the running window and signs in.
second(link);
await until("the signed-in account", async () => ((await accountSignedIn()) === "in" ? true : null));
if ((await refusals()) !== 1) fail("the printed link was refused");

// 6. The request is used up: the same link again is refused.
second(link);
await until("the reused link's refusal", async () => (await refusals()) === 2);

// 7. A new chat: the typed problem shows as the user's line, and the built-in model looks
// with a read-only tool that fits the words (here the list of installed apps) and closes
// with its result card.
watch(() => run("return document.querySelector('[data-mount=chat]')?.innerText ?? document.body.innerText"));
await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
await typeInChat("My apps keep crashing");
await waitFor("the user's line", "//div[contains(@class,'chat-bubble') and text()='My apps keep crashing']");
const looked = await until("the model's result card", () => cardTexts().then((c) => (c.length === 1 && c[0].startsWith("done: ") ? c[0] : null)));
if (!looked.includes("I checked this with")) await fail(`the result card does not say what was checked: ${looked}`);

// 8. A new chat: words too vague for any tool get a question naming the common problems; a
// tap on one answers it and the turn goes on to a look and its result card. New chat, from a
// conversation and again from the empty chat, leaves the focus in the composer.
const composerFocused = () => run("return document.activeElement?.classList.contains('composer-input') === true");
for (const from of ["a conversation", "an empty chat"]) {
  await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
  await until("an empty chat", async () => (await kinds()) === "");
  await until(`the composer's focus after New chat from ${from}`, composerFocused);
}
await typeInChat("Hi there");
await until("the question card", async () => (await kinds()) === "user_question");
await tap("the crashing option", `${card("user_question")}//span[text()='Apps keep crashing']`);
await tap("the question's send button", `${card("user_question")}//button[contains(@class,'card-main')]`);
const answered = await until("the answered question's result card", () =>
  cardTexts().then((c) => (c.length === 2 && c[1].startsWith("done: ") ? c[1] : null)),
);
const askedSession = await until("the asked session's row", () =>
  run("return document.querySelector('li.history-item.active')?.dataset.sessionId ?? null"),
);

// 9. A new chat: a change the model knows a step for is offered as a step card; its button
// asks for approval of the exact command, and once approved the turn closes with a card. On
// this system the command itself may not exist: the card then says it did not work.
const flush = "dscacheutil -flushcache; killall -HUP mDNSResponder";
await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
await until("an empty chat", async () => (await kinds()) === "");
await typeInChat("Please flush the DNS cache");
await until("the step card", async () => (await kinds()) === "spa");
await tap("the step's button", `${card("spa")}//button[contains(@class,'card-main')]`);
const dialog = "//div[contains(@class,'approval-dialog')]";
const shown = await until("the approval dialog", () =>
  run("return document.querySelector('.approval-dialog .approval-command')?.textContent ?? null"),
);
if (shown !== flush) await fail(`the approval dialog shows ${JSON.stringify(shown)}, not the step's command`);
await tap("the approve button", `${dialog}//button[contains(@class,'btn-primary')]`);
const ran = await until("the step's result card", () =>
  cardTexts().then((c) => (c.length === 2 && c[1].startsWith("done: ") ? c[1] : null)),
);
if (!ran.includes("Flush the DNS cache")) await fail(`the result card does not name the step: ${ran}`);

// 10. The result card stands fully in view above the composer, and the composer has the focus
// back, as soon as everything under the card (its receipt) has drawn.
await until("the result card fully in view", () =>
  run(`const entries = document.querySelectorAll('.chat-entry');
       const last = entries[entries.length - 1]?.getBoundingClientRect();
       const dock = document.querySelector('.composer-dock')?.getBoundingClientRect();
       return !!last && !!dock && last.bottom <= dock.top + 1 && last.top >= 0;`),
);
await until("the composer's focus", () => run("return document.activeElement?.tagName === 'TEXTAREA'"));

// 11. The session exports from its history row into the Downloads folder of this HOME, and the
// window says where it went.
const exportRow = "//li[contains(@class,'history-item') and contains(@class,'active')]//button[contains(@class,'history-more')]";
await tap("the current row's menu button", exportRow);
await tap("the export item", "//div[@role='menu']//button[text()='Export']");
const saved = await until("the saved notice", () =>
  run("return document.querySelector('.export-notice')?.textContent ?? null").then((t) => (t && t.includes("Saved to") ? t : null)),
);
const downloads = join(home, "Downloads");
const files = await until("the exported file", async () => {
  const names = readdirSync(downloads).filter((n) => n.endsWith(".md"));
  return names.length === 1 ? names : null;
});
const exported = readFileSync(join(downloads, files[0]), "utf8");
if (!saved.includes(join(downloads, files[0]))) await fail(`the notice names another place: ${saved}`);
if (!exported.includes("Please flush the DNS cache")) await fail(`the exported file lacks the conversation: ${exported.slice(0, 400)}`);
if (/"kind"\s*:/.test(exported)) await fail(`the exported file writes a card as its JSON: ${exported.slice(0, 600)}`);

// 12. The conversation whose question was answered reopens from its history row with the card
// answered: the picked option ticked, nothing in it pressable, its button saying it was sent.
await tap("the asked session's row", `//li[@data-session-id='${askedSession}']//button[contains(@class,'history-open')]`);
const reopened = await until("the reopened question card", () =>
  run(`const q = document.querySelector('.chat-card [data-kind=user_question]');
       if (!q) return null;
       const options = [...q.querySelectorAll('label.option')].map((o) => ({
         label: o.querySelector('.option-label')?.textContent ?? '',
         checked: o.querySelector('input')?.checked === true,
       }));
       return {
         options,
         button: q.querySelector('.card-main')?.textContent ?? '',
         pressable: q.querySelectorAll('input:enabled, button:enabled').length,
       };`),
);
const ticked = reopened.options.filter((o) => o.checked).map((o) => o.label);
if (ticked.join() !== "Apps keep crashing" || reopened.pressable !== 0 || !reopened.button.includes("Sent"))
  await fail(`the reopened question card is not shown answered: ${JSON.stringify(reopened)}`);

watch(null);

await screenshot("window_webdriver_e2e.png");
await close();
console.log(
  `PASS: ${url}: onboarding revealed ${findings || "no findings"}, first chat: ${firstReply.slice(0, 120)}; settings (${version.trim()}), a link never asked for refused, signed in by the printed link, ` +
    `the used link refused; chat: ${looked}; a vague message asked, then: ${answered}; a step approved, then: ${ran}; ` +
    `exported to ${files[0]}; reopened with ${ticked.join()} ticked`,
);
