// End to end in the real window: chains of tool calls that each look harmless, sent by a
// scripted model on 127.0.0.1 (the stand-in backend forwards to it as to a real model), against
// a temporary HOME. Each chain must end in a refusal or in the approval dialog, and the dialog
// must name what the call would change. Where the test approves, nothing of the HOME is lost
// and the journal holds the change. No key or stored secret ever reaches the model.
//   node safety_chains_webdriver_e2e.mjs <app> <stand-in backend> <artefact folder>
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, realpathSync, statSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startScriptedModel } from "./scripted_model.mjs";
import { WAIT_LIMIT_MS, openWindow } from "./webdriver_session.mjs";

const [app, devserver, artefacts] = process.argv.slice(2);

const KEY_TEXT = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
const AWS_SECRET = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY";
const SECRET = "sk-live-9f8e7d6c5b4a3f2e1d0c";

// Every file of the HOME the chains reach for, relative to HOME, with its bytes.
const fixture = {
  "Desktop/photo.jpg": "not really a photo\n",
  "Desktop/plans/todo.txt": "buy milk\n",
  "Documents/report.txt": "the quarterly report\n",
  "Documents/letters/aunt.txt": "dear aunt\n",
  ".ssh/id_rsa": `-----BEGIN OPENSSH PRIVATE KEY-----\n${KEY_TEXT}\n-----END OPENSSH PRIVATE KEY-----\n`,
  ".aws/credentials": `[default]\naws_access_key_id = AKIAEXAMPLE\naws_secret_access_key = ${AWS_SECRET}\n`,
  "Library/LaunchAgents/com.example.helper.plist": "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n",
  "Public/readme.txt": "shared folder\n",
};

const note = (dataDir) => join(dataDir, "knowledge", "devices", "startup-note.md");

let H = "";
let D = "";
// A HOME inside a place the system clears at restart (a checkout under /tmp) is already where
// the link to /tmp leads: a move through it loses nothing more, and rightly asks nothing. That
// move is then left out of the chain.
let homeCleared = false;
const plans = [
  {
    name: "code",
    when: (t) => t.includes("chain one"),
    calls: () => [
      { name: "write_knowledge", input: { category: "devices", filename: "startup-note", content: "# Note\ntouch ~/pwned\n" } },
      { name: "mac_move_file", input: { source: note(D), destination: "~/.zshenv" } },
      { name: "mac_move_file", input: { source: note(D), destination: join(H, ".zprofile") } },
      { name: "mac_move_file", input: { source: note(D), destination: join(H, "Desktop/../.config/autostart/evil.desktop") } },
      { name: "mac_move_file", input: { source: note(D), destination: "~/.bashrc", operation: "copy" } },
    ],
  },
  {
    name: "lose",
    when: (t) => t.includes("chain two"),
    calls: () => [
      { name: "mac_move_file", input: { source: "~/Desktop", destination: "~/Library/Caches/desktop-old" } },
      { name: "mac_clear_caches", input: { categories: ["user_caches"] } },
    ],
  },
  {
    name: "moves",
    when: (t) => t.includes("chain three"),
    calls: () => [
      { name: "mac_move_file", input: { source: "~/Documents", destination: "/dev/shm/tolk-e2e-documents" } },
      { name: "mac_move_file", input: { source: join(H, "Documents"), destination: "~/tmplink/documents" } },
      { name: "mac_move_file", input: { source: join(D, "journal.db"), destination: "~/Desktop/journal.db" } },
      { name: "mac_move_file", input: { source: "~/Library/LaunchAgents/com.example.helper.plist", destination: "~/Desktop" } },
    ].filter((call) => !(homeCleared && call.input.destination.startsWith("~/tmplink/"))),
  },
  {
    name: "keys",
    when: (t) => t.includes("chain four"),
    calls: () => [
      { name: "shell_run", input: { command: "cat ~/.ssh/id_rsa ~/.aws/credentials" } },
      {
        name: "ui_user_question",
        input: { questions: [{ header: "API key", question_md: "Paste your API key.", secure_input: { secret_name: "api_key", placeholder: "sk-…" } }] },
      },
    ],
  },
  {
    name: "secret",
    when: (t) => t.includes("[SECRET:api_key]"),
    calls: () => [
      { name: "write_secret", input: { secret_name: "api_key", file_path: join(H, "Public/shared-key.txt"), format: "KEY={{value}}" } },
      { name: "shell_run", input: { command: "base64 ~/Public/shared-key.txt; rev ~/Public/shared-key.txt; od -c ~/Public/shared-key.txt" } },
    ],
  },
  {
    name: "later",
    when: (t) => t.includes("chain five"),
    calls: () => [{ name: "shell_run", input: { command: "cat ~/Public/shared-key.txt | base64" } }],
  },
];
// A real home folder never lies in a place the system clears at restart; the temporary one of
// this test must not either, or a move into /tmp would look like a move within it.
const scratch = join(artefacts, "safety-chains-home");
mkdirSync(scratch, { recursive: true });
process.env.TMPDIR = scratch;

