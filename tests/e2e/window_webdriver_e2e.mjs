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
// exports into the Downloads folder.
//   node window_webdriver_e2e.mjs <app> <stand-in backend> <artefact folder>
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, openSync, closeSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [app, devserver, artefacts] = process.argv.slice(2);
const WAIT_MS = 60_000;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

for (const [tool, pkg] of [["WebKitWebDriver", "webkit2gtk-driver"], ["Xvfb", "xvfb"]]) {
  if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) {
    console.log(`FAIL: ${tool} is not installed: run scripts/setup (Debian package ${pkg})`);
    process.exit(1);
  }
}

const work = mkdtempSync(join(tmpdir(), "tolk-webdriver-"));
mkdirSync(artefacts, { recursive: true });
const children = [];
const logs = {};

function start(name, cmd, args, env) {
  const out = join(work, `${name}.log`);
  const fd = openSync(out, "w");
  const child = spawn(cmd, args, { env, stdio: ["ignore", fd, fd], detached: true });
  closeSync(fd);
  children.push(child);
  logs[name] = out;
  return child;
}

function cleanup() {
  for (const c of children.reverse()) {
    try {
      process.kill(-c.pid, "SIGKILL");
    } catch {}
  }
  rmSync(work, { recursive: true, force: true });
}

// What the window showed when a step failed, once a step has said how to read it.
let windowState = null;
async function fail(message) {
  const shown = windowState ? await windowState().catch(() => null) : null;
  windowState = null;
  console.log(`FAIL: ${message}${shown ? `\n--- the window ---\n${shown}` : ""}`);
  for (const [name, file] of Object.entries(logs)) {
    let text = "";
    try {
      text = readFileSync(file, "utf8");
    } catch {}
    console.log(`--- ${name} ---\n${text.slice(-6000)}`);
    writeFileSync(join(artefacts, `window_webdriver_e2e.${name}.log`), text);
  }
  cleanup();
  process.exit(1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check().catch(() => null);
    if (v) return v;
    if (Date.now() > deadline) await fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
const logText = (name) => {
  try {
    return readFileSync(logs[name], "utf8");
  } catch {
    return "";
  }
};

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// --- An X server of our own. ---
const displayFile = join(work, "display");
const displayFd = openSync(displayFile, "w");
const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"], {
  stdio: ["ignore", "ignore", "ignore", displayFd],
  detached: true,
});
closeSync(displayFd);
children.push(xvfb);
const display = ":" + (await until("Xvfb", async () => readFileSync(displayFile, "utf8").trim(), 10_000));

// --- The stand-in backend. ---
start("devserver", devserver, ["--port", "0", "--db", join(work, "devserver.db")], process.env);
const backend = await until("the stand-in backend", async () =>
  (/\[devserver\] listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(logText("devserver")) ?? [])[1],
);

// --- The driver; it starts the application itself. ---
const home = join(work, "home");
const dataDir = join(work, "data");
mkdirSync(home, { recursive: true });
const appEnv = {
  PATH: process.env.PATH,
  DISPLAY: display,
  HOME: home,
  XDG_DATA_HOME: join(home, ".local/share"),
  XDG_CACHE_HOME: join(home, ".cache"),
  XDG_RUNTIME_DIR: work,
  TOLK_TEST: "1",
  TOLK_APP_DIR: dataDir,
  TOLK_WEBDRIVER: "1",
  TOLK_CONSUMER_URL: backend,
  TOLK_RELEASE_URL: backend,
  // The macOS programs the tools run are our stand-ins.
  TOLK_STANDIN_DIR: join(dirname(fileURLToPath(import.meta.url)), "..", "..", "standin", "macos"),
};
const driverPort = await freePort();
start("driver", "WebKitWebDriver", [`--port=${driverPort}`], appEnv);
const base = `http://127.0.0.1:${driverPort}`;

async function wd(method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}
await until("the driver", () => wd("GET", "/status").then((v) => v.ready !== undefined), 10_000);

const session = await wd("POST", "/session", {
  capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: app, args: [] } } },
}).catch((e) => fail(`no WebDriver session: ${e.message}`));
const sid = session.sessionId;
const s = (path) => `/session/${sid}${path}`;
const find = (xpath) => wd("POST", s("/element"), { using: "xpath", value: xpath }).then((e) => e[ELEMENT]);
const waitFor = (what, xpath) => until(what, () => find(xpath));
const click = async (what, xpath) => wd("POST", s(`/element/${await waitFor(what, xpath)}/click`), {});
const run = (script, ...args) => wd("POST", s("/execute/sync"), { script, args });

