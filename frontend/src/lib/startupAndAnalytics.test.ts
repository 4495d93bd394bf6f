// The start-up probe's decision and the analytics gates.
import { afterEach, describe, expect, it, vi } from "vitest";
import { analyticsStarted, capture, startAnalytics, stopAnalyticsForTest, type AnalyticsClient } from "./analytics";
import { resetFlagsForTest } from "./flags";
import { runStartupProbe } from "./startup";

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
  resetFlagsForTest();
  stopAnalyticsForTest();
});

const probe = (session: unknown, list: unknown) =>
  runStartupProbe({
    hasSession: () => (session instanceof Error ? Promise.reject(session) : Promise.resolve(session as boolean)),
    listSessions: () => (list instanceof Error ? Promise.reject(list) : Promise.resolve(list as never)),
    refreshFlags: async () => {},
  });

describe("start-up probe", () => {
  it.each([
    ["no token and no history", false, [], { onboarding: true, freshInstall: true, detail: "onboarding" }],
    ["a stored token", true, [], { onboarding: false, freshInstall: false, detail: "returning" }],
    ["one stored session", false, [{ id: "s" }], { onboarding: false, detail: "returning" }],
    ["a failed history", false, new Error("x"), { onboarding: false, freshInstall: false, detail: "probe_failed" }],
    ["a failed token check", new Error("x"), [], { onboarding: false, detail: "probe_failed" }],
  ])("%s", async (_name, session, list, expected) => {
    expect(await probe(session, list)).toMatchObject(expected);
  });

  it("a probe that does not answer in four seconds shows the main layout", async () => {
    vi.useFakeTimers();
    const pending = runStartupProbe({
      hasSession: () => new Promise(() => {}),
      listSessions: async () => [],
      refreshFlags: async () => {},
    });
    await vi.advanceTimersByTimeAsync(4000);
    await expect(pending).resolves.toMatchObject({ onboarding: false, detail: "probe_failed" });
  });

  it("the forced flag decides; a cached value of it does not", async () => {
    localStorage.setItem("tolk.flags.remoteCache", JSON.stringify({ forceOnboarding: true }));
    expect(await probe(true, [])).toMatchObject({ detail: "returning" });
    localStorage.setItem("tolk.flags.forceOnboarding", "false");
    expect(await probe(false, [])).toMatchObject({ onboarding: false, freshInstall: true, detail: "forced:returning" });
  });
});

describe("analytics", () => {
  const KEY = "phc_" + "a".repeat(44);
  function fakeClient() {
    const seen: { event: string; props: unknown }[] = [];
    const client: AnalyticsClient = {
      identify: (id, props) => seen.push({ event: "$identify:" + id, props }),
      capture: (event, props) => seen.push({ event, props }),
      register: () => {},
      reset: () => {},
    };
    return { seen, loader: vi.fn(async () => client) };
  }

  it.each([
    ["no project key", "", true],
    ["a malformed key", "phc_short", true],
    ["no consent", KEY, false],
  ])("stays off with %s", async (_name, projectKey, consent) => {
    const { loader } = fakeClient();
    await expect(startAnalytics("dev-1", { projectKey, loader, consent: async () => consent })).resolves.toBe(false);
    expect(loader).not.toHaveBeenCalled();
    expect(analyticsStarted()).toBe(false);
  });

  it("a failed consent question counts as no", async () => {
    const { loader } = fakeClient();
    await startAnalytics("dev-1", { projectKey: KEY, loader, consent: () => Promise.reject("busy") });
    expect(loader).not.toHaveBeenCalled();
  });

  it("with key and consent it identifies the device and redacts what it sends", async () => {
    const { seen, loader } = fakeClient();
    capture("dropped_before_start");
    await expect(startAnalytics("dev-1", { projectKey: KEY, loader, consent: async () => true })).resolves.toBe(true);
    capture("render_error", { scope: "view/chat", detail: "failed at /Users/ann/x/y.js for ann@x.io" });
    expect(seen.map((s) => s.event)).toEqual(["$identify:dev-1", "render_error"]);
    expect(seen[1].props).toEqual({ scope: "view/chat", detail: "failed at <path> for <email>" });
  });
});
