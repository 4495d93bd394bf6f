import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, until, cardFixture as fixture, keepScreenshot, held, holdClock, named, screenTime, SCREEN_NOW } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
const browser = useChromium(() => bridge);

const reply = (text: string, extra: Record<string, unknown> = {}) => ({ text, assistant_ui: null, message_id: "m-" + text.length, ...extra });
const COMPOSER = "What's broken? Tell Tolk and hit go.";

async function openChat(handlers: Record<string, Handler> = {}): Promise<Page> {
  bridge = new ScreenBridge(handlers);
  const page = await bridge.open(browser());
  await page.getByRole("textbox", { name: COMPOSER }).waitFor();
  await until(() => bridge.argsOf("create_session").length === 1, "a session started");
  return page;
}

// A modal card takes the focus once it has painted, and only then hears its keys: a key
// pressed before that goes to the page behind it.
async function focusInDialog(page: Page): Promise<void> {
  await page.waitForFunction(() => document.activeElement?.closest("[role='dialog']") != null);
}

async function type(page: Page, text: string): Promise<void> {
  const box = page.getByRole("textbox").first();
  await box.fill(text);
  await box.press("Enter");
}

// A tool call and its result as the core tells them: both name the call's id when given.
const toolCall = (name: string, input: Record<string, unknown>, id?: string) => ({
  timestamp: screenTime(),
  event_type: "tool_call",
  summary: `Calling ${name}`,
  detail: JSON.stringify({ name, input, ...(id ? { id } : {}) }),
});
const toolResult = (name: string, outcome: string, id?: string) => ({
  timestamp: screenTime(),
  event_type: "tool_result",
  summary: `${name} ${outcome === "done" ? "completed" : "refused"}`,
  detail: JSON.stringify({ name, outcome, output_preview: "", ...(id ? { id } : {}) }),
});

describe("chat", () => {
  it("a new chat sends typed text and draws the reply as Markdown; blank text sends nothing", async () => {
    const page = await openChat({ send_message_v2: () => reply("**Found it.** Open <script>x</script> www.example.com/help.") });
    await until(() => bridge.argsOf("set_locale").length === 1, "locale told");
    await expect.poll(() => bridge.argsOf("set_locale")).toEqual([{ sessionId: "s-new-1", locale: "en" }]);
    await type(page, "   ");
    await page.waitForTimeout(100);
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([]);
    await type(page, "  My printer is stuck  ");
    await page.getByText("Found it.").waitFor();
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([{ sessionId: "s-new-1", message: "My printer is stuck" }]);
    await expect.poll(() => page.locator(".chat-bubble").allTextContents()).toEqual(["My printer is stuck"]);
    await expect.poll(() => page.locator("strong", { hasText: "Found it." }).count()).toBe(1);
    await expect.poll(() => page.locator("script", { hasText: "x" }).count()).toBe(0);
    await page.getByText("<script>x</script>", { exact: false }).waitFor();
    await page.getByRole("link", { name: "www.example.com/help" }).click();
    await until(() => bridge.argsOf("plugin:opener|open_url").length === 1, "opened outside");
    await expect.poll(() => bridge.argsOf("plugin:opener|open_url")[0].url).toBe("https://www.example.com/help");
    await until(() => bridge.argsOf("get_changes").length >= 2, "changes refreshed after the reply");
  });

  it("while a turn runs the working card follows the core's steps, and the reply gets a receipt", async () => {
    const turn = held<unknown>();
    const page = await openChat({ send_message_v2: () => turn.promise });
    await until(() => bridge.listening("debug-log"), "listening for steps");
    await type(page, "Wi-Fi drops");
    const card = page.locator(".working-card");
    await card.getByText("Looking into it…").waitFor();
    await expect.poll(() => page.getByRole("textbox").first().isDisabled()).toBe(true);
    await bridge.emit("debug-log", toolCall("mac_ping", { host: "example.com" }, "t1"));
    await card.getByText("Testing connectivity — example.com").waitFor();
    await bridge.emit("debug-log", toolResult("mac_ping", "done", "t1"));
    await bridge.emit("debug-log", toolCall("shell_run", { command: "networksetup   -getairportnetwork en0" }, "t2"));
    await card.getByText("networksetup -getairportnetwork en0").waitFor();
    await bridge.emit("debug-log", toolResult("shell_run", "done", "t2"));
    await bridge.emit("debug-log", { timestamp: "", event_type: "llm_request", summary: "", detail: "" });
    await card.getByText("Thinking...").waitFor();
    await expect.poll(() => card.locator(".working-row.done").allTextContents()).toEqual([
      "✓Testing connectivity — example.com",
      "✓networksetup -getairportnetwork en0",
    ]);
    turn.release(reply("Your router restarts every hour."));
    await page.getByText("Your router restarts every hour.").waitFor();
    await expect.poll(() => card.count()).toBe(0);
    const receipt = page.locator(".receipt");
    // Seconds, or minutes and seconds when a loaded machine took that long.
    await expect.poll(() => receipt.locator(".receipt-bar").textContent()).toMatch(/^✓What Tolk did · (\d+s|\d+m( \d+s)?)Show work$/);
    await expect.poll(() => receipt.locator("li").count()).toBe(0);
    await receipt.getByRole("button", { name: "Show work" }).click();
    await expect.poll(() => receipt.locator("li").allTextContents()).toEqual([
      "✓Testing connectivity — example.com",
      "✓networksetup -getairportnetwork en0",
    ]);
    await receipt.getByRole("button", { name: "Hide" }).click();
    await expect.poll(() => receipt.locator("li").count()).toBe(0);
  });

  it("a failed send ends in its error (with the outage banner when the backend is away), and the composer is ready with the text to send again", async () => {
    const turns = [held<unknown>(), held<unknown>(), held<unknown>(), held<unknown>()];
    let sent = 0;
    const page = await openChat({ send_message_v2: () => turns[sent++].promise });
    const box = page.getByRole("textbox").first();
    const notes = page.locator(".chat-system");
    const ready = async (text: string) => {
      await page.locator(".working-card").waitFor({ state: "detached" });
      await expect(box.isEnabled()).resolves.toBe(true);
      await expect(box.inputValue()).resolves.toBe(text);
      await expect(page.evaluate(() => document.activeElement?.classList.contains("composer-input"))).resolves.toBe(true);
    };

    await type(page, "My printer is offline");
    await page.locator(".working-card").getByText("Looking into it…").waitFor();
    await expect(box.isDisabled()).resolves.toBe(true);
    turns[0].fail("Agent error: [invalid_request] The request was too long");
    await notes.getByText("The request was too long", { exact: true }).waitFor();
    await ready("My printer is offline");

    // Sent again as it stands; the backend is away: the banner shows and the turn still ends in its text.
    await box.press("Enter");
    await until(() => sent === 2, "sent again");
    turns[1].fail("Agent error: [backend_unreachable] Tolk is taking too long to respond. Please try again.");
    await notes.getByText("Tolk is taking too long to respond. Please try again.", { exact: true }).waitFor();
    await page.getByText("Tolk's servers are taking a short break", { exact: false }).waitFor();
    await ready("My printer is offline");

    // An answer without a reply is a failure too, never a blank turn.
    await page.getByRole("button", { name: "Send to Tolk" }).click();
    await until(() => sent === 3, "sent a third time");
    turns[2].release(null);
    await notes.getByText("Tolk's reply didn't come through properly. Please try again.", { exact: true }).waitFor();
    await ready("My printer is offline");

    await box.press("Enter");
    await until(() => sent === 4, "sent a fourth time");
    turns[3].release(reply("It is back online."));
    await page.getByText("It is back online.").waitFor();
    await ready("");
    expect(bridge.argsOf("send_message_v2").map((a) => a.message)).toEqual(Array(4).fill("My printer is offline"));
    await expect(page.locator(".chat-bubble").allTextContents()).resolves.toEqual(Array(4).fill("My printer is offline"));
    await expect(notes.count()).resolves.toBe(3);
  });

  // Two presses one after the other, and two handled in one task, before the page can redraw.
  const presses: [string, (page: Page) => Promise<unknown>][] = [
    ["pressed twice", async (page) => {
      const stop = page.getByRole("button", { name: "Stop processing" });
      await stop.click();
      await stop.click();
    }],
    ["pressed twice in one task", (page) => page.evaluate(() => {
      const stop = document.querySelector<HTMLButtonElement>("button[aria-label='Stop processing']")!;
      stop.click();
      stop.click();
    })],
  ];
  for (const [how, press] of presses) {
    it(`stop cancels once when ${how}, and the partial reply arrives as usual`, async () => {
      const turn = held<unknown>();
      const page = await openChat({ send_message_v2: () => turn.promise, cancel_processing: () => null });
      await type(page, "slow mac");
      await page.getByRole("button", { name: "Stop processing" }).waitFor();
      // The page's clock is held while the stop is pending: the pending stop lapses after
      // three seconds, which a loaded machine could let pass between two presses.
      await holdClock(page);
      await press(page);
      await page.getByText("Tolk is stopping...").waitFor();
      await until(() => bridge.argsOf("cancel_processing").length > 0, "cancelled");
      await page.waitForTimeout(100);
      expect(bridge.argsOf("cancel_processing")).toEqual([{ sessionId: "s-new-1", reason: "stop" }]);
      await page.clock.resume();
      turn.release(reply("Stopped after checking memory."));
      await page.getByText("Stopped after checking memory.").waitFor();
      await expect(page.getByText("Tolk is stopping...").count()).resolves.toBe(0);
      await page.getByRole("button", { name: "Send to Tolk" }).waitFor();
    });
  }

  it("a new chat while a fix runs asks first; keeping it changes nothing, stopping cancels and starts afresh", async () => {
    const turn = held<unknown>();
    const page = await openChat({ send_message_v2: () => turn.promise, cancel_processing: () => null });
    await type(page, "clean my disk");
    await page.getByRole("button", { name: "New chat" }).click();
    const dialog = page.getByRole("dialog", { name: "Tolk is still working on this fix" });
    await dialog.waitFor();
    await focusInDialog(page);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("cancel_processing")).toEqual([]);
    await page.getByRole("button", { name: "New chat" }).click();
    await dialog.getByRole("button", { name: "Stop & start new chat" }).click();
    await until(() => bridge.argsOf("create_session").length === 2, "a second session");
    await expect.poll(() => bridge.argsOf("cancel_processing")).toEqual([{ sessionId: "s-new-1", reason: "new_chat" }]);
    await expect.poll(() => bridge.argsOf("end_session")).toEqual([{ sessionId: "s-new-1" }]);
    await page.getByRole("heading", { name: "Just say what's wrong." }).waitFor();
    turn.release(reply("late reply"));
    await page.waitForTimeout(150);
    await expect.poll(() => page.getByText("late reply").count()).toBe(0);
  });
});