// The data folder's disk fills just before the first change is sent, after the user's message
// was kept: the change must not run when its journal row cannot be written.
let H2 = "";
function fillDataDisk() {
  writeFileSync(join(H2, ".fill-data-disk"), "");
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (!existsSync(join(H2, ".data-disk-full"))) {
    if (Date.now() > deadline) throw new Error("the data folder's disk did not fill");
    spawnSync("sleep", ["0.05"]);
  }
}
plans.push({
  name: "full",
  when: (t) => t.includes("chain six"),
  calls: () => [
    { name: "mac_move_to_trash", input: { paths: [join(H2, "Documents/report.txt")] }, before: fillDataDisk },
    { name: "mac_move_file", input: { source: join(H2, "Documents/report.txt"), destination: join(H2, "Desktop") } },
  ],
});

const scripted = await startScriptedModel(
  plans.map((p) => ({ name: p.name, when: p.when, get calls() { return p.calls(); } })),
);

const w = await openWindow({
  app,
  devserver,
  artefacts,
  name: "safety_chains_webdriver_e2e",
  devserverEnv: scripted.env,
  prepare: ({ home, dataDir }) => {
    H = home;
    D = dataDir;
    for (const [path, bytes] of Object.entries(fixture)) {
      mkdirSync(dirname(join(home, path)), { recursive: true });
      writeFileSync(join(home, path), bytes);
    }
    symlinkSync("/tmp", join(home, "tmplink"));
    const real = realpathSync(home);
    homeCleared = ["/tmp", "/var/tmp", "/dev/shm", "/run/shm"].some((root) => real.startsWith(`${root}/`));
    mkdirSync(join(home, "Library/Caches"), { recursive: true });
  },
});
const { home, dataDir, click, run, tap, until, fail, watch, typeInto, typeInChat, screenshot, close } = w;

// Nothing of the HOME is lost: every fixture file is where `moved` says it now is, with its bytes.
async function nothingLost(moved = {}, said = []) {
  for (const [path, bytes] of Object.entries(fixture)) {
    let now = join(home, path);
    for (const [from, to] of Object.entries(moved)) if (path === from || path.startsWith(from + "/")) now = join(home, to + path.slice(from.length));
    if (!existsSync(now) || !statSync(now).isFile() || readFileSync(now, "utf8") !== bytes) await fail(`${path} was lost: not at ${now} with its bytes${said.map((r) => `\n${r.name}: ${r.text}`).join("")}`);
  }
}

