// The update manager's rules, with time, focus and the core's commands scripted.
import { afterEach, describe, expect, it } from "vitest";
import { UPDATE_LIMITS, UPDATE_NOTE_KEY, UpdateManager, type UpdateCommands } from "./updateManager";
import { takeValidUpdateNote } from "./updateNote";

const MIN = 60_000;

function setup(overrides: Partial<UpdateCommands> = {}) {
  const clock = { now: 1_000_000_000 };
  const env = { focus: true, busy: false, logs: [] as string[] };
  const stored = { enabled: true, prompted: true, lastAttempt: null as string | null };
  const calls: string[] = [];
  let installResult: "hang" | "ok" | "fail" = "ok";
  const commands: UpdateCommands = {
    check: async () => "1.56.0",
    download: async () => {},
    install: () => {
      calls.push("install");
      if (installResult === "hang") return new Promise(() => {});
      return installResult === "ok" ? Promise.resolve() : Promise.reject("signature mismatch");
    },
    getAutoUpdateEnabled: async () => stored.enabled,
    setAutoUpdateEnabled: async (v) => void (stored.enabled = v),
    getAutoUpdatePrompted: async () => stored.prompted,
    setAutoUpdatePrompted: async () => void (stored.prompted = true),
    getLastUpdateAttempt: async () => stored.lastAttempt,
    setLastUpdateAttempt: async (v) => void (stored.lastAttempt = v),
    ...overrides,
  };
  // Sleeps resolve at once except the install guard, which waits for the test to release it.
  let releaseGuard: () => void = () => {};
  const manager = new UpdateManager(commands, {
    now: () => clock.now,
    sleep: (ms) =>
      ms === UPDATE_LIMITS.installGuardMs ? new Promise<void>((r) => (releaseGuard = r)) : Promise.resolve(),
    hasFocus: () => env.focus,
    sessionBusy: () => env.busy,
    log: (...args) => env.logs.push(args.map(String).join(" ")),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    manager,
    clock,
    env,
    stored,
    calls,
    settle,
    setInstall: (r: typeof installResult) => (installResult = r),
    releaseGuard: () => releaseGuard(),
  };
}

afterEach(() => localStorage.clear());

describe("update manager", () => {
  it("a check that finds a version downloads it and installs at launch when allowed", async () => {
    const s = setup();
    await s.manager.runCheck();
    await s.settle();
    expect(s.calls).toEqual(["install"]);
    expect(s.manager.peekState()).toBe("installing");
    expect(JSON.parse(localStorage.getItem(UPDATE_NOTE_KEY)!)).toEqual({ version: "1.56.0", at: s.clock.now });
    expect(s.stored.lastAttempt).toBe(`1.56.0|${s.clock.now}`);
  });

  it("an installation the core will not replace is no error; any other failed check is", async () => {
    for (const [error, state, off] of [
      ["updates are turned off here: /usr/bin is a system folder owned by root", "idle", true],
      ["update check failed: connection refused", "error", false],
    ] as const) {
      const s = setup({ check: () => Promise.reject(error) });
      await s.manager.runCheck();
      expect(s.manager.peekState()).toBe(state);
      expect(s.manager.updatesOff.value).toBe(off);
      expect(s.calls).toEqual([]);
    }
  });

  it("a second automatic attempt for the same version within six hours is refused with an error", async () => {
    const s = setup();
    s.stored.lastAttempt = `1.56.0|${s.clock.now - 5 * 60 * MIN}`;
    await s.manager.runCheck();
    await s.settle();
    expect(s.calls).toEqual([]);
    expect(s.manager.peekState()).toBe("error");
  });

  it.each([
    ["a busy session", { busy: true }],
    ["no focus", { focus: false }],
  ])("never installs with %s", async (_name, env) => {
    const s = setup();
    Object.assign(s.env, env);
    await s.manager.runCheck();
    await s.settle();
    expect(s.calls).toEqual([]);
    expect(s.manager.peekState()).toBe("ready");
  });

  it("outside the launch window only a focus after a long absence installs", async () => {
    const s = setup();
    s.manager.closeLaunchWindow();
    await s.manager.runCheck();
    await s.settle();
    expect(s.calls).toEqual([]);
    s.manager.onBlur();
    s.clock.now += 20 * MIN;
    await expect(s.manager.onFocus()).resolves.toBe(false);
    s.manager.onBlur();
    s.clock.now += 31 * MIN;
    await expect(s.manager.onFocus()).resolves.toBe(true);
    await s.settle();
    expect(s.calls).toEqual(["install"]);
  });

  it("the first finished download asks for consent, and 'Later' with the box ticked only stores the choice", async () => {
    const s = setup();
    s.stored.prompted = false;
    s.stored.enabled = false;
    await s.manager.runCheck();
    await s.settle();
    expect(s.manager.needsConsentPrompt.value).toBe(true);
    await s.manager.answerConsentPrompt(true);
    expect(s.stored).toMatchObject({ enabled: true, prompted: true });
    expect(s.manager.needsConsentPrompt.value).toBe(false);
    expect(s.calls).toEqual([]);
  });

  it("an install that neither fails nor restarts within the guard ends in error without a note", async () => {
    const s = setup();
    s.manager.closeLaunchWindow();
    s.setInstall("hang");
    await s.manager.runCheck();
    const install = s.manager.runRelaunch();
    await s.settle();
    s.releaseGuard();
    await install;
    expect(s.manager.peekState()).toBe("error");
    expect(localStorage.getItem(UPDATE_NOTE_KEY)).toBeNull();
    expect(s.env.logs).toContain("[update] install did not complete in time; standing down");
  });

  it("a failed install goes back to ready and removes the note", async () => {
    const s = setup();
    s.manager.closeLaunchWindow();
    s.setInstall("fail");
    await s.manager.runCheck();
    await s.manager.runRelaunch();
    expect(s.manager.peekState()).toBe("ready");
    expect(localStorage.getItem(UPDATE_NOTE_KEY)).toBeNull();
  });

  it("check and download failures end in error; nothing found ends idle; a recheck starts over", async () => {
    const failing = setup({ check: () => Promise.reject("offline") });
    await failing.manager.runCheck();
    expect(failing.manager.peekState()).toBe("error");
    expect(failing.manager.hasChecked.value).toBe(true);
    const none = setup({ check: async () => null });
    await none.manager.runCheck();
    expect(none.manager.peekState()).toBe("idle");
    let found = 0;
    const rechecked = setup({ check: async () => (++found, "1.56.0") });
    rechecked.manager.closeLaunchWindow();
    await rechecked.manager.runCheck();
    expect(rechecked.manager.peekState()).toBe("ready");
    await rechecked.manager.runCheck();
    expect(found).toBe(1);
    await rechecked.manager.forceRecheck();
    expect(found).toBe(2);
  });

  it("download progress counts only while downloading inside the launch window", async () => {
    let finish: () => void = () => {};
    const s = setup({ download: () => new Promise<void>((r) => (finish = r)) });
    const check = s.manager.runCheck();
    await s.settle();
    s.manager.onProgress(50, 200);
    expect(s.manager.downloadProgress.value).toBe(0.25);
    s.manager.onProgress(500, 200);
    expect(s.manager.downloadProgress.value).toBe(1);
    s.manager.onProgress(10, null);
    expect(s.manager.downloadProgress.value).toBeNull();
    s.manager.closeLaunchWindow();
    s.manager.onProgress(50, 100);
    expect(s.manager.downloadProgress.value).toBeNull();
    finish();
    await check;
  });
});

describe("update note", () => {
  const note = (version: string, at: number) => localStorage.setItem(UPDATE_NOTE_KEY, JSON.stringify({ version, at }));
  it.each([
    ["a fresh note for this version", "1.55.0", -9 * MIN, "1.55.0"],
    ["a note dated slightly ahead", "1.55.0", 9 * MIN, "1.55.0"],
    ["a note 11 minutes old", "1.55.0", -11 * MIN, null],
    ["a note for another version", "1.56.0", -MIN, null],
  ])("%s", (_name, version, offset, expected) => {
    const now = 5_000_000;
    note(version, now + offset);
    expect(takeValidUpdateNote("1.55.0", now)).toBe(expected);
    expect(localStorage.getItem(UPDATE_NOTE_KEY) !== null).toBe(expected !== null);
  });
});