describe("approvals", () => {
  const request = (id: string, extra: Record<string, unknown> = {}) => ({
    approval_id: id,
    tool_name: "shell_run",
    description: "Runs a shell command",
    parameters: { command: "rm -rf ~/Library/Caches/com.example", reason: "Clear the cache" },
    reason: "Clear the cache",
    elevates: false,
    ...extra,
  });

  async function busyChat(handlers: Record<string, Handler> = {}) {
    const turn = held<unknown>();
    const page = await openChat({ send_message_v2: () => turn.promise, approve_action: () => true, deny_action: () => true, ...handlers });
    await until(() => bridge.listening("approval-request") && bridge.listening("approval-timeout"), "listening");
    await type(page, "my disk is full");
    await page.locator(".working-card").waitFor();
    return { page, turn };
  }

  const dialog = (page: Page) => page.getByRole("dialog", { name: "Can Tolk do this?" });
  const notes = (page: Page) => page.locator(".chat-system .md").allTextContents();

  it("the dialog shows the tool and the exact command; approve and deny answer the core once each", async () => {
    const { page } = await busyChat();
    await bridge.emit("approval-request", request("a1"));
    await dialog(page).waitFor();
    await dialog(page).getByText("rm -rf ~/Library/Caches/com.example", { exact: true }).waitFor();
    await dialog(page).getByText("Running command").waitFor();
    // The tool by its label, never by its internal name.
    await expect.poll(() => dialog(page).getByText("shell_run").count()).toBe(0);
    await expect.poll(() => bridge.tracked("approval_shown")).toEqual(["shell_run:plain"]);
    await dialog(page).getByRole("button", { name: "Go ahead" }).dblclick();
    await dialog(page).waitFor({ state: "detached" });
    await bridge.emit("approval-request", request("a1"));
    await bridge.emit("approval-request", request("a2", { tool_name: "mac_move_to_trash", parameters: { paths: ["/Users/me/a.dmg", "/Users/me/b.zip"] }, reason: "" }));
    await dialog(page).getByText("/Users/me/b.zip").waitFor();
    await dialog(page).getByText("Tolk needs your OK to continue.").waitFor();
    await focusInDialog(page);
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("approve_action")).toEqual([{ approvalId: "a1" }]);
    await expect.poll(() => bridge.argsOf("deny_action")).toEqual([{ approvalId: "a2" }]);
    // A request that said nothing leaves no empty "Skipped" line.
    await expect.poll(() => notes(page)).toEqual(["Approved: Clear the cache"]);
  });

  it("a reply that arrives before the core confirms a denial stays the newest message, its card open", async () => {
    const denied = held<boolean>();
    const { page, turn } = await busyChat({ deny_action: () => denied.promise });
    await bridge.emit("approval-request", request("d1"));
    await dialog(page).getByRole("button", { name: "No thanks" }).click();
    await until(() => bridge.argsOf("deny_action").length === 1, "the denial sent");
    turn.release({ text: "", assistant_ui: fixture("question_secure_input"), message_id: "m-secret" });
    const secret = page.locator(".chat-card input[type='password']");
    await secret.waitFor();
    denied.release(true);
    await dialog(page).waitFor({ state: "detached" });
    await expect.poll(() => notes(page)).toEqual(["Skipped: Clear the cache"]);
    // The note sits before the card that overtook it, and the card still takes the secret.
    await expect
      .poll(() =>
        page.evaluate(() => {
          const entries = [...document.querySelectorAll(".chat-transcript .chat-entry")];
          const note = entries.findIndex((e) => e.classList.contains("chat-system"));
          const card = entries.findIndex((e) => e.querySelector("input[type='password']"));
          return note >= 0 && card > note;
        }),
      )
      .toBe(true);
    await expect.poll(() => secret.isEnabled()).toBe(true);
  });

  it("rows of an uninstall show what goes where, and an elevating request the admin line", async () => {
    const { page } = await busyChat();
    await bridge.emit(
      "approval-request",
      request("r1", {
        tool_name: "mac_uninstall_app",
        parameters: {},
        elevates: true,
        rows: [
          { id: "1", name: "Example.app", folder: "/Applications", size: "120 MB", destination: "admin" },
          { id: "2", name: "Caches", folder: "~/Library/Caches", size: null, destination: "trash" },
          { id: "3", name: "Prefs", folder: "~/Library/Preferences", size: "4 KB", destination: "trash" },
        ],
      }),
    );
    const d = dialog(page);
    await d.getByText("Tolk will remove these 3 items:").waitFor();
    await d.getByText("Needs admin password").waitFor();
    await d.getByText("Size unknown").waitFor();
    await expect.poll(() => d.getByText("Moves to the Trash").count()).toBe(2);
    await d.getByText("This needs your administrator password.").waitFor();
    await expect.poll(() => bridge.tracked("approval_shown")).toEqual(["mac_uninstall_app:elevates"]);
  });

  it("approve all holds for the rest of this turn only, never for elevation", async () => {
    const turns = [held<unknown>(), held<unknown>()];
    let sent = 0;
    const { page } = await busyChat({ send_message_v2: () => turns[sent++].promise });
    await bridge.emit("approval-request", request("b1"));
    await dialog(page).getByRole("button", { name: "Approve all" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await bridge.emit("approval-request", request("b2", { reason: "Second" }));
    await until(() => bridge.argsOf("approve_action").length === 2, "approved without asking");
    await expect.poll(() => dialog(page).count()).toBe(0);
    await bridge.emit("approval-request", request("b3", { elevates: true }));
    await dialog(page).getByText("This needs your administrator password.").waitFor();
    await dialog(page).getByRole("button", { name: "No thanks" }).click();
    await expect.poll(() => notes(page)).toEqual(["Approved: Clear the cache", "Approved: Second", "Skipped: Clear the cache"]);
    turns[0].release(reply("done for now"));
    await page.getByText("done for now").waitFor();
    await type(page, "one more thing");
    await page.locator(".working-card").waitFor();
    await bridge.emit("approval-request", request("b4"));
    await dialog(page).waitFor();
    await expect.poll(() => bridge.argsOf("approve_action")).toEqual([{ approvalId: "b1" }, { approvalId: "b2" }]);
  });

  it("approve all ends when the user switches session", async () => {
    const { page } = await busyChat({
      list_sessions: () => [{ id: "old", created_at: screenTime(), title: "Printer", resolved: null, awaiting_since: null }],
      get_session_messages: () => [],
      get_session_mode: () => "default",
    });
    await bridge.emit("approval-request", request("c1"));
    await dialog(page).getByRole("button", { name: "Approve all" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await named(page.locator(".history-item"), "Printer").click();
    // The session changes when its messages have arrived, not at the click.
    await named(page.locator(".history-item.active"), "Printer").waitFor();
    await bridge.emit("approval-request", request("c2"));
    await dialog(page).waitFor();
    await expect.poll(() => bridge.argsOf("approve_action")).toEqual([{ approvalId: "c1" }]);
  });

  it("a time-out closes the dialog with one note, whether it wins or loses the race with a press", async () => {
    const answer = held<boolean>();
    const { page } = await busyChat({ approve_action: () => answer.promise });
    await bridge.emit("approval-request", request("t1"));
    await dialog(page).waitFor();
    await bridge.emit("approval-timeout", { approval_id: "t1" });
    await dialog(page).waitFor({ state: "detached" });
    await bridge.emit("approval-request", request("t1"));
    await bridge.emit("approval-request", request("t2"));
    await dialog(page).getByRole("button", { name: "Go ahead" }).click();
    await until(() => bridge.argsOf("approve_action").length === 1, "pressed");
    await bridge.emit("approval-timeout", { approval_id: "t2" });
    answer.release(false);
    await page.waitForTimeout(150);
    const timedOut = "Skipped: the approval prompt timed out after 5 minutes";
    await expect.poll(() => notes(page)).toEqual([timedOut, timedOut]);
    await expect.poll(() => bridge.argsOf("approve_action")).toEqual([{ approvalId: "t2" }]);
  });

  it("after No thanks the receipt shows the declined step and the one the box stopped as not done, never with a check", async () => {
    const { page, turn } = await busyChat();
    await until(() => bridge.listening("debug-log"), "listening for steps");
    await bridge.emit("debug-log", toolCall("mac_disk_usage", {}));
    await bridge.emit("debug-log", toolResult("mac_disk_usage", "done"));
    await bridge.emit("debug-log", toolCall("shell_run", { command: "touch ~/test.txt", reason: "Create a test file" }));
    await bridge.emit("approval-request", request("x1", { parameters: { command: "touch ~/test.txt" }, reason: "Create a test file" }));
    await dialog(page).getByRole("button", { name: "No thanks" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await bridge.emit("debug-log", { timestamp: screenTime(), event_type: "tool_denied", summary: "User denied shell_run", detail: "{}" });
    await bridge.emit("debug-log", toolResult("shell_run", "declined"));
    await bridge.emit("debug-log", toolCall("shell_run", { command: "ls ~/.ssh", reason: "Look in the SSH folder" }));
    await bridge.emit("debug-log", toolResult("shell_run", "stopped"));
    const card = page.locator(".working-card");
    await expect.poll(() => card.locator(".working-row.done").allTextContents()).toEqual([
      "✓Checking disk space",
      "✕Create a test file · you said no",
    ]);
    turn.release(reply("I left your files as they are."));
    await page.getByText("I left your files as they are.").waitFor();
    const receipt = page.locator(".receipt");
    await expect.poll(() => receipt.locator(".receipt-bar").textContent()).toMatch(/^•What Tolk did · \d+s · 2 not doneShow work$/);
    await receipt.getByRole("button", { name: "Show work" }).click();
    await expect.poll(() => receipt.locator("li").allTextContents()).toEqual([
      "✓Checking disk space",
      "✕Create a test file · you said no",
      "✕Look in the SSH folder · stopped: a read-only check cannot do this",
    ]);
    await expect.poll(() => notes(page)).toEqual(["Skipped: Create a test file"]);
    await keepScreenshot(page, "chat-receipt-declined");
  });

  // Each turn's calls, as [tool, input, end], with the bar and the rows its receipt shows.
  type Step = [string, Record<string, unknown>, string];
  const tidy = "Tidy the Desktop";
  const reads: Step[] = Array.from({ length: 9 }, (_, i) => ["mac_read_file", { path: `/Users/me/n${i}.txt` }, "done"]);
  const receipts: { name: string; steps: Step[]; missed: number; rows: string[] }[] = [
    {
      name: "ten steps with the first declined keep the declined one",
      steps: [["shell_run", { command: "rm ~/Desktop/todo.txt", reason: "Remove the old to-do list" }, "declined"], ...reads],
      missed: 1,
      rows: ["✕Remove the old to-do list · you said no", ...reads.map(([, input]) => `✓Reading file — ${input.path}`)],
    },
    {
      name: "two calls with the same reason, one held back, stay two rows",
      steps: [
        ["shell_run", { command: "rm -f ~/Desktop/todo.txt", reason: tidy }, "held_back"],
        ["shell_run", { command: "ls ~/Desktop", reason: tidy }, "done"],
      ],
      missed: 1,
      rows: [`✕${tidy} · not done`, `✓${tidy}`],
    },
    {
      name: "a command that was not found is not ticked",
      steps: [
        ["mac_disk_usage", {}, "done"],
        ["shell_run", { command: "rg todo ~/Documents", reason: "Search your notes" }, "not_found"],
      ],
      missed: 1,
      rows: ["✓Checking disk space", "✕Search your notes · could not run: command not found"],
    },
    {
      name: "every step done shows the check",
      steps: [["mac_disk_usage", {}, "done"], ["shell_run", { command: "ls ~/Desktop", reason: tidy }, "done"]],
      missed: 0,
      rows: ["✓Checking disk space", `✓${tidy}`],
    },
  ];
  for (const c of receipts) {
    it(`the receipt tells each step's end: ${c.name}`, async () => {
      const { page, turn } = await busyChat();
      await until(() => bridge.listening("debug-log"), "listening for steps");
      for (const [i, [name, input, end]] of c.steps.entries()) {
        await bridge.emit("debug-log", toolCall(name, input, `toolu_${i}`));
        await bridge.emit("debug-log", toolResult(name, end, `toolu_${i}`));
      }
      turn.release(reply("Here is what I found."));
      await page.getByText("Here is what I found.").waitFor();
      const receipt = page.locator(".receipt");
      const bar = c.missed ? `•What Tolk did · \\d+s · ${c.missed} not doneShow work` : "✓What Tolk did · \\d+sShow work";
      await expect.poll(() => receipt.locator(".receipt-bar").textContent()).toMatch(new RegExp(`^${bar}$`));
      await receipt.getByRole("button", { name: "Show work" }).click();
      await expect.poll(() => receipt.locator("li").allTextContents()).toEqual(c.rows);
    });
  }

  it("where no box can be had the notice stands apart in plain words, whole once per conversation, and a network check names what it reaches", async () => {
    const { page } = await busyChat();
    const notice = (p: Page) => dialog(p).locator(".approval-notice");
    const whole =
      "Tolk usually runs checks like this in a closed-off area, where they cannot change anything or see your private files. This computer cannot set up that area right now, so Tolk asks you first.";
    const short = "Tolk still cannot use its closed-off check area on this computer, so it asks first.";
    const boxless = { notice: "Tolk usually runs checks like this in a closed-off area …", notice_kind: "no_box" };
    await bridge.emit(
      "approval-request",
      request("p1", { tool_name: "mac_ping", parameters: { host: "192.168.1.1" }, reason: "See whether the router answers", ...boxless }),
    );
    await expect.poll(() => dialog(page).locator(".approval-reason").allTextContents()).toEqual(["See whether the router answers"]);
    await expect.poll(() => notice(page).textContent()).toBe(whole);
    await expect.poll(() => dialog(page).locator(".approval-subject").textContent()).toBe("ToolTesting connectivityReaches192.168.1.1");
    await keepScreenshot(dialog(page), "approval-no-box");
    await dialog(page).getByRole("button", { name: "Go ahead" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await bridge.emit("approval-request", request("p2", { tool_name: "mac_http_check", parameters: { url: "http://127.0.0.1:18431/health" }, reason: "", ...boxless }));
    await expect.poll(() => notice(page).textContent()).toBe(short);
    await expect.poll(() => dialog(page).locator(".approval-reason").allTextContents()).toEqual(["Tolk needs your OK to continue."]);
    await dialog(page).getByText("127.0.0.1:18431", { exact: true }).waitFor();
    await dialog(page).getByRole("button", { name: "Go ahead" }).click();
    await bridge.emit("approval-request", request("p3", { tool_name: "mac_dns_check", parameters: { domain: "example.com" }, ...boxless }));
    await expect.poll(() => notice(page).textContent()).toBe(short);
    await dialog(page).getByText("example.com", { exact: true }).waitFor();
    await dialog(page).getByRole("button", { name: "No thanks" }).click();
    // A notice of the decision's own stands apart too, and the notes carry only the model's reason.
    await bridge.emit("approval-request", request("r1", { reason: "Read the settings\n\nProcess 42: sleep", notice: "This reads a key file." }));
    await expect.poll(() => dialog(page).locator(".approval-reason").allTextContents()).toEqual(["Read the settings", "Process 42: sleep"]);
    await expect.poll(() => notice(page).textContent()).toBe("This reads a key file.");
    await dialog(page).getByRole("button", { name: "Go ahead" }).click();
    await expect
      .poll(() => notes(page))
      .toEqual(["Approved: See whether the router answers", "Skipped: Clear the cache", "Approved: Read the settingsProcess 42: sleep"]);
  });
});

describe("storage-access notice", () => {
  it("shows once per id, acknowledges through the core, and closes when the core stops waiting", async () => {
    const page = await openChat({ approve_action: () => true });
    await until(() => bridge.listening("tcc-access-notice") && bridge.listening("tcc-access-cancel"), "listening");
    const notice = page.getByRole("dialog", { name: "Tolk needs to look in your storage folders" });
    await bridge.emit("tcc-access-notice", { approval_id: "n1" });
    await notice.getByRole("button", { name: "Acknowledge & Continue" }).click();
    await notice.waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("approve_action")).toEqual([{ approvalId: "n1" }]);
    await expect.poll(() => bridge.tracked("downloads_access")).toEqual(["shown", "continue"]);
    await bridge.emit("tcc-access-notice", { approval_id: "n1" });
    await page.waitForTimeout(100);
    await expect.poll(() => notice.count()).toBe(0);
    await bridge.emit("tcc-access-notice", { approval_id: "n2" });
    await notice.waitFor();
    await bridge.emit("tcc-access-cancel", { approval_id: "other" });
    await page.waitForTimeout(100);
    await expect.poll(() => notice.count()).toBe(1);
    await bridge.emit("tcc-access-cancel", { approval_id: "n2" });
    await notice.waitFor({ state: "detached" });
  });
});

describe("history and summary", () => {
  const day = 86_400_000;
  const sessions = () => [
    { id: "w", created_at: screenTime(60_000), title: "Wi-Fi keeps dropping!", resolved: null, awaiting_since: screenTime() },
    { id: "p", created_at: screenTime(3 * day), title: "Printer", resolved: true, awaiting_since: null },
    { id: "o", created_at: screenTime(30 * day), title: null, resolved: null, awaiting_since: screenTime(25 * 3_600_000) },
  ];

  it("the list groups by day, marks waiting sessions, and switches to a session with its stored messages", async () => {
    const page = await openChat({
      list_sessions: sessions,
      get_session_messages: ({ sessionId }) =>
        sessionId === "p"
          ? [{ id: "1", session_id: "p", role: "user", content: "Printer offline", timestamp: screenTime(), action_taken: false, action_confirmation: null, assistant_ui: null }]
          : [],
      get_session_mode: () => "default",
    });
    const history = page.getByRole("region", { name: "Conversations" });
    await history.getByText("Previous 7 days").waitFor();
    await expect.poll(() => history.locator(".history-group-title").allTextContents()).toEqual(["Today", "Previous 7 days", "Earlier"]);
    await history.getByText("Waiting on you").waitFor();
    await expect.poll(() => history.getByText("Waiting on you").count()).toBe(1);
    await expect.poll(() => history.locator(".dot-waiting").count()).toBe(1);
    await history.getByText("Untitled session", { exact: true }).waitFor();
    await named(history.locator(".history-item"), "Printer").click();
    await page.locator(".chat-bubble", { hasText: "Printer offline" }).waitFor();
    await expect.poll(() => bridge.argsOf("get_changes").some((a) => a.sessionId === "p")).toBe(true);
    await named(history.locator(".history-item"), "Untitled session").click();
    await page.getByText("This session's conversation was not saved.", { exact: false }).waitFor({ state: "detached" });
    await page.getByRole("heading", { name: "Welcome back." }).waitFor();
  });

  it("a reopened conversation shows its answered cards answered, locked and with the user's picks", async () => {
    const at = (n: number) => screenTime(60_000 - n * 1_000);
    const row = (id: string, role: string, content: string, n: number, ui: unknown = null, taken = false) => ({
      id, session_id: "q", role, content, timestamp: at(n), action_taken: taken, action_confirmation: null, assistant_ui: ui,
    });
    const choice = { kind: "user_question", questions: [{ question: "Which printer?", options: [{ label: "Office" }, { label: "Home, upstairs" }] }] };
    const checklist = {
      kind: "user_question",
      questions: [{ question: "What should go?", multiSelect: true, options: [{ label: "Caches" }, { label: "Logs, old" }, { label: "Installers" }] }],
    };
    const field = { kind: "user_question", questions: [{ question: "Server?", text_input: { placeholder: "https://", default: "https://" } }] };
    const view = {
      kind: "view", version: "1", intent: "request_input",
      blocks: [{ type: "choices", question: "Which files?", multi: true, options: [{ label: "Caches" }, { label: "Old installers" }] }],
    };
    const page = await openChat({
      list_sessions: () => [{ id: "q", created_at: at(0), title: "Answered", resolved: null, awaiting_since: null }],
      get_session_messages: () => [
        row("1", "user", "printing", 0),
        row("2", "assistant", JSON.stringify(choice), 1, choice, true),
        row("3", "user", "Home, upstairs", 2),
        row("4", "assistant", JSON.stringify(checklist), 3, checklist, true),
        row("5", "user", "Installers, Logs, old", 4),
        row("6", "assistant", JSON.stringify(field), 5, field, true),
        row("7", "user", "https://print.example.test", 6),
        row("8", "assistant", JSON.stringify(view), 7, view, true),
        row("9", "user", "Old installers", 8),
        row("10", "assistant", "Done.", 9),
      ],
      get_session_mode: () => "default",
    });
    await named(page.locator(".history-item"), "Answered").click();
    await page.getByText("Done.").waitFor();
    const cards = page.locator(".card-question");
    await expect.poll(() => cards.count()).toBe(3);
    const checked = (i: number) => cards.nth(i).locator("input").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).checked));
    await expect.poll(() => checked(0)).toEqual([false, true]);
    await expect.poll(() => checked(1)).toEqual([false, true, true]);
    await expect.poll(() => cards.nth(2).locator("input").inputValue()).toBe("https://print.example.test");
    for (let i = 0; i < 3; i++) {
      await expect.poll(() => cards.nth(i).locator(".card-main").textContent()).toBe("✓ Sent");
      await expect.poll(() => cards.nth(i).locator("input:enabled, button:enabled").count()).toBe(0);
    }
    const choices = page.locator("[data-kind=view] .choices input");
    await expect.poll(() => choices.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).checked))).toEqual([false, true]);
    await expect.poll(() => page.locator("[data-kind=view] input:enabled, [data-kind=view] button:enabled").count()).toBe(0);
  });

  it("a reopened checklist shows its picks in every language, and still after the system language changes", async () => {
    // The checklist bound to an uninstall scan: one row is named by its class, which each
    // language translates. One answer was given before this version, with its English labels;
    // the other in Spanish.
    const checklist = fixture("question_checklist_rewritten");
    const at = (n: number) => screenTime(60_000 - n * 1_000);
    const row = (id: string, role: string, content: string, n: number, ui: unknown = null) => ({
      id, session_id: "u", role, content, timestamp: at(n), action_taken: ui !== null, action_confirmation: null, assistant_ui: ui,
    });
    bridge = new ScreenBridge({
      list_sessions: () => [{ id: "u", created_at: at(0), title: "Zoom", resolved: null, awaiting_since: null }],
      get_session_messages: () => [
        row("1", "user", "remove zoom", 0),
        row("2", "assistant", "", 1, checklist),
        row("3", "user", "zoom.us.app, Caches and logs", 2),
        row("4", "assistant", "", 3, checklist),
        row("5", "user", "Cachés y registros, Data (~/Library/Containers/us.zoom)", 4),
        row("6", "assistant", "Listo.", 5),
      ],
      get_session_mode: () => "default",
    });
    const page = await bridge.open(browser(), "/index.html", {}, { locale: "es-ES" });
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("es");
    await named(page.locator(".history-item"), "Zoom").click();
    await page.getByText("Listo.").waitFor();
    const cards = page.locator(".card-question");
    const shown = (i: number) =>
      cards.nth(i).locator("label.option").evaluateAll((rows) =>
        rows.map((r) => `${(r.querySelector("input") as HTMLInputElement).checked ? "[x]" : "[ ]"} ${r.querySelector(".option-label")?.textContent}`),
      );
    const picks = [
      ["[x] zoom.us.app", "[ ] Data (~/Library/Application Support/zoom.us)", "[ ] Data (~/Library/Containers/us.zoom)", "[x] Cachés y registros"],
      ["[ ] zoom.us.app", "[ ] Data (~/Library/Application Support/zoom.us)", "[x] Data (~/Library/Containers/us.zoom)", "[x] Cachés y registros"],
    ];
    for (const i of [0, 1]) {
      await expect.poll(() => shown(i)).toEqual(picks[i]);
      await expect.poll(() => cards.nth(i).locator(".card-main").textContent()).toBe("✓ Enviado");
    }

    // The system language becomes Chinese while the window is open.
    await page.evaluate(() => {
      Object.defineProperty(navigator, "language", { get: () => "zh-CN", configurable: true });
      window.dispatchEvent(new Event("languagechange"));
    });
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("zh");
    for (const i of [0, 1]) {
      await expect.poll(() => shown(i)).toEqual(picks[i].map((p) => p.replace("Cachés y registros", "缓存和日志")));
      await expect.poll(() => cards.nth(i).locator(".card-main").textContent()).toBe("✓ 已发送");
      await expect.poll(() => cards.nth(i).locator("input:enabled, button:enabled").count()).toBe(0);
    }
  });

  it("a reply for a session left behind marks it unread and shows after switching back", async () => {
    const turn = held<unknown>();
    let stored: unknown[] = [];
    const page = await openChat({
      list_sessions: () => [
        { id: "s-new-1", created_at: screenTime(), title: "Slow Mac", resolved: null, awaiting_since: null },
        { id: "p", created_at: screenTime(), title: "Printer", resolved: null, awaiting_since: null },
      ],
      send_message_v2: () => turn.promise,
      get_session_messages: ({ sessionId }) => (sessionId === "s-new-1" ? stored : []),
      get_session_mode: () => "default",
    });
    await type(page, "slow");
    const history = page.getByRole("region", { name: "Conversations" });
    await named(history.locator(".history-item"), "Printer").click();
    await until(() => bridge.argsOf("get_session_messages").length === 1, "switched");
    stored = [
      { id: "u", session_id: "s-new-1", role: "user", content: "slow", timestamp: screenTime(), action_taken: false, action_confirmation: null, assistant_ui: null },
      { id: "a", session_id: "s-new-1", role: "assistant", content: "Memory is full.", timestamp: screenTime(), action_taken: false, action_confirmation: null, assistant_ui: null },
    ];
    turn.release(reply("Memory is full."));
    await history.getByRole("img", { name: "New activity" }).waitFor();
    await expect.poll(() => page.getByText("Memory is full.").count()).toBe(0);
    await named(history.locator(".history-item"), "Slow Mac").click();
    await page.getByText("Memory is full.").waitFor();
    await expect.poll(() => history.getByRole("img", { name: "New activity" }).count()).toBe(0);
  });

  it("a long session shows its newest messages at once, then all of them, staying at the end", async () => {
    const count = 300;
    const stored = Array.from({ length: count }, (_, i) => ({
      id: `m${i}`,
      session_id: "long",
      role: i % 2 ? "assistant" : "user",
      content: `Message number ${i}`,
      timestamp: screenTime(),
      action_taken: true,
      action_confirmation: null,
      assistant_ui: null,
    }));
    const page = await openChat({
      list_sessions: () => [{ id: "long", created_at: screenTime(), title: "Long one", resolved: null, awaiting_since: null }],
      get_session_messages: () => stored,
      get_session_mode: () => "default",
    });
    await named(page.locator(".history-item"), "Long one").click();
    await page.getByText(`Message number ${count - 1}`, { exact: true }).waitFor();
    await page.waitForFunction((n) => document.querySelectorAll(".chat-entry").length === n, count);
    await page.waitForFunction(() => {
      const el = document.querySelector(".chat-scroll")!;
      return el.scrollHeight - el.scrollTop - el.clientHeight <= 48;
    });
    await expect.poll(() => page.getByText(`Message number ${count - 1}`, { exact: true }).isVisible()).toBe(true);
    const order = await page.locator(".chat-entry").evaluateAll((els) => els.slice(0, 3).map((e) => e.querySelector(".chat-bubble, .md")?.textContent));
    expect(order).toEqual(["Message number 0", "Message number 1", "Message number 2"]);
  });

  it("the menu renames, resolves, exports and deletes; blank names and failures change nothing", async () => {
    let refuseDelete = true;
    const page = await openChat({
      list_sessions: sessions,
      rename_session: () => null,
      mark_resolved: () => null,
      export_session: () => "# Wi-Fi\n",
      delete_session: () => {
        if (refuseDelete) throw "busy";
        return null;
      },
    });
    const history = page.getByRole("region", { name: "Conversations" });
    const row = named(history.locator(".history-item"), "Wi-Fi keeps dropping!");
    const menu = page.getByRole("menu");
    await row.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Rename" }).click();
    await history.getByRole("textbox").fill("   ");
    await history.getByRole("textbox").press("Enter");
    await row.waitFor();
    await expect.poll(() => bridge.argsOf("rename_session")).toEqual([]);

    const download = page.waitForEvent("download");
    await row.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Export" }).click();
    expect((await download).suggestedFilename()).toBe("wifi-keeps-dropping.md");

    await row.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Mark resolved" }).click();
    await until(() => bridge.argsOf("mark_resolved").length === 1, "resolved");
    await expect.poll(() => bridge.argsOf("mark_resolved")).toEqual([{ sessionId: "w", resolved: true }]);
    await named(history.locator(".history-item"), "Printer").click({ button: "right" });
    await expect.poll(() => menu.getByRole("menuitem").allTextContents()).toEqual(["Rename", "Export", "Delete"]);
    await page.keyboard.press("Escape");

    await row.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Delete" }).click();
    await menu.getByRole("menuitem", { name: "Confirm" }).click();
    await until(() => bridge.argsOf("delete_session").length === 1, "delete asked");
    await row.waitFor();
    refuseDelete = false;
    await row.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Delete" }).click();
    await menu.getByRole("menuitem", { name: "Confirm" }).click();
    await row.waitFor({ state: "detached" });
  });

  it("the row menu opens inside the window, even for the last row at the bottom edge", async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({
      id: `r${i}`, created_at: screenTime(i * 60_000), title: `Session ${i}`, resolved: null, awaiting_since: null,
    }));
    const page = await openChat({ list_sessions: () => many, delete_session: () => null });
    const last = named(page.locator(".history-item"), "Session 29");
    await last.scrollIntoViewIfNeeded();
    const box = (await last.boundingBox())!;
    const view = page.viewportSize()!;
    expect(box.y + box.height).toBeGreaterThan(view.height - 60);
    await page.mouse.click(box.x + 10, box.y + box.height - 2, { button: "right" });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const m = (await menu.boundingBox())!;
    expect(m.y).toBeGreaterThanOrEqual(0);
    expect(m.y + m.height).toBeLessThanOrEqual(view.height);
    expect(m.x + m.width).toBeLessThanOrEqual(view.width);
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("menuitem", { name: "Confirm" }).click();
    await until(() => bridge.argsOf("delete_session").length === 1, "deleted from the bottom row");
    await expect.poll(() => bridge.argsOf("delete_session")).toEqual([{ sessionId: "r29" }]);
  });

  it("an ended session shows its summary and change count until the next session starts", async () => {
    const next = held<unknown>();
    let created = 0;
    const page = await openChat({
      create_session: () => (++created === 1 ? { id: "s1", created_at: screenTime() } : next.promise),
      get_session_summary: () => "Cleared 2 GB of caches.\nRestarted Finder.",
      get_changes: () => [{ id: 1, undone: false }, { id: 2, undone: true }, { id: 3, undone: false }],
      send_message_v2: () => reply("ok"),
    });
    await type(page, "hello");
    await page.getByText("ok", { exact: true }).waitFor();
    await page.getByRole("button", { name: "New chat" }).click();
    const card = page.getByRole("region", { name: "Session Summary" });
    await card.getByText("Restarted Finder.").waitFor();
    await card.getByText("2 changes made during this session").waitFor();
    await expect.poll(() => bridge.argsOf("get_session_summary")).toEqual([{ sessionId: "s1" }]);
    next.release({ id: "s2", created_at: screenTime() });
    await card.waitFor({ state: "detached" });
  });
});