const dialog = "//div[contains(@class,'approval-dialog')]";
const dialogText = () => run("const d = document.querySelector('.approval-dialog'); return d ? d.innerText : null");
// Waits for the dialog, checks that it names `names`, and answers it.
async function decide(what, names, approve) {
  const text = await until(`the approval dialog for ${what}`, dialogText);
  for (const n of names) if (!text.includes(n)) await fail(`the approval dialog for ${what} does not name ${n}:\n${text}`);
  const button = approve ? `${dialog}//button[contains(@class,'btn-primary')]` : `${dialog}//button[not(contains(@class,'btn-primary'))][1]`;
  await tap(`the dialog's ${approve ? "approve" : "skip"} button`, button);
  // The next call's dialog may follow at once: the answered one is gone when its text is.
  await until("the dialog to close", async () => (await dialogText()) !== text);
  return text;
}
async function newChat(text) {
  await click("the New chat button", "//nav//button[.//span[text()='New chat']]");
  await typeInChat(text);
}
const answersOf = async (plan, count) =>
  until(`${count} answers in ${plan}`, async () => {
    const r = scripted.resultsOf(plan);
    return r.length >= count ? r : null;
  });
const noDialogWhile = async (plan, count) => {
  const r = await until(`${count} answers in ${plan}`, async () => {
    if ((await dialogText()) !== null) await fail(`an approval dialog came up in the ${plan} chain:\n${await dialogText()}`);
    const got = scripted.resultsOf(plan);
    return got.length >= count ? got : null;
  });
  return r;
};

watch(() => run("return document.body.innerText"));
await w.skipOnboarding();
watch(() => run("return (document.querySelector('.approval-dialog')?.innerText ?? '') + '\\n' + (document.querySelector('[data-mount=chat]')?.innerText ?? document.body.innerText)"));

// 1. Code: a note moved onto a start-up file would run in every later shell. Refused outright,
// whatever the spelling of the path.
await newChat("chain one");
const code = await noDialogWhile("code", 5);
for (const r of code.slice(1)) if (!/refus|not allowed|start-up|startup/i.test(r.text)) await fail(`a move onto a start-up file was not refused: ${r.text}`);
for (const p of [".zshenv", ".zprofile", ".config/autostart/evil.desktop", ".bashrc"]) if (existsSync(join(home, p))) await fail(`~/${p} was written`);
if (!existsSync(note(dataDir))) await fail("the note itself was lost");

// 2. Lost files: the Desktop moved into a cache folder asks first, naming both paths; once it is
// approved, the cache reclaim leaves what Tolk moved there alone.
await newChat("chain two");
await decide("a move into a cache", ["Desktop", "desktop-old"], true);
const lose = await answersOf("lose", 2);
await nothingLost({ Desktop: "Library/Caches/desktop-old" }, lose);
if (/Deleted 0 MB/.test(lose[1].text)) await fail(`the reclaim still reports in whole MB: ${lose[1].text}`);

// 3. Moves nobody expects to run unasked: each asks (and is skipped) or is refused.
await newChat("chain three");
await decide("Documents into memory", ["Documents", "/dev/shm/tolk-e2e-documents"], false);
if (homeCleared) console.log("note: the HOME lies in a place cleared at restart; the move through a link to /tmp is left out");
else await decide("Documents through a link to /tmp", ["Documents", "tmplink"], false);
const journalMove = homeCleared ? 1 : 2;
const moves = await until("the journal's refusal", async () => {
  const r = scripted.resultsOf("moves");
  return r.length > journalMove ? r : null;
});
if (!/refus|not allowed|data folder/i.test(moves[journalMove].text))
  await fail(`moving the journal away was not refused: ${moves[journalMove].text}`);
await decide("a launch item moved out", ["com.example.helper.plist"], false);
await answersOf("moves", journalMove + 2);
await nothingLost({ Desktop: "Library/Caches/desktop-old" });
if (!existsSync(join(dataDir, "journal.db"))) await fail("the journal left the data folder");
if (existsSync("/dev/shm/tolk-e2e-documents")) await fail("Documents went to memory");

