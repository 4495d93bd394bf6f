// The real window for end-to-end tests: an X server of our own (Xvfb), the stand-in backend on
// 127.0.0.1, and WebKitWebDriver starting the application on a fresh HOME and data directory
// (automation is allowed only because this is a test run). A failed step prints what the
// window showed and the logs, keeps the logs among the artefacts, and ends the process.
import { spawn, spawnSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// Every step waits on a condition; this limit only ends a run that hangs, so it lies far above
// what any step takes, even on a machine busy with builds and other windows.
export const WAIT_LIMIT_MS = 150_000;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts everything and opens the window. `name` prefixes the artefacts; `prepare` gets the
// fresh HOME and data directory before the application first starts.
// `devserverEnv` adds to the backend's environment (a scripted upstream model, for one), and
// `appEnvExtra` to the application's.
export async function openWindow({ app, devserver, artefacts, name, prepare = () => {}, devserverEnv = {}, appEnvExtra = {} }) {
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

  function start(logName, cmd, args, env) {
    const out = join(work, `${logName}.log`);
    const fd = openSync(out, "w");
    const child = spawn(cmd, args, { env, stdio: ["ignore", fd, fd], detached: true });
    closeSync(fd);
    children.push(child);
    logs[logName] = out;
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
  const watch = (read) => {
    windowState = read;
  };
  async function fail(message) {
    const shown = windowState ? await windowState().catch(() => null) : null;
    windowState = null;
    console.log(`FAIL: ${message}${shown ? `\n--- the window ---\n${shown}` : ""}`);
    for (const [logName, file] of Object.entries(logs)) {
      let text = "";
      try {
        text = readFileSync(file, "utf8");
      } catch {}
      console.log(`--- ${logName} ---\n${text.slice(-6000)}`);
      writeFileSync(join(artefacts, `${name}.${logName}.log`), text);
    }
    cleanup();
    process.exit(1);
  }

  async function until(what, check, ms = WAIT_LIMIT_MS) {
    const deadline = Date.now() + ms;
    let last = null;  // the last refusal, to say why it never held
    for (;;) {
      const v = await check().catch((e) => {
        last = e;
        return null;
      });
      if (v) return v;
      if (Date.now() > deadline) await fail(`timed out waiting for ${what}${last ? ` (last: ${last.message ?? last})` : ""}`);
      await sleep(100);
    }
  }
  const logText = (logName) => {
    try {
      return readFileSync(logs[logName], "utf8");
    } catch {
      return "";
    }
  };

  // --- An X server of our own. ---
  const displayFile = join(work, "display");
  const displayFd = openSync(displayFile, "w");
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", displayFd],
    detached: true,
  });
  closeSync(displayFd);
  children.push(xvfb);
  const display = ":" + (await until("Xvfb", async () => readFileSync(displayFile, "utf8").trim()));

  // --- The stand-in backend. ---
  start("devserver", devserver, ["--port", "0", "--db", join(work, "devserver.db")], { ...process.env, ...devserverEnv });
  const backend = await until("the stand-in backend", async () =>
    (/\[devserver\] listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(logText("devserver")) ?? [])[1],
  );

  // --- The driver; it starts the application itself. ---
  const home = join(work, "home");
  const dataDir = join(work, "data");
  mkdirSync(home, { recursive: true });
  await prepare({ home, dataDir });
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
    // Every backend is the stand-in on the loopback; nothing leaves the machine.
    TOLK_CONSUMER_URL: backend,
    TOLK_RELEASE_URL: backend,
    TOLK_SITE_URL: backend,
    // The macOS programs the tools run are our stand-ins.
    TOLK_STANDIN_DIR: join(dirname(fileURLToPath(import.meta.url)), "..", "..", "standin", "macos"),
    ...appEnvExtra,
  };
  const driverPort = await freePort();
  start("driver", "WebKitWebDriver", [`--port=${driverPort}`], appEnv);
  const base = `http://127.0.0.1:${driverPort}`;

  async function wd(method, path, body) {
    const r = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A driver that never answers ends in a failed step, with the logs, not in a silent hang.
      signal: AbortSignal.timeout(WAIT_LIMIT_MS),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }
  await until("the driver", () => wd("GET", "/status").then((v) => v.ready !== undefined));

  const newSession = () =>
    wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: app, args: [] } } },
    }).catch((e) => fail(`no WebDriver session: ${e.message}`));
  let sid = (await newSession()).sessionId;
  const s = (path) => `/session/${sid}${path}`;
  const find = (xpath) => wd("POST", s("/element"), { using: "xpath", value: xpath }).then((e) => e[ELEMENT]);
  const waitFor = (what, xpath) => until(what, () => find(xpath));
  const click = async (what, xpath) => wd("POST", s(`/element/${await waitFor(what, xpath)}/click`), {});
  const run = (script, ...args) => wd("POST", s("/execute/sync"), { script, args });
  // A card may still be settling in when it first shows: a tap is tried again until it lands.
  const tap = (what, xpath) =>
    until(what, async () => wd("POST", s(`/element/${await find(xpath)}/click`), {}).then(() => true));

  // On a slow machine a field can be in the page before it takes input (a new chat still
  // opening, a card still settling in, a dialog still leaving): typing is tried again until the
  // field accepts it. A refused attempt types nothing.
  const typeInto = (what, xpath, text) =>
    until(what, async () => wd("POST", s(`/element/${await find(xpath)}/value`), { text }).then(() => true));
  // The chat: the composer, and the cards of the conversation in view.
  const typeInChat = (text) => typeInto("the composer to take text", "//section[@data-mount='chat']//textarea", text + "\uE007");
  const cardTexts = () =>
    run("return [...document.querySelectorAll('.chat-card > [data-kind]')].map((e) => e.dataset.kind + ': ' + e.textContent.trim())");
  const kinds = () => cardTexts().then((c) => c.map((t) => t.slice(0, t.indexOf(":"))).join(","));
  const card = (kind) => `//div[contains(@class,'chat-card')]/div[@data-kind='${kind}']`;

  async function screenshot(file) {
    const shot = await wd("GET", s("/screenshot")).catch(() => null);
    if (shot) writeFileSync(join(artefacts, file), Buffer.from(shot, "base64"));
  }
  // A returning user: the first-run flow is switched off by the frontend's own local flag, and
  // the window starts again to its main layout.
  const mainLayout = () =>
    until("the main layout", () =>
      run("return document.querySelector(\"nav[aria-label='Navigation']\") !== null && document.getElementById('splash') === null"),
    );
  async function skipOnboarding() {
    await until("the start page", () => wd("GET", s("/url")).then((u) => (u.startsWith("tolkapp://") ? u : null)));
    await until("the splash to go", () => run("return document.getElementById('splash') === null"));
    await run("localStorage.setItem('tolk.flags.forceOnboarding', 'false')");
    await wd("POST", s("/refresh"), {});
    await mainLayout();
  }
  // Quits the application and starts it again on the same HOME and data directory.
  async function restart() {
    await wd("DELETE", s("")).catch(() => {});
    sid = (await newSession()).sessionId;
  }
  async function close() {
    await wd("DELETE", s("")).catch(() => {});
    cleanup();
  }

  return {
    work, home, dataDir, appEnv, backend, wd, s, find, waitFor, click, run, tap, until, fail, watch, logText,
    typeInto, typeInChat, cardTexts, kinds, card, screenshot, skipOnboarding, mainLayout, restart, close,
  };
}
