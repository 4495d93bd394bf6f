import { afterEach, describe, expect, it, vi } from "vitest";
import * as commands from "./commands";

function answer(result: { status: number; body: string } | Error) {
  const calls: { cmd: string; args: any }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ cmd: decodeURIComponent(url.replace("ipc://localhost/", "")), args: JSON.parse(String(init.body)) });
      if (result instanceof Error) throw result;
      return new Response(result.body, { status: result.status });
    }),
  );
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  commands.setTrackMirror(null);
});

describe("command wrappers", () => {
  it("pass their parameters under the core's keys and drop absent ones", async () => {
    const calls = answer({ status: 200, body: "null" });
    await commands.sendMessageV2("s1", "hello");
    await commands.sendMessageV2("s1", "yes", true);
    await commands.storeSecret("s1", "wifi", "hunter2");
    await commands.listKnowledge();
    await commands.acquisitionIntentMessage();
    expect(calls).toEqual([
      { cmd: "send_message_v2", args: { sessionId: "s1", message: "hello" } },
      { cmd: "send_message_v2", args: { sessionId: "s1", message: "yes", isConfirmation: true } },
      { cmd: "store_secret", args: { sessionId: "s1", secretName: "wifi", secretValue: "hunter2" } },
      { cmd: "list_knowledge", args: {} },
      { cmd: "acquisition_intent_message", args: {} },
    ]);
  });

  it("approve and deny count everything but exactly false as success", async () => {
    for (const [body, expected] of [["null", true], ["true", true], ["false", false]] as const) {
      answer({ status: 200, body });
      expect(await commands.approveAction("a1")).toBe(expected);
      expect(await commands.denyAction("a1")).toBe(expected);
    }
  });

  it("other wrappers pass errors on", async () => {
    answer({ status: 400, body: "Failed to delete session: busy" });
    await expect(commands.deleteSession("s1")).rejects.toBe("Failed to delete session: busy");
  });

  it("tracking mirrors to analytics first and swallows every error", async () => {
    const order: string[] = [];
    commands.setTrackMirror((type, props) => {
      order.push(`mirror:${type}:${props.detail}`);
      throw new Error("analytics down");
    });
    const calls = answer(new TypeError("network down"));
    await expect(commands.consumerTrack("app_ready", undefined, "returning")).resolves.toBeUndefined();
    expect(order).toEqual(["mirror:app_ready:returning"]);
    expect(calls[0]).toEqual({ cmd: "consumer_track", args: { eventType: "app_ready", detail: "returning" } });
  });
});

describe("diagnosis wrappers", () => {
  const freeForm = { problem: "other", shape: "free_form", state: "unknown", headline: {}, cta: "Go", placeholder: "p", chips: [] };
  const chain = {
    problem: "wifi",
    shape: "chain",
    state: "issue",
    headline: { lead: "Wi-Fi" },
    cta: "Fix it",
    hops: ["mac", "wifi", "router", "dns", "internet"].map((node) => ({ node, label: node, status: "ok" })),
    verdict: { headline: { lead: "x" }, explanation: "y" },
    secondary: [{ icon: "wifi", big: "1", label: "l", tone: "ok" }],
  };

  it("a passing card comes back live", async () => {
    answer({ status: 200, body: JSON.stringify(JSON.stringify(chain)) });
    expect(await commands.getDiagnosis("wifi")).toMatchObject({ problem: "wifi", source: "live" });
  });

  it("a failed call or a failing card gives the honest fallback", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const cases: ({ status: number; body: string } | Error)[] = [
      { status: 400, body: "scan failed" },
      { status: 200, body: JSON.stringify("not json") },
      { status: 200, body: JSON.stringify(JSON.stringify({ ...chain, problem: "slow" })) },
      { status: 200, body: JSON.stringify(JSON.stringify({ ...chain, hops: chain.hops.slice(1) })) },
      { status: 200, body: JSON.stringify(JSON.stringify({ ...chain, state: "bad" })) },
    ];
    for (const c of cases) {
      answer(c);
      const card = await commands.getDiagnosis("wifi");
      expect(card).toMatchObject({ source: "fallback", shape: "free_form", cta: "Start chat" });
      expect(card.chips).toHaveLength(4);
    }
  });

  it("the partial card is null on any failure", async () => {
    const cases: ({ status: number; body: string } | Error)[] = [
      { status: 200, body: "null" },
      { status: 200, body: JSON.stringify("") },
      { status: 400, body: "x" },
      { status: 200, body: JSON.stringify("{") },
    ];
    for (const c of cases) {
      answer(c);
      expect(await commands.getDiagnosisPartial("other")).toBeNull();
    }
    answer({ status: 200, body: JSON.stringify(JSON.stringify(freeForm)) });
    expect(await commands.getDiagnosisPartial("other")).toMatchObject({ source: "live" });
  });
});
