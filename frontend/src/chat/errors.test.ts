import { describe, expect, it } from "vitest";
import { classifyError } from "./errors";

const UPGRADE = "Please update.";

describe("send errors", () => {
  it.each([
    ["tag and prefix", "Agent error: [invalid_request] Bad input", { kind: "message", text: "Bad input" }],
    ["prefix in any case", "AGENT ERROR:   boom", { kind: "message", text: "boom" }],
    ["every tag", "[response_unreadable]x[identity_required]y", { kind: "message", text: "xy" }],
    ["prefix only at the start", "It said Agent error: no", { kind: "message", text: "It said Agent error: no" }],
    [
      "unreachable tag",
      "Agent error: [backend_unreachable] Tolk is taking too long to respond. Please try again.",
      { kind: "unreachable", text: "Tolk is taking too long to respond. Please try again." },
    ],
    ["unreachable phrase", "Can't reach Tolk right now", { kind: "unreachable", text: "Can't reach Tolk right now" }],
    ["overloaded", "Model is Currently Overloaded", { kind: "unreachable", text: "Model is Currently Overloaded" }],
    ["426 as a word", "HTTP 426 upgrade", { kind: "upgrade", text: UPGRADE }],
    ["426 inside a number", "code 14260", { kind: "message", text: "code 14260" }],
    ["the sentence itself", `x ${UPGRADE}`, { kind: "upgrade", text: UPGRADE }],
    ["an Error object", new Error("Agent error: oops"), { kind: "message", text: "oops" }],
  ])("%s", (_name, error, expected) => {
    expect(classifyError(error, UPGRADE)).toEqual(expected);
  });
});
