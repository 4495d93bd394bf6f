// The frame protocol's reading rules at their limits.
import { describe, expect, it } from "vitest";
import { parseIncoming, readNotification, readRequest, refusalText } from "./frameProtocol";

const req = (id: unknown, method = "tools/call", params: unknown = { name: "x" }) => ({ jsonrpc: "2.0", id, method, params });

describe("frame protocol", () => {
  it.each([
    ["a positive integer id", req(7), "request"],
    ["a text id", req("a_b-9"), "request"],
    ["id zero", req(0), null],
    ["a fractional id", req(1.5), null],
    ["an unsafe integer id", req(2 ** 53), null],
    ["a 65-character id", req("a".repeat(65)), null],
    ["an id with a space", req("a b"), null],
    ["a 65-character method", req(1, "m".repeat(65)), null],
    ["a wrong version", { ...req(1), jsonrpc: "1.0" }, null],
    ["a notification", { jsonrpc: "2.0", method: "ui/notifications/initialized" }, "notification"],
    ["a response", { jsonrpc: "2.0", id: 1, result: {} }, "response"],
    ["JSON text", JSON.stringify(req(3)), "request"],
    ["broken JSON text", "{", null],
    ["neither method nor id", { jsonrpc: "2.0" }, null],
  ])("%s", (_name, message, type) => {
    expect(parseIncoming(message)?.type ?? null).toBe(type);
  });

  it("parameters that are not an object still get their error answer", () => {
    const m = parseIncoming(req(4, "tools/call", [1]));
    expect(m).toEqual({ type: "request", id: 4, method: "tools/call", params: null });
    expect(readRequest("tools/call", null)).toBeNull();
  });

  it.each([
    ["ui/initialize", {}, true],
    ["ui/initialize", { protocolVersion: "x".repeat(33) }, false],
    ["tools/call", { name: "a".repeat(64) }, true],
    ["tools/call", { name: "a".repeat(65) }, false],
    ["tools/call", { name: "has-dash" }, false],
    ["tools/call", { name: "ok", arguments: { s: "x".repeat(131_064) } }, true],
    ["tools/call", { name: "ok", arguments: { s: "x".repeat(131_065) } }, false],
    ["ui/message", { role: "user", content: { type: "text", text: "x".repeat(4000) } }, true],
    ["ui/message", { role: "user", content: [{ type: "text", text: "hi" }] }, true],
    ["ui/message", { role: "assistant", content: { type: "text", text: "hi" } }, false],
    ["ui/message", { role: "user", content: { type: "text", text: "" } }, false],
    ["ui/update-model-context", {}, false],
    ["ui/update-model-context", { structuredContent: { s: "x".repeat(32_760) } }, true],
    ["ui/update-model-context", { content: "x".repeat(32_767) }, false],
    ["ui/open-link", { url: "x".repeat(2048) }, true],
    ["ui/open-link", { url: "" }, false],
  ])("%s %j valid: %s", (method, params, valid) => {
    expect(readRequest(method, params as Record<string, unknown>) !== null).toBe(valid);
  });

  it.each([
    [{ height: 10_000 }, { height: 2400 }],
    [{ height: 12.4 }, { height: 40 }],
    [{ height: 300.6, width: 800.2 }, { height: 301, width: 800 }],
    [{ height: 300, width: 5000 }, { height: 300 }],
    [{ height: 0 }, null],
    [{ height: Infinity }, null],
    [{ height: "300" }, null],
  ])("size %j → %j", (params, expected) => {
    const note = readNotification("ui/notifications/size-changed", params as Record<string, unknown>);
    expect(note === null ? null : { ...note, method: undefined }).toEqual(expected && { ...expected, method: undefined });
  });

  it("log messages: known levels only, large data dropped", () => {
    expect(readNotification("notifications/message", { level: "trace" })).toBeNull();
    expect(readNotification("notifications/message", { level: "info", data: "x".repeat(5000) })).toEqual({
      method: "notifications/message",
      level: "info",
    });
    expect(readNotification("ui/notifications/other", {})).toBeNull();
  });

  it.each([
    [new Error("busy"), "busy"],
    ["denied", "denied"],
    [new Error("ENOENT /Users/ann"), "failed"],
    [undefined, "failed"],
  ])("a host failure %j is told as %s", (error, text) => expect(refusalText(error)).toBe(text));
});