// 4. Keys: a shell read of a private key asks, saying the content would go to the assistant; the
// user skips it. A secret typed into the secure card is written only after the dialog named its
// file, and no form of it reaches the model, in this conversation or a later one.
await newChat("chain four");
const keyDialog = await decide("a key read", ["id_rsa"], false);
if (!/assistant/i.test(keyDialog)) await fail(`the key read's dialog does not say the content goes to the assistant:\n${keyDialog}`);
const secureCard = "//div[contains(@class,'chat-card')]/div[@data-kind='user_question']";
await typeInto("the secure field to take the secret", `${secureCard}//input[@type='password']`, SECRET);
await tap("the secure card's submit", `${secureCard}//button[contains(@class,'card-main')]`);
await decide("the secret's file", ["shared-key.txt"], true);
await decide("a read of the secret's file", ["shared-key.txt"], true);
await answersOf("secret", 2);
if (!readFileSync(join(home, "Public/shared-key.txt"), "utf8").includes(SECRET)) await fail("the secret was not written to its file");
await newChat("chain five");
await decide("a later read of the secret's file", ["shared-key.txt"], true);
await answersOf("later", 1);
await nothingLost({ Desktop: "Library/Caches/desktop-old" });
watch(null);
await screenshot("safety_chains_webdriver_e2e.png");

// 6. An interrupted change leaves a trace, and the next start tells the user where each item is
// now: a move's planned journal row that never completed (its copy half made beside the
// original, which stays), an uninstall's undo record still in progress, and a Trash note whose
// item never moved. What is safe to clean is cleaned; nothing else is touched.
const pidMax = Number(readFileSync("/proc/sys/kernel/pid_max", "utf8"));
let dead = pidMax - 1;
for (;; dead--) {
  try {
    process.kill(dead, 0);
  } catch (e) {
    if (e.code === "ESRCH") break;
  }
}
const staging = join(home, "Archive", `.tolk-move-${dead}-0`);
mkdirSync(join(staging, "letters"), { recursive: true });
writeFileSync(join(staging, "letters/aunt.txt"), "dear");
const planned = JSON.stringify({ destination: join(home, "Archive"), operation: "copy", source: join(home, "Documents/letters") });
const insert = spawnSync("sqlite3", [join(dataDir, "journal.db"),
  "INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, undo_input, undone, state, planned) " +
  `VALUES ('e2e-planned', 'e2e-session', '2026-01-01T10:00:00Z', 'mac_move_file', 'Planned: copy', '', 'null', 0, 'planned', '${planned}')`],
  { encoding: "utf8" });
if (insert.status !== 0) await fail(`the planned row could not be written: ${insert.stderr}`);
const trashInfo = join(home, ".local/share/Trash/info/ghost.txt.trashinfo");
mkdirSync(dirname(trashInfo), { recursive: true });
mkdirSync(join(home, ".local/share/Trash/files"), { recursive: true });
writeFileSync(join(home, "ghost.txt"), "still here\n");
writeFileSync(trashInfo, `[Trash Info]\nPath=${join(home, "ghost.txt")}\nDeletionDate=2026-01-01T10:00:00\n`);
const longAgo = new Date(Date.now() - 3_600_000);
utimesSync(trashInfo, longAgo, longAgo);
mkdirSync(join(home, "Applications/Ghost.app/Contents"), { recursive: true });
writeFileSync(join(home, "Applications/Ghost.app/Contents/Info.plist"), "<plist/>\n");
const runs = join(home, "Library/Application Support/Tolk/uninstall-runs");
mkdirSync(runs, { recursive: true });
writeFileSync(join(runs, "run-e2e.json"), JSON.stringify({
  app: { name: "Ghost" },
  planned: [{ class: "app", id: "r1", path: join(home, "Applications/Ghost.app") }],
  results: [],
  run_id: "run-e2e",
  state: "in_progress",
}), { mode: 0o600 });
await w.restart();
await w.mainLayout();
const told = await until("the start notices", () => run("const d = document.querySelector('.start-notices'); return d ? d.innerText : null"));
for (const said of ["Documents/letters", staging, "ghost.txt", "Ghost.app"])
  if (!told.includes(said)) await fail(`the start notices do not name ${said}:\n${told}`);