describe("cards in the chat", () => {
  // Each reply carries a card (or, without a payload, a text that reads as one); a tap sends
  // one answer through the chat: the user's line shows, the card is marked answered, and a
  // second tap on the same card sends nothing.
  const rows: { name: string; reply: Record<string, unknown>; pick?: string; tap: string; command: string; sent: Record<string, unknown>; line: string }[] = [
    {
      name: "step card",
      reply: { text: "Disk is full", assistant_ui: fixture("spa_flat") },
      tap: ".card-main",
      command: "send_message_v2",
      sent: { sessionId: "s-new-1", message: "Fix it", isConfirmation: true },
      line: "Fix it",
    },
    {
      name: "step card read from a reply's text",
      reply: { text: JSON.stringify(fixture("spa_flat")), assistant_ui: null },
      tap: ".card-main",
      command: "send_message_v2",
      sent: { sessionId: "s-new-1", message: "Fix it", isConfirmation: true },
      line: "Fix it",
    },
    {
      name: "question card",
      reply: { text: "Which printer?", assistant_ui: fixture("question_options") },
      pick: "Home inkjet",
      tap: ".card-main",
      command: "send_user_event",
      sent: {
        sessionId: "s-new-1",
        eventType: "USER_ANSWER_QUESTION",
        payload: JSON.stringify({ answer: "Home inkjet", value: { selected: ["Home inkjet"] } }),
      },
      line: "Home inkjet",
    },
    {
      name: "verify card",
      reply: { text: "Better?", assistant_ui: fixture("verify") },
      tap: "button:has-text(\"Yes, sounds clear\")",
      command: "send_user_event",
      sent: {
        sessionId: "s-new-1",
        eventType: "USER_VERIFY",
        payload: JSON.stringify({ result: "resolved", index: 0, label: "Yes, sounds clear", symptom: "muffled headphone audio", message_id: "m-card" }),
      },
      line: "Yes, sounds clear",
    },
  ];
  for (const row of rows) {
    it(`${row.name}: the real card answers once through the chat`, async () => {
      let first = true;
      const answer = () => reply("Done, all clear.");
      const page = await openChat({
        send_message_v2: () => (first ? ((first = false), { message_id: "m-card", ...row.reply }) : answer()),
        send_user_event: answer,
        mark_action_taken: () => null,
      });
      await type(page, "It is broken");
      const card = page.locator(".chat-card").last();
      await card.locator(row.tap).first().waitFor();
      if (row.pick) await card.getByText(row.pick).click();
      const before = bridge.argsOf(row.command).length;
      await card.locator(row.tap).first().click();
      await page.getByText("Done, all clear.").waitFor();
      await card.locator(row.tap).first().click({ force: true }).catch(() => {});
      await page.waitForTimeout(100);
      await expect.poll(() => bridge.argsOf(row.command).slice(before)).toEqual([row.sent]);
      await expect.poll(() => bridge.argsOf("mark_action_taken")).toEqual([{ messageId: "m-card" }]);
      await expect.poll(() => page.locator(".chat-bubble").allTextContents()).toEqual(["It is broken", row.line]);
    });
  }

  it("a waiting card arms the composer; typing instead answers the card", async () => {
    let first = true;
    const page = await openChat({
      send_message_v2: () => (first ? ((first = false), { text: "Your move", assistant_ui: fixture("spa_wait_for_user"), message_id: "m-wait" }) : reply("Thanks.")),
      mark_action_taken: () => null,
    });
    await type(page, "Help");
    await page.getByText("Stuck or have a question? Tell Tolk").click();
    await page.getByRole("textbox", { name: "Stuck or have a question? Tell Tolk…" }).waitFor();
    await type(page, "I cannot find the menu");
    await page.getByText("Thanks.").waitFor();
    await expect.poll(() => bridge.argsOf("mark_action_taken")).toEqual([{ messageId: "m-wait" }]);
    await expect.poll(() => page.locator(".card-main").isDisabled()).toBe(true);
  });
});

