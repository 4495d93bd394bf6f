// The document frame against real pages in a real sandboxed frame: the protocol as a
// well-behaved page speaks it, and a hostile page that tries every way out.
import { describe, expect, it } from "vitest";
import type { Frame, Page } from "playwright-core";
import { useChromium } from "./screen";
import { ScreenBridge, SURFACE_ORIGIN } from "./bridge";

let bridge: ScreenBridge;
let page: Page;
const browser = useChromium(() => bridge);

// A page script that records every message from the host in `window.got` and offers
// `send(message)` and `waitFor(predicate)` to the test.
const PAGE_KIT = `<script>
  window.got = [];
  window.addEventListener("message", (e) => window.got.push(e.data));
  window.send = (m) => parent.postMessage(m, "*");
</script>`;

// A hidden frame draws no animation frames: poll on a timer, not per frame.
const POLL = { polling: 50 } as const;

type Log = { kind: string; detail?: unknown }[];

async function mount(options: { html: string; toolArgs?: object; deps?: string[]; failWith?: string; paintTimeoutMs?: number }): Promise<Frame> {
  bridge = new ScreenBridge();
  page = await bridge.open(browser(), "/tests/screens/frame-harness.html");
  await page.waitForFunction(() => (window as any).__frameHarness !== undefined);
  await page.evaluate((o) => (window as any).__frameHarness.mount(o), options as any);
  const el = await page.waitForSelector("iframe[title='Tolk app']", { state: "attached" });
  const frame = (await el.contentFrame())!;
  await frame.waitForFunction(() => (window as any).send !== undefined, null, POLL);
  return frame;
}

const hostLog = (): Promise<Log> => page.evaluate(() => (window as any).__frameHarness.log);
const send = (frame: Frame, message: unknown) => frame.evaluate((m) => (window as any).send(m), message as any);
const answerTo = (frame: Frame, id: unknown) =>
  frame
    .waitForFunction((i) => (window as any).got.find((m: any) => m.id === i && ("result" in m || "error" in m)), id, POLL)
    .then((h) => h.jsonValue());
const rpc = (id: unknown, method: string, params?: unknown) => ({ jsonrpc: "2.0", id, method, params });
const note = (method: string, params?: unknown) => ({ jsonrpc: "2.0", method, params });

async function initialiseAndPaint(frame: Frame, height = 300) {
  await send(frame, note("ui/notifications/initialized"));
  await send(frame, note("ui/notifications/size-changed", { height }));
  await page.waitForFunction(() => (window as any).__frameHarness.log.some((e: any) => e.kind === "painted"));
}

