#!/usr/bin/env node
// Opening a 1,000-message session in the chat, in headless Chromium, measured against a
// floor: the same 1,000 message texts put into the same page as plain text, in the same run.
// For each, per run: the time from the request to the first frame that shows the newest
// messages, the time until every message is in the page, and the longest main-thread task
// meanwhile (how long the page could not answer the user). Prints the medians and the ratios
// to the floor, which carry over between machines better than absolute times.
//   node bench/chat_open.mjs [runs]
// Needs the frontend's screen build (cd frontend && npm run build:screens) and Debian's
// chromium. Nothing leaves the machine: the page is served from the build folder and every
// command is answered inside the page.
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(root, "frontend", ".screen-dist");
const require = createRequire(join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");

const runs = Number(process.argv[2] ?? 5);
const MESSAGES = 1000;
const ORIGIN = "http://tolk.test";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".woff2": "font/woff2" };

if (!existsSync(join(dist, "index.html"))) {
  console.error("no screen build: run `cd frontend && npm run build:screens` first");
  process.exit(1);
}
const executablePath = [process.env.TOLK_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => p && existsSync(p));
if (!executablePath) {
  console.error("Chromium is not installed: run scripts/setup");
  process.exit(1);
}

// Installed before the page's own scripts: answers every command, records long tasks.
function pageSetup(count) {
  const body = (i) =>
    i % 4 === 0
      ? `Step ${i}: I checked **disk usage** and found \`~/Library/Caches\` at ${i} MB.\n\n- ✅ Backups ok\n- ⚠ Cache large\n\nSee www.example.com/help/${i}.`
      : i % 4 === 1
        ? `Message ${i}, as typed by the user with a longer sentence or two about what is going on.`
        : i % 4 === 2
          ? `| item | size |\n|---|---|\n| caches | ${i} MB |\n\n1. First\n2. Second\n\n\`\`\`\nls -la /tmp/${i}\n\`\`\``
          : `Plain answer ${i} with a [link](https://example.com/${i}) and some _snake_case_ names.`;
  const now = Date.now();
  const messages = Array.from({ length: count }, (_, i) => ({
    id: `m${i}`,
    session_id: "big",
    role: i % 4 === 1 ? "user" : "assistant",
    content: body(i),
    timestamp: new Date(now - (count - i) * 1000).toISOString(),
    action_taken: true,
    action_confirmation: null,
    assistant_ui: null,
  }));
  window.__benchTexts = messages.map((m) => m.content);
  const answers = {
    consumer_has_session: true,
    list_sessions: [{ id: "big", created_at: new Date(now).toISOString(), title: "Long session", resolved: null, awaiting_since: null }],
    create_session: { id: "fresh", created_at: new Date(now).toISOString() },
    consumer_ensure_device_id: "device-1",
    get_auto_update_prompted: true,
    get_session_messages: messages,
    get_changes: [],
    list_knowledge: [],
    get_session_mode: "default",
    get_app_version: "1.55.0",
    get_release_channel: "desktop",
    available_settings_panes: [],
    policy_remote_flags: {},
    "plugin:event|listen": 1,
  };
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === "string" ? input : input.url;
    if (!url.startsWith("ipc://localhost/")) return realFetch(input, init);
    const cmd = decodeURIComponent(url.slice("ipc://localhost/".length));
    return new Response(JSON.stringify(cmd in answers ? answers[cmd] : null), { status: 200 });
  };
  window.__longest = 0;
  window.__measuring = false;
  new PerformanceObserver((list) => {
    if (!window.__measuring) return;
    for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
  }).observe({ type: "longtask", buffered: false });
}

const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

async function openSession(page) {
  return page.evaluate(async (count) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const row = [...document.querySelectorAll(".history-item")].find((el) => el.textContent.includes("Long session"));
    window.__longest = 0;
    window.__measuring = true;
    const start = performance.now();
    row.click();
    const newest = window.__benchTexts[count - 1].split(" ").slice(0, 3).join(" ");
    while (!document.querySelector(".chat-transcript")?.textContent.includes(newest)) await new Promise((r) => setTimeout(r, 0));
    await frame();
    const first = performance.now() - start;
    while (document.querySelectorAll(".chat-entry").length < count) await new Promise((r) => setTimeout(r, 0));
    await frame();
    const ms = performance.now() - start;
    window.__measuring = false;
    return { first, ms, longest: window.__longest };
  }, MESSAGES);
}

async function plainText(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const column = document.querySelector(".chat-view");
    window.__longest = 0;
    window.__measuring = true;
    const start = performance.now();
    const box = document.createElement("div");
    for (const text of window.__benchTexts) {
      const entry = document.createElement("div");
      const p = document.createElement("p");
      p.style.whiteSpace = "pre-wrap";
      p.textContent = text;
      entry.appendChild(p);
      box.appendChild(entry);
    }
    column.replaceChildren(box);
    await frame();
    const ms = performance.now() - start;
    window.__measuring = false;
    return { first: ms, ms, longest: window.__longest };
  });
}

async function once(browser, measure) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 760 } });
  await context.route(`${ORIGIN}/**`, (route) => {
    let file = normalize(decodeURIComponent(new URL(route.request().url()).pathname)).replace(/^(\.\.[/\\])+/, "");
    if (file === "/" || file === "") file = "/index.html";
    const full = join(dist, file);
    if (!existsSync(full)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: TYPES[extname(full)] ?? "application/octet-stream", body: readFileSync(full) });
  });
  await context.route(/^(?!http:\/\/tolk\.test\/)/, (route) => route.abort());
  await context.addInitScript(pageSetup, MESSAGES);
  const page = await context.newPage();
  page.on("crash", () => console.error("page crashed"));
  page.on("pageerror", (e) => console.error("page error", String(e)));
  await page.goto(ORIGIN + "/index.html");
  await page.locator(".history-item", { hasText: "Long session" }).waitFor();
  await page.evaluate(frame);
  const result = await measure(page);
  await context.close();
  return result;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Nothing leaves the machine: no background traffic, and every host name fails to resolve
// (the page's own origin is answered by the routes above before any lookup).
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--host-resolver-rules=MAP * ~NOTFOUND"],
});
try {
  const chat = [];
  const plain = [];
  for (let i = 0; i < runs; i++) {
    chat.push(await once(browser, openSession));
    plain.push(await once(browser, plainText));
  }
  const chatFirst = median(chat.map((r) => r.first));
  const plainFirst = median(plain.map((r) => r.first));
  const chatMs = median(chat.map((r) => r.ms));
  const plainMs = median(plain.map((r) => r.ms));
  const chatLong = median(chat.map((r) => r.longest));
  const plainLong = median(plain.map((r) => r.longest));
  console.log(`chat open, ${MESSAGES} messages, median of ${runs} runs`);
  const line = (name, f, all, long) =>
    console.log(`  ${name} ${f.toFixed(0)} ms to the first frame, ${all.toFixed(0)} ms to all ${MESSAGES}, longest task ${long.toFixed(0)} ms`);
  line("chat view: ", chatFirst, chatMs, chatLong);
  line("plain text:", plainFirst, plainMs, plainLong);
  console.log(
    `  ratio (chat / plain): first frame ${(chatFirst / plainFirst).toFixed(2)}, all ${(chatMs / plainMs).toFixed(2)}, ` +
      `longest task ${(chatLong / Math.max(plainLong, 1)).toFixed(2)} (a task under 50 ms counts as 0)`,
  );
} finally {
  await browser.close();
}