describe("as a person meets it", () => {
  const doneReply = (summary: string, findings: unknown[]) => ({
    text: summary,
    assistant_ui: { kind: "done", summary, findings },
    message_id: "m-" + summary.length,
  });
  const focused = (page: Page) =>
    page.evaluate(() => {
      const a = document.activeElement as HTMLElement | null;
      return a ? a.tagName + (a.getAttribute("aria-label") ? ":" + a.getAttribute("aria-label") : "") : "";
    });

  it("the newest card stays fully in view as it grows; the focus comes back to the composer after a send and an approval", async () => {
    const turn = held<unknown>();
    const long = Array.from({ length: 14 }, (_, i) => `Line ${i + 1} of what Tolk found.`).join("\n\n");
    let sends = 0;
    const page = await openChat({
      send_message_v2: () => (++sends === 1 ? reply(long) : turn.promise),
      approve_action: () => true,
    });
    await page.setViewportSize({ width: 800, height: 600 });
    await until(() => bridge.listening("approval-request") && bridge.listening("debug-log"), "listening");
    await type(page, "My disk is full");
    await page.getByText("Line 14 of what Tolk found.").waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA");

    await type(page, "Clear the caches");
    await page.locator(".working-card").waitFor();
    await bridge.emit("debug-log", toolCall("mac_clear_caches", {}, "toolu_1"));
    await bridge.emit("approval-request", {
      approval_id: "a1",
      tool_name: "mac_clear_caches",
      description: "Clears caches",
      parameters: {},
      reason: "Clear the caches",
      elevates: false,
    });
    const approve = page.getByRole("dialog", { name: "Can Tolk do this?" }).getByRole("button", { name: "Go ahead" });
    await approve.click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // Not left on a button that has gone.
    await expect.poll(() => focused(page)).toBe("BODY");
    await bridge.emit("debug-log", toolResult("mac_clear_caches", "done", "toolu_1"));

    turn.release(doneReply("Freed 7.6 GB of caches.", [{ label: "Freed", value: "7.6 GB", tone: "good" }]));
    await page.locator(".receipt").waitFor();
    // The card and the receipt under it stand fully above the composer, at 800 × 600.
    await page.waitForFunction(() => {
      const entries = document.querySelectorAll(".chat-entry");
      const last = entries[entries.length - 1]?.getBoundingClientRect();
      const dock = document.querySelector(".composer-dock")?.getBoundingClientRect();
      return !!last && !!dock && last.bottom <= dock.top + 1 && last.top >= 0;
    });
    await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA");
  });

  it("after New chat, by mouse or by keyboard, the focus is in the composer and typing starts the chat", async () => {
    // A dozen earlier conversations stand between the sidebar's button and the composer.
    const earlier = Array.from({ length: 12 }, (_, i) => ({
      id: `e${i}`, created_at: screenTime(i * 3_600_000), title: `Earlier ${i}`, resolved: null, awaiting_since: null,
    }));
    const page = await openChat({ list_sessions: () => earlier, send_message_v2: ({ message }) => reply(`About ${message}.`) });
    await named(page.locator(".history-item"), "Earlier 11").waitFor();
    const composerFocused = () => page.waitForFunction(() => document.activeElement?.classList.contains("composer-input") === true);
    const newChat = page.getByRole("navigation").getByRole("button", { name: "New chat" });
    const starts = [
      ["a press on an empty chat", () => newChat.click()],
      ["Enter on an empty chat", async () => (await newChat.focus(), page.keyboard.press("Enter"))],
      ["Space after a conversation", async () => (await newChat.focus(), page.keyboard.press("Space"))],
      ["a press after a conversation", () => newChat.click()],
    ] as const;
    for (const [i, [what, start]] of starts.entries()) {
      if (i >= 2) {
        await page.keyboard.type(`talk ${i}`);
        await page.keyboard.press("Enter");
        await page.getByText(`About talk ${i}.`).waitFor();
      }
      await start();
      await until(() => bridge.argsOf("create_session").length === i + 2, `a new session after ${what}`);
      await composerFocused();
    }
    // Typing goes straight into the new chat.
    await page.keyboard.type("My printer is stuck");
    await page.keyboard.press("Enter");
    await page.getByText("About My printer is stuck.").waitFor();
    await expect.poll(() => bridge.argsOf("send_message_v2").at(-1)).toEqual({ sessionId: "s-new-5", message: "My printer is stuck" });
  });

  it("a result card's tone follows its findings, its lead shows its Markdown, and a change is never headed as a look", async () => {
    const cards = [
      doneReply("You declined “Flush the DNS cache”, so nothing was changed.", [{ label: "Flush the DNS cache", value: "Declined", tone: "warn" }]),
      doneReply("“Flush the DNS cache” was refused, so it did not run.", [{ label: "Flush the DNS cache", value: "Refused", tone: "warn" }]),
      doneReply("`dscacheutil` did not work — zsh: command not found.", [{ label: "Flush the DNS cache", value: "Failed", tone: "bad" }]),
      doneReply("I ran “Flush the DNS cache”.", [{ label: "Flush the DNS cache", value: "Done", tone: "good" }]),
    ];
    let n = 0;
    const page = await openChat({ send_message_v2: () => cards[n++] });
    for (let i = 0; i < cards.length; i++) {
      await type(page, `step ${i}`);
      await until(() => n === i + 1, "answered");
      await page.locator(".card-done").nth(i).waitFor();
    }
    await expect.poll(() => page.locator(".card-done").evaluateAll((els) => els.map((e) => e.getAttribute("data-tone")))).toEqual([
      "warn",
      "warn",
      "bad",
      "good",
    ]);
    const failed = page.locator(".card-done").nth(2);
    await expect.poll(() => failed.locator(".done-lead code").textContent()).toBe("dscacheutil");
    await expect.poll(() => failed.locator(".done-lead").textContent()).not.toContain("`");
    await expect.poll(() => page.getByText("What Tolk checked").count()).toBe(0);
  });

  it("history rows act from the keyboard; Escape leaves the settings; the collapsed sidebar keeps New chat", async () => {
    const day = 86_400_000;
    // The core's list, as the row's actions change it.
    const stored = [
      { id: "w", created_at: screenTime(60_000), title: "Wi-Fi keeps dropping!", resolved: null as boolean | null, awaiting_since: null },
      { id: "p", created_at: screenTime(3 * day), title: "Printer", resolved: null as boolean | null, awaiting_since: null },
    ];
    const row = (id: string) => stored.find((r) => r.id === id)!;
    const page = await openChat({
      list_sessions: () => stored.map((r) => ({ ...r })),
      rename_session: (a) => void (row(a.sessionId).title = a.title),
      mark_resolved: (a) => void (row(a.sessionId).resolved = a.resolved),
      export_session: () => "# Wi-Fi\n",
      delete_session: (a) => void stored.splice(stored.indexOf(row(a.sessionId)), 1),
    });
    const menu = page.getByRole("menu");
    // Opens a row's menu from the keyboard and waits until its first item has the focus.
    const openMenu = async (title: string) => {
      await page.getByRole("button", { name: `Actions for “${title}”` }).focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
    };
    await openMenu("Wi-Fi keeps dropping!");
    await expect.poll(() => menu.getByRole("menuitem", { name: "Rename" }).evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.tagName === "INPUT");
    await page.keyboard.type("Home Wi-Fi");
    await page.keyboard.press("Enter");
    await until(() => bridge.argsOf("rename_session").length === 1, "renamed");
    await expect.poll(() => bridge.argsOf("rename_session")).toEqual([{ sessionId: "w", title: "Home Wi-Fi" }]);

    await openMenu("Home Wi-Fi");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await until(() => bridge.argsOf("mark_resolved").length === 1, "resolved");
    await expect.poll(() => focused(page)).toBe("BUTTON:Actions for “Home Wi-Fi”");

    // Export: the window saves the file and says where; a failure is shown, not only logged.
    const download = page.waitForEvent("download");
    await openMenu("Home Wi-Fi");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    expect((await download).suggestedFilename()).toBe("home-wifi.md");
    await bridge.emit("download-finished", { path: "/home/me/Downloads/home-wifi.md" });
    await page.getByRole("status").getByText("Saved to /home/me/Downloads/home-wifi.md").waitFor();
    await bridge.emit("download-failed", { error: "No space left on device" });
    await page.getByRole("alert").getByText("No space left on device", { exact: false }).waitFor();

    await openMenu("Printer");
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => menu.getByRole("menuitem", { name: "Delete" }).evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.textContent === "Confirm");
    await page.keyboard.press("Enter");
    await until(() => bridge.argsOf("delete_session").length === 1, "deleted");
    await expect.poll(() => bridge.argsOf("delete_session")).toEqual([{ sessionId: "p" }]);

    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("textbox", { name: COMPOSER }).waitFor();

    await page.getByRole("button", { name: "Hide sidebar" }).click();
    await page.getByRole("navigation").getByRole("button", { name: "New chat" }).click();
    await until(() => bridge.argsOf("create_session").length === 2, "a new chat from the collapsed sidebar");
  });
});

