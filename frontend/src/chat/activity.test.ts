import { describe, expect, it } from "vitest";
import { activityLabel, finishedSteps, nextWorking, notDone, type WorkingState } from "./activity";

const call = (name: string, input: Record<string, unknown> = {}) => ({
  event_type: "tool_call",
  summary: `Calling ${name}`,
  detail: JSON.stringify({ name, input }),
});

describe("turn activity", () => {
  it.each([
    ["shell reason cut to 64", call("shell_run", { reason: "r".repeat(100) }), "r".repeat(63) + "…"],
    ["shell command when no reason", call("shell_run", { reason: "  ", command: "ls   -la\n/tmp" }), "ls -la /tmp"],
    ["host target", call("mac_ping", { host: "example.com" }), "Testing connectivity — example.com"],
    ["long target", call("web_fetch", { url: "u".repeat(41) }), "Fetching web page — " + "u".repeat(37) + "..."],
    ["first target key wins", call("mac_read_file", { name: "n", path: "/p" }), "Reading file — /p"],
    ["unknown tool", call("mac_reset_foo_bar"), "Reset foo bar"],
    ["name from the summary", { summary: "Calling disk_audit now", detail: "" }, "Auditing disk usage"],
    ["no name", { summary: "", detail: "{}" }, "Working..."],
  ])("%s", (_name, event, expected) => {
    expect(activityLabel(event)).toBe(expected);
  });

  it("every call is a step of its own; card tools and thinking change only the status", () => {
    let s: WorkingState = { status: null, steps: [] };
    s = nextWorking(s, call("mac_ping"));
    s = nextWorking(s, call("mac_ping"));
    s = nextWorking(s, call("ui_spa"));
    expect(s).toMatchObject({ status: "Ui spa", steps: [{ label: "Testing connectivity" }, { label: "Testing connectivity" }] });
    s = nextWorking(s, { event_type: "llm_request", summary: "", detail: "" });
    expect(s.status).toBe("Thinking...");
    for (let i = 0; i < 12; i++) s = nextWorking(s, call(`tool_${i}`));
    expect(s.steps).toHaveLength(14);
    expect(s.steps[13].label).toBe("Tool 11");
  });

  const result = (name: string, outcome?: string, refused = false, id?: string) => ({
    event_type: "tool_result",
    summary: `${name} ${refused ? "refused" : "completed"}`,
    detail: JSON.stringify({ name, ...(outcome === undefined ? {} : { outcome }), ...(id ? { id } : {}) }),
  });
  const denied = { event_type: "tool_denied", summary: "User denied shell_run", detail: "{}" };
  const failed = { event_type: "error", summary: "shell_run failed: boom", detail: "{}" };
  const create = call("shell_run", { reason: "Create a test file" });

  it.each([
    ["done", [create, result("shell_run", "done")], "done"],
    ["declined, then its refused result", [create, denied, result("shell_run", "declined", true)], "declined"],
    ["the box stopped it", [create, result("shell_run", "stopped")], "stopped"],
    ["no answer in time", [create, result("shell_run", "unanswered", true)], "unanswered"],
    ["held back by the harness", [create, result("shell_run", "held_back", true)], "held_back"],
    ["no such command", [create, result("shell_run", "not_found")], "not_found"],
    ["not permitted", [create, result("shell_run", "not_permitted")], "not_permitted"],
    ["the tool threw", [create, failed], "failed"],
    ["a core that does not tell, refused", [create, result("shell_run", undefined, true)], "held_back"],
    ["a core that does not tell, completed", [create, result("shell_run")], "done"],
    ["an unknown word", [create, result("shell_run", "exploded")], "done"],
    ["still running", [create], undefined],
  ])("a step's end: %s", (_name, events, end) => {
    let s: WorkingState = { status: null, steps: [] };
    for (const e of events) s = nextWorking(s, e);
    expect(s.steps).toEqual([end === undefined ? { label: "Create a test file" } : { label: "Create a test file", end }]);
    expect(s.steps.filter(notDone)).toHaveLength(end === undefined || end === "done" ? 0 : 1);
  });

  // A turn as the core tells it: each call and its result carry the call's id.
  const turn = (...calls: [string, Record<string, unknown>, string][]) => {
    let s: WorkingState = { status: null, steps: [] };
    calls.forEach(([name, input, outcome], i) => {
      s = nextWorking(s, { ...call(name, input), detail: JSON.stringify({ id: `t${i}`, name, input }) });
      s = nextWorking(s, result(name, outcome, outcome !== "done", `t${i}`));
    });
    return finishedSteps(s.steps).map(({ label, end }) => `${end} ${label}`);
  };
  const tidy = "Tidy the Desktop";

  it.each([
    [
      "a declined first step stays, however many follow",
      turn(["shell_run", { command: "rm ~/a", reason: "Remove a" }, "declined"], ...Array.from({ length: 9 }, (_, i): [string, Record<string, unknown>, string] => ["mac_read_file", { path: `/f${i}` }, "done"])),
      ["declined Remove a", ...Array.from({ length: 9 }, (_, i) => `done Reading file — /f${i}`)],
    ],
    [
      "two calls with one reason keep their own ends",
      turn(["shell_run", { command: "rm -f ~/Desktop/todo.txt", reason: tidy }, "held_back"], ["shell_run", { command: "ls ~/Desktop", reason: tidy }, "done"]),
      [`held_back ${tidy}`, `done ${tidy}`],
    ],
    [
      "a move and its undo are two steps",
      turn(["mac_move_file", { source: "/a", destination: "/b" }, "done"], ["mac_move_file", { source: "/b", destination: "/a" }, "failed"]),
      ["done Moving file", "failed Moving file"],
    ],
    ["a command that is not there", turn(["shell_run", { command: "rg todo", reason: "Search notes" }, "not_found"]), ["not_found Search notes"]],
  ])("%s", (_name, steps, expected) => {
    expect(steps).toEqual(expected);
  });

  it("a result ends only its own call: a card tool's or a late one changes nothing, and a step never told its end did not finish", () => {
    let s: WorkingState = { status: null, steps: [] };
    s = nextWorking(s, { ...create, detail: JSON.stringify({ id: "a", name: "shell_run", input: { reason: "Create a test file" } }) });
    s = nextWorking(s, { ...create, detail: JSON.stringify({ id: "b", name: "shell_run", input: { reason: "Create a test file" } }) });
    s = nextWorking(s, result("shell_run", "declined", true, "a"));
    s = nextWorking(s, call("ui_spa"));
    s = nextWorking(s, result("ui_spa", "done", false, "c"));
    s = nextWorking(s, result("ui_spa", "done"));
    expect(s.steps).toEqual([
      { id: "a", label: "Create a test file", end: "declined" },
      { id: "b", label: "Create a test file" },
    ]);
    expect(finishedSteps(s.steps).map((x) => x.end)).toEqual(["declined", "unfinished"]);
    s = nextWorking(s, { event_type: "find_tools", summary: "", detail: JSON.stringify({ id: "b" }) });
    expect(s.steps[1].end).toBe("done");
  });
});
