import { describe, expect, it } from "vitest";
import { activityLabel, nextWorking } from "./activity";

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
    let s = { status: null as string | null, steps: [] as string[] };
    s = nextWorking(s, call("mac_ping"));
    s = nextWorking(s, call("mac_ping"));
    s = nextWorking(s, call("ui_spa"));
    expect(s).toEqual({ status: "Ui spa", steps: ["Testing connectivity"] });
    s = nextWorking(s, { event_type: "llm_request", summary: "", detail: "" });
    expect(s).toEqual({ status: "Thinking...", steps: ["Testing connectivity"] });
    for (let i = 0; i < 12; i++) s = nextWorking(s, call(`tool_${i}`));
    expect(s.steps).toHaveLength(9);
    expect(s.steps[8]).toBe("Tool 11");
  });
});