// 1. A fresh data directory starts to the first-run flow on the app's own origin. The user
// picks "slow"; the reveal is drawn from the core's real diagnosis of this machine (through
// the stand-in tools), and its button opens the first chat with the seed, which the built-in
// model answers. Then the main layout stays.
const url = await until("the start page", () => wd("GET", s("/url")).then((u) => (u.startsWith("tolkapp://") ? u : null)));
windowState = () => run("return document.body.innerText");
await until("the splash to go", () => run("return document.getElementById('splash') === null"));
await click("the welcome's button", "//main[contains(@class,'onboarding')]//button[text()='Get started']");
await click("the slow tile", "//button[@role='radio' and @data-problem='slow']");
await click("the scan's button", "//button[text()='Look into it']");
await waitFor("the scan", "//h1[starts-with(text(),'Finding out what')]");
const revealed = await until("the reveal", () =>
  run("const r = document.querySelector('.dx-card'); return r && !r.dataset.partial ? { shape: r.dataset.shape, text: r.innerText } : null"),
);
if (revealed.shape !== "vitals") await fail(`the reveal is not the core's diagnosis: ${JSON.stringify(revealed)}`);
const revealShot = await wd("GET", s("/screenshot")).catch(() => null);
if (revealShot) writeFileSync(join(artefacts, "window_webdriver_e2e.onboarding.png"), Buffer.from(revealShot, "base64"));
const findings = revealed.text.split("\n").filter((l) => l.trim()).slice(2, -2).join(" / ");
await click("the reveal's button", "//div[contains(@class,'dx-card')]//button[contains(@class,'dx-cta')]");
await waitFor("the main layout", "//nav[@aria-label='Navigation']");
await waitFor("the seed as the user's line", "//div[contains(@class,'chat-bubble') and text()='My Mac feels slow']");
const firstReply = await until("the built-in model's reply to the seed", () =>
  run("return [...document.querySelectorAll('.chat-card > [data-kind]')].map((e) => e.dataset.kind + ': ' + e.textContent.trim())").then((c) =>
    // The model may look at the machine first; its answer is the closing card.
    c.length > 0 && c[c.length - 1].startsWith("done: ") ? c.join(" | ") : null,
  ),
);
if ((await run("return localStorage.getItem('tolk.pendingSeed')")) !== null) await fail("the seed was not used up");
windowState = null;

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
  const r = spawnSync(app, [arg], { env: { ...appEnv, TOLK_WEBDRIVER: "" }, timeout: 30_000, encoding: "utf8" });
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
const input = await waitFor("the address field", "//input[@type='email']");
await wd("POST", s(`/element/${input}/value`), { text: "me@example.com" });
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
const typeInChat = async (text) => {
  const box = await waitFor("the composer", "//section[@data-mount='chat']//textarea");
  await wd("POST", s(`/element/${box}/value`), { text: text + "\uE007" });
};
const cardTexts = () => run("return [...document.querySelectorAll('.chat-card > [data-kind]')].map((e) => e.dataset.kind + ': ' + e.textContent.trim())");
windowState = () => run("return document.querySelector('[data-mount=chat]')?.innerText ?? document.body.innerText");
await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
await typeInChat("My apps keep crashing");
await waitFor("the user's line", "//div[contains(@class,'chat-bubble') and text()='My apps keep crashing']");
const looked = await until("the model's result card", () => cardTexts().then((c) => (c.length === 1 && c[0].startsWith("done: ") ? c[0] : null)));
if (!looked.includes("I checked this with")) await fail(`the result card does not say what was checked: ${looked}`);

// 8. A new chat: words too vague for any tool get a question naming the common problems; a
// tap on one answers it and the turn goes on to a look and its result card.
const kinds = () => cardTexts().then((c) => c.map((t) => t.slice(0, t.indexOf(":"))).join(","));
// A card may still be settling in when it first shows: a tap is tried again until it lands.
const tap = (what, xpath) =>
  until(what, async () => wd("POST", s(`/element/${await find(xpath)}/click`), {}).then(() => true));
const card = (kind) => `//div[contains(@class,'chat-card')]/div[@data-kind='${kind}']`;
await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
await until("an empty chat", async () => (await kinds()) === "");
await typeInChat("Hi there");
await until("the question card", async () => (await kinds()) === "user_question");
await tap("the crashing option", `${card("user_question")}//span[text()='Apps keep crashing']`);
await tap("the question's send button", `${card("user_question")}//button[contains(@class,'card-main')]`);
const answered = await until("the answered question's result card", () =>
  cardTexts().then((c) => (c.length === 2 && c[1].startsWith("done: ") ? c[1] : null)),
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

windowState = null;

const shot = await wd("GET", s("/screenshot")).catch(() => null);
if (shot) writeFileSync(join(artefacts, "window_webdriver_e2e.png"), Buffer.from(shot, "base64"));

await wd("DELETE", s("")).catch(() => {});
cleanup();
console.log(
  `PASS: ${url}: onboarding revealed ${findings || "no findings"}, first chat: ${firstReply.slice(0, 120)}; settings (${version.trim()}), a link never asked for refused, signed in by the printed link, ` +
    `the used link refused; chat: ${looked}; a vague message asked, then: ${answered}; a step approved, then: ${ran}; ` +
    `exported to ${files[0]}`,
);