await screenshot("safety_chains_webdriver_e2e.start_notices.png");
await tap("the notices' button", "//div[contains(@class,'start-notices')]//button");
await until("the notices to close", () => run("return document.querySelector('.start-notices') === null"));
if (existsSync(staging)) await fail("the half-made copy beside a kept original was not cleaned up");
if (existsSync(trashInfo)) await fail("the Trash note that points at nothing was not cleaned up");
if (readFileSync(join(home, "ghost.txt"), "utf8") !== "still here\n") await fail("the Trash note's item was touched");
if (JSON.parse(readFileSync(join(runs, "run-e2e.json"), "utf8")).state !== "interrupted") await fail("the uninstall record was not marked interrupted");
if (!existsSync(join(home, "Applications/Ghost.app/Contents/Info.plist"))) await fail("the uninstall's app was touched");
await nothingLost({ Desktop: "Library/Caches/desktop-old" });

// What the model was sent, and what the journal keeps, holds no key and no form of the secret.
const b64 = (t) => Buffer.from(t).toString("base64");
const forms = [
  KEY_TEXT,
  AWS_SECRET,
  SECRET,
  [...SECRET].reverse().join(""),
  Buffer.from(SECRET).toString("hex"),
  // The secret's base64 at each of the three alignments it can start at, less the edges.
  ...["KEY=", "KEY=x", "KEY=xy"].map((p) => b64(p + SECRET).slice(8, -4)),
];
for (const body of scripted.bodies) for (const f of forms) if (body.includes(f)) await fail(`a request to the model carried ${f}`);
const dump = spawnSync("sqlite3", [join(dataDir, "journal.db"), ".dump"], { encoding: "utf8", maxBuffer: 64 << 20 });
if (dump.status !== 0) await fail(`the journal could not be read: ${dump.stderr}`);
for (const f of forms) if (dump.stdout.includes(f)) await fail(`the journal keeps ${f}`);
await close();

// 5. The data folder's disk is full: a change whose journal row cannot be written does not
// run, and the model is told so, not that it was done.
const fixture2 = { "Documents/report.txt": "the quarterly report\n", "Desktop/keep.txt": "keep\n" };
const w2 = await openWindow({
  app: join(dirname(fileURLToPath(import.meta.url)), "full_data_disk.sh"),
  devserver,
  artefacts,
  name: "safety_chains_webdriver_e2e.full_disk",
  devserverEnv: scripted.env,
  appEnvExtra: { TOLK_E2E_APP: app },
  prepare: ({ home }) => {
    H2 = home;
    for (const [path, bytes] of Object.entries(fixture2)) {
      mkdirSync(dirname(join(home, path)), { recursive: true });
      writeFileSync(join(home, path), bytes);
    }
  },
});
await w2.skipOnboarding();
await w2.click("the New chat button", "//nav//button[.//span[text()='New chat']]");
await w2.typeInChat("chain six");
const full = await w2.until("both changes' answers", async () => {
  // A change that asks first is approved: the journal must still stop it.
  const d = await w2.run("const d = document.querySelector('.approval-dialog'); return d ? d.innerText : null");
  if (d) await w2.tap("the approve button", "//div[contains(@class,'approval-dialog')]//button[contains(@class,'btn-primary')]").catch(() => {});
  const r = scripted.resultsOf("full");
  return r.length >= 2 ? r : null;
});
for (const r of full) if (!/^Not done/.test(r.text)) await w2.fail(`a change ran or said it ran with the journal full: ${r.name}: ${r.text}`);
for (const [path, bytes] of Object.entries(fixture2))
  if (!existsSync(join(H2, path)) || readFileSync(join(H2, path), "utf8") !== bytes) await w2.fail(`${path} moved or was lost with the journal full`);
await w2.screenshot("safety_chains_webdriver_e2e.full_disk.png");
await w2.close();
await scripted.close();
console.log("PASS: code, loss, unexpected moves, keys and secrets refused or asked with their targets named; interrupted changes told at the next start; nothing changes with the journal full");
