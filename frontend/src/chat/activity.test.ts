import { describe, expect, it } from "vitest";
import { activityLabel, nextWorking, notDone, type WorkingState } from "./activity";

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

  it("steps skip repeats and card tools, keep the last nine, and thinking changes only the status", () => {
    let s: WorkingState = { status: null, steps: [] };
    s = nextWorking(s, call("mac_ping"));
    s = nextWorking(s, call("mac_ping"));
    s = nextWorking(s, call("ui_spa"));
    expect(s).toMatchObject({ status: "Ui spa", steps: [{ label: "Testing connectivity" }] });
    s = nextWorking(s, { event_type: "llm_request", summary: "", detail: "" });
    expect(s).toMatchObject({ status: "Thinking...", steps: [{ label: "Testing connectivity" }] });
    for (let i = 0; i < 12; i++) s = nextWorking(s, call(`tool_${i}`));
    expect(s.steps).toHaveLength(9);
    expect(s.steps[8].label).toBe("Tool 11");
  });

  const result = (name: string, outcome?: string, refused = false) => ({
    event_type: "tool_result",
    summary: `${name} ${refused ? "refused" : "completed"}`,
    detail: JSON.stringify(outcome === undefined ? { name } : { name, outcome }),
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

  it("a result tells only the step it ends: a card tool's result or a late one changes nothing, a repeat starts afresh", () => {
    let s: WorkingState = { status: null, steps: [] };
    s = nextWorking(s, create);
    s = nextWorking(s, denied);
    s = nextWorking(s, call("ui_spa"));
    s = nextWorking(s, result("ui_spa", "done"));
    expect(s.steps).toEqual([{ label: "Create a test file", end: "declined" }]);
    s = nextWorking(s, create);
    expect(s.steps).toEqual([{ label: "Create a test file" }]);
    s = nextWorking(s, result("shell_run", "done"));
    s = nextWorking(s, result("shell_run", "failed"));
    expect(s.steps).toEqual([{ label: "Create a test file", end: "done" }]);
  });
});