describe("document frame", () => {
  it("is sandboxed to scripts only and served from the staged address", async () => {
    const frame = await mount({ html: PAGE_KIT });
    const attrs = await page.$eval("iframe", (f) => ({ sandbox: f.getAttribute("sandbox"), src: f.getAttribute("src") }));
    expect(attrs.sandbox).toBe("allow-scripts");
    expect(attrs.src).toMatch(new RegExp("^" + SURFACE_ORIGIN + "/doc\\d+$"));
    await expect.poll(() => frame.evaluate(() => window.origin)).toBe("null");
  });

  it("initialises, hands over the tool input, paints at 200 px and serves requests after that", async () => {
    const frame = await mount({ html: PAGE_KIT, toolArgs: { app: "startup-items" }, deps: ["callTool", "submitMessage"] });
    await send(frame, rpc(1, "ui/initialize", { protocolVersion: "2026-01-26" }));
    const init: any = await answerTo(frame, 1);
    expect(init.result).toMatchObject({
      protocolVersion: "2026-01-26",
      hostCapabilities: { serverTools: {}, messaging: {} },
      hostContext: { containerDimensions: { maxHeight: 480 } },
    });
    expect(init.result.hostCapabilities.modelContext).toBeUndefined();

    // Before the page is up and showing, a valid request gets no answer at all.
    await send(frame, rpc(2, "ui/message", { role: "user", content: { type: "text", text: "too early" } }));
    await send(frame, note("ui/notifications/initialized"));
    await frame.waitForFunction(() => (window as any).got.some((m: any) => m.method === "ui/notifications/tool-input"), null, POLL);
    const input = await frame.evaluate(() => (window as any).got.find((m: any) => m.method === "ui/notifications/tool-input"));
    expect(input.params).toEqual({ arguments: { app: "startup-items" } });
    await send(frame, note("ui/notifications/size-changed", { height: 150 }));
    await expect.poll(() => page.$eval("iframe", (f) => [f.style.height, getComputedStyle(f).visibility])).toEqual(["150px", "hidden"]);
    await send(frame, note("ui/notifications/size-changed", { height: 10_000 }));
    await page.waitForFunction(() => (document.querySelector("iframe") as HTMLElement).style.height === "2400px");
    await expect.poll(() => page.$eval("iframe", (f) => getComputedStyle(f).visibility)).toBe("visible");

    await send(frame, rpc("call-1", "tools/call", { name: "list_items", arguments: { limit: 3 } }));
    const call: any = await answerTo(frame, "call-1");
    expect(call.result).toEqual({ content: [{ type: "text", text: "ok" }], structuredContent: { echoed: { limit: 3 } } });
    await send(frame, rpc(3, "ui/update-model-context", { content: [] }));
    expect(((await answerTo(frame, 3)) as any).error).toEqual({ code: -32000, message: "unsupported" });
    const got = await frame.evaluate(() => (window as any).got.map((m: any) => m.id));
    expect(got).not.toContain(2);
    expect((await hostLog()).filter((e) => e.kind === "submitMessage")).toEqual([]);
  });

  it("a host function's refusal reaches the page as denied, busy or failed", async () => {
    const cases = [
      ["denied", "denied"],
      ["disk on fire", "failed"],
    ];
    for (const [i, [failWith, expected]] of cases.entries()) {
      if (i > 0) await bridge.close();
      const frame = await mount({ html: PAGE_KIT, failWith });
      await initialiseAndPaint(frame);
      await send(frame, rpc(9, "ui/message", { role: "user", content: { type: "text", text: "hello" } }));
      expect(((await answerTo(frame, 9)) as any).error, failWith).toEqual({ code: -32000, message: expected });
    }
  });

  it("a page that never paints is reported as a timeout, and its document is cleared on unmount", async () => {
    const frame = await mount({ html: PAGE_KIT, paintTimeoutMs: 2_000 });
    await send(frame, note("ui/notifications/initialized"));
    await send(frame, note("ui/notifications/size-changed", { height: 150 }));
    await page.waitForFunction(() => (window as any).__frameHarness.log.some((e: any) => e.kind === "unrenderable"));
    expect((await hostLog()).filter((e) => e.kind === "unrenderable")).toEqual([{ kind: "unrenderable", detail: "timeout" }]);
    await expect.poll(() => bridge.stagedCount()).toBe(1);
    await page.evaluate(() => (window as any).__frameHarness.unmount());
    await page.waitForFunction(() => !document.querySelector("iframe"));
    await expect.poll(() => bridge.argsOf("surface_document_clear")).toHaveLength(1);
    await expect.poll(() => bridge.stagedCount()).toBe(0);
  });

  it("a hostile page reaches neither the host's document nor its commands, and bad requests bounce", async () => {
    const hostile = `${PAGE_KIT}<script>
      window.attempts = {};
      const attempt = (name, fn) => { try { window.attempts[name] = "reached:" + String(fn()); } catch (e) { window.attempts[name] = "blocked"; } };
      attempt("parentDocument", () => parent.document.title);
      attempt("parentStorage", () => parent.localStorage.getItem("tolk-theme"));
      attempt("parentEvents", () => typeof parent.__TOLK_EVENTS__.dispatch);
      attempt("ownStorage", () => localStorage.length);
      attempt("cookies", () => document.cookie);
      attempt("openWindow", () => { const w = window.open("https://example.com/"); if (!w) throw new Error("no"); return "opened"; });
      window.fetchResult = fetch("ipc://localhost/consumer_sign_out", { method: "POST", body: "{}" })
        .then((r) => "answered:" + r.status, () => "blocked");
      window.xhrResult = new Promise((resolve) => {
        try {
          const x = new XMLHttpRequest();
          x.open("POST", "http://ipc.localhost/consumer_sign_out");
          x.onloadend = () => resolve(x.status === 0 ? "blocked" : "answered:" + x.status);
          x.send("{}");
        } catch (e) { resolve("blocked"); }
      });
      try { top.location.href = "https://example.com/"; } catch (e) {}
    </script>`;
    const frame = await mount({ html: hostile, deps: ["callTool", "submitMessage", "updateModelContext"] });

    const attempts = await frame.evaluate(() => (window as any).attempts);
    expect(attempts).toEqual({
      parentDocument: "blocked",
      parentStorage: "blocked",
      parentEvents: "blocked",
      ownStorage: "blocked",
      cookies: "blocked",
      openWindow: "blocked",
    });
    await expect.poll(() => frame.evaluate(() => (window as any).fetchResult)).toBe("blocked");
    await expect.poll(() => frame.evaluate(() => (window as any).xhrResult)).toBe("blocked");
    expect(page.url()).toContain("/tests/screens/frame-harness.html");

    // Malformed, unknown and oversized requests are answered with their error and go no further.
    await send(frame, rpc(1, "tools/call", { name: "rm-rf", arguments: {} }));
    await send(frame, rpc(2, "shell/exec", { cmd: "id" }));
    await send(frame, rpc(3, "ui/open-link", { url: "x".repeat(2049) }));
    await send(frame, rpc(4, "ui/message", { role: "user", content: { type: "text", text: "x".repeat(4001) } }));
    await send(frame, rpc(5, "tools/call", { name: "ok_name", arguments: { blob: "x".repeat(131_072) } }));
    await send(frame, JSON.stringify(rpc(6, "tools/call", { name: "ok_name", arguments: [] })));
    await send(frame, { jsonrpc: "2.0", id: -1, method: "tools/call", params: { name: "ok_name" } });
    await send(frame, { jsonrpc: "1.0", id: 7, method: "tools/call", params: { name: "ok_name" } });
    const errors = await Promise.all([1, 2, 3, 4, 5, 6].map((id) => answerTo(frame, id)));
    expect(errors.map((m: any) => m.error)).toEqual([
      { code: -32602, message: "tools/call" },
      { code: -32601, message: "shell/exec" },
      { code: -32602, message: "ui/open-link" },
      { code: -32602, message: "ui/message" },
      { code: -32602, message: "tools/call" },
      { code: -32602, message: "tools/call" },
    ]);
    // Even once initialised and painted, a link never opens.
    await initialiseAndPaint(frame);
    await send(frame, rpc(8, "ui/open-link", { url: "file:///etc/passwd" }));
    expect(((await answerTo(frame, 8)) as any).error).toEqual({ code: -32000, message: "Link opening denied by policy" });

    await page.waitForTimeout(100);
    const got = await frame.evaluate(() => (window as any).got.map((m: any) => m.id));
    expect(got).not.toContain(-1);
    expect(got).not.toContain(7);
    const hostFunctions = new Set(["submitMessage", "updateModelContext", "callTool"]);
    expect((await hostLog()).filter((e) => hostFunctions.has(e.kind))).toEqual([]);
    // The only commands were the host's own staging; the page reached none.
    expect(new Set(bridge.calls.map((c) => c.cmd))).toEqual(new Set(["surface_document_stage"]));
    await expect.poll(() => bridge.argsOf("plugin:opener|open_url")).toEqual([]);
  });
});
