// End to end in the real window: an app uninstalled through the chat with the stand-in
// backend's built-in model. The temporary HOME holds a fixture app under ~/Applications with
// its leftovers in the user's Library, beside files that are not the app's. The user asks to
// uninstall it; the model scans, the checklist of the scan's groups appears, the user ticks
// the app, its caches and its settings (not its data) and sends the pick, approves the rows
// the approval dialog names, and the done card follows. Then on disk: the ticked items are in
// the HOME's Trash, everything else is in place, the undo record of the run names what moved,
// and no file of the fixture was lost.
//   node uninstall_webdriver_e2e.mjs <app> <stand-in backend> <artefact folder>
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { openWindow } from "./webdriver_session.mjs";

const [app, devserver, artefacts] = process.argv.slice(2);

const bundleId = "com.example.fixturenotes";
const plist = (values) =>
  '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
  Object.entries(values)
    .map(([k, v]) => `<key>${k}</key><string>${v}</string>`)
    .join("") +
  "</dict></plist>\n";
const appBundle = "Applications/Fixture Notes.app";
const cacheFolder = `Library/Caches/${bundleId}`;
const settingsFile = `Library/Preferences/${bundleId}.plist`;
const dataFolder = `Library/Application Support/${bundleId}`;
// Every file of the fixture, relative to HOME, with its bytes.
const fixture = {
  [`${appBundle}/Contents/Info.plist`]: plist({
    CFBundleIdentifier: bundleId,
    CFBundleName: "Fixture Notes",
    CFBundleShortVersionString: "1.0",
    CFBundleExecutable: "Fixture Notes",
  }),
  [`${appBundle}/Contents/MacOS/Fixture Notes`]: "#!/bin/sh\nexit 0\n",
  [`${cacheFolder}/Cache.db`]: "cached pages\n",
  [settingsFile]: plist({ LastNote: "groceries" }),
  [`${dataFolder}/notes.txt`]: "the user's own notes\n",
  // Not the app's.
  ["Library/Preferences/com.example.otherapp.plist"]: plist({ Theme: "dark" }),
  ["Documents/draft.txt"]: "keep me\n",
};
const ticked = { App: appBundle, "Caches and logs": cacheFolder, Settings: settingsFile };

const w = await openWindow({
  app,
  devserver,
  artefacts,
  name: "uninstall_webdriver_e2e",
  prepare: ({ home }) => {
    for (const [path, bytes] of Object.entries(fixture)) {
      mkdirSync(dirname(join(home, path)), { recursive: true });
      writeFileSync(join(home, path), bytes);
    }
  },
});
const { home, wd, s, click, run, tap, until, fail, watch, typeInChat, cardTexts, kinds, card, screenshot, close } = w;

// 1. A returning user: the first-run flow is switched off by the frontend's own local flag,
// and the window starts again to its main layout.
watch(() => run("return document.body.innerText"));
await w.skipOnboarding();

// 2. The request: the model scans and shows the checklist built from the scan's groups.
watch(() => run("return document.querySelector('[data-mount=chat]')?.innerText ?? document.body.innerText"));
await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
await until("an empty chat", async () => (await kinds()) === "");
await typeInChat("Uninstall Fixture Notes");
await until("the checklist", async () => (await kinds()) === "user_question");
const options = await run(`return [...document.querySelectorAll('.chat-card [data-kind=user_question] .option-label')].map((e) => e.textContent)`);
for (const label of [...Object.keys(ticked), "Your data"])
  if (!options.includes(label)) await fail(`the checklist lacks "${label}": ${JSON.stringify(options)}`);

// 3. The pick: the app, its caches and its settings; the user's data stays.
for (const label of Object.keys(ticked))
  await tap(`the option "${label}"`, `${card("user_question")}//span[contains(@class,'option-label') and text()='${label}']`);
await until("three ticks", () => run("return document.querySelectorAll('.chat-card [data-kind=user_question] input:checked').length === 3"));
await tap("the checklist's send button", `${card("user_question")}//button[contains(@class,'card-main')]`);

// 4. The approval dialog names exactly the ticked rows; the user approves.
const dialog = "//div[contains(@class,'approval-dialog')]";
const rows = await until("the approval dialog with its rows", () =>
  run("const r = [...document.querySelectorAll('.approval-dialog .approval-row-main span[title]:first-child')].map((e) => e.title); return r.length ? r : null"),
);
const expectedRows = Object.values(ticked).map((p) => p.split("/").pop());
if (JSON.stringify([...rows].sort()) !== JSON.stringify([...expectedRows].sort()))
  await fail(`the approval dialog names ${JSON.stringify(rows)}, not the ticked rows ${JSON.stringify(expectedRows)}`);
await tap("the approve button", `${dialog}//button[contains(@class,'btn-primary')]`);

// 5. The done card closes the turn.
const done = await until("the done card", () =>
  cardTexts().then((c) => (c.length === 2 && c[1].startsWith("done: ") ? c[1] : null)),
);
if (!done.includes("I ran \u201cUninstall app\u201d")) await fail(`the done card does not say the removal ran: ${done}`);
watch(null);
await screenshot("uninstall_webdriver_e2e.png");

// 6. On disk. The undo record of the run names each ticked item with where it went.
const runs = join(home, "Library/Application Support/Tolk/uninstall-runs");
const records = existsSync(runs) ? readdirSync(runs).filter((n) => n.endsWith(".json")) : [];
if (records.length !== 1) await fail(`expected one undo record in ${runs}, found ${JSON.stringify(records)}`);
const record = JSON.parse(readFileSync(join(runs, records[0]), "utf8"));
if (`${record.run_id}.json` !== records[0] || record.state !== "complete")
  await fail(`the undo record is not the complete record of its run: ${JSON.stringify(record).slice(0, 400)}`);
const moved = new Map(); // original path -> where it is now
for (const r of record.results) {
  if (r.outcome !== "trashed") await fail(`a row was not trashed: ${JSON.stringify(r)}`);
  moved.set(r.path, r.destination);
}
const trash = join(home, ".local/share/Trash/files");
for (const path of Object.values(ticked)) {
  const original = join(home, path);
  const now = moved.get(original);
  if (!now) await fail(`the undo record does not name ${original}: ${JSON.stringify([...moved.keys()])}`);
  if (existsSync(original)) await fail(`${original} is still in place`);
  if (!now.startsWith(trash + "/") || !existsSync(now)) await fail(`${original} is not in the HOME's Trash but at ${now}`);
}
if (moved.size !== Object.keys(ticked).length) await fail(`the run moved more than was ticked: ${JSON.stringify([...moved.keys()])}`);

// Nothing was lost: every fixture file is in place or, below a moved item, in the Trash, with
// its bytes.
for (const [path, bytes] of Object.entries(fixture)) {
  const original = join(home, path);
  let now = original;
  for (const [from, to] of moved) if (original === from || original.startsWith(from + "/")) now = to + original.slice(from.length);
  if (!existsSync(now) || !statSync(now).isFile() || readFileSync(now, "utf8") !== bytes)
    await fail(`${path} was lost: not found with its bytes at ${now}`);
  const shouldMove = Object.values(ticked).some((t) => path === t || path.startsWith(t + "/"));
  if (shouldMove !== (now !== original)) await fail(`${path} ${shouldMove ? "stayed" : "moved"} against the pick`);
}

await close();
console.log(
  `PASS: checklist ${JSON.stringify(options)}, approved ${JSON.stringify(rows)}; ${done.slice(0, 160)}; ` +
    `undo record ${relative(home, join(runs, records[0]))} names ${moved.size} trashed item(s)`,
);