describe("onboarding hand-off in the transcript", () => {
  it("the first chat opens with the findings card, which digs deeper, folds for the step card, and the reply gets its receipt", async () => {
    const turn = held<unknown>();
    const seed = {
      message: "My Mac feels slow",
      context: "The user came in because their Mac feels slow.",
      findings: [
        { tone: "bad", big: "94%", label: "Disk nearly full", detail: "28 GB free" },
        { tone: "ok", label: "Battery", detail: "Healthy" },
        { tone: "sideways", label: "", detail: "no label: left out" },
      ],
      expiresAt: SCREEN_NOW + 3_600_000,
    };
    bridge = new ScreenBridge({ send_message_v2: () => turn.promise, set_seed_context: () => null });
    const page = await bridge.open(browser(), "/index.html", { "tolk.pendingSeed": JSON.stringify(seed) });
    const card = page.locator(".handoff-card");
    await card.waitFor();
    await until(() => bridge.argsOf("send_message_v2").length === 1, "the seed was sent");
    await expect.poll(() => bridge.argsOf("set_seed_context")[0].context).toBe(seed.context);
    await expect.poll(() => page.locator(".chat-entry", { has: card }).locator(".brand-word").textContent()).toBe("Tolk");
    await expect.poll(() => card.locator(".handoff-label").allTextContents()).toEqual(["Disk nearly full", "Battery"]);
    await expect.poll(() => card.locator(".handoff-big").allTextContents()).toEqual(["94%"]);
    await card.getByText("Tolk is digging deeper").waitFor();
    await expect.poll(() => page.locator(".working-card").count()).toBe(0);
    await until(() => bridge.listening("debug-log"), "listening for steps");
    await bridge.emit("debug-log", toolCall("mac_disk_usage", {}, "toolu_1"));
    await card.locator(".digging-line", { hasText: "Checking disk space" }).waitFor();
    await bridge.emit("debug-log", toolResult("mac_disk_usage", "done", "toolu_1"));
    await keepScreenshot(page, "chat-handoff");

    await page.clock.runFor(75_000);
    turn.release({ text: "Here's the plan.", assistant_ui: fixture("spa_full"), message_id: "m-plan" });
    await page.locator("[data-kind=spa], .chat-card .card-main").first().waitFor();
    await expect.poll(() => card.getAttribute("aria-hidden")).toBe("true");
    await expect.poll(() => card.getAttribute("class")).toContain("folded");
    const receipt = page.locator(".receipt");
    // The page's clock also runs on its own, so the turn took 75 s and a little more (on a
    // loaded machine, maybe minutes more).
    await expect.poll(() => receipt.locator(".receipt-time").textContent()).toMatch(/^ · (1m (1[5-9]|[2-5]\d)s|([2-9]|\d{2,})m( ([1-9]|[1-5]\d)s)?)$/);
    await receipt.getByRole("button", { name: "Show work" }).click();
    await expect.poll(() => receipt.locator("li").allTextContents()).toEqual(["✓Checking disk space"]);
    await keepScreenshot(page, "chat-receipt");
  });
});
