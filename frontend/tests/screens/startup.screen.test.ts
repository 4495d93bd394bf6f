import { describe, expect, it } from "vitest";
import { useChromium, until } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
const browser = useChromium(() => bridge);

/** Opens the page; with `probe` the start-up probe decides, and the screen named shows. */
async function start(
  handlers: Record<string, Handler> = {},
  path = "/index.html",
  storage: Record<string, string> = {},
  probe: false | "main layout" | "onboarding" = false,
) {
  bridge = new ScreenBridge(handlers);
  const page = await bridge.open(browser(), path, storage, { probe: probe !== false });
  const shows = probe || "main layout";
  await (shows === "main layout" ? page.getByRole("navigation") : page.locator(".onboarding[data-step]")).waitFor();
  await page.locator("#splash").waitFor({ state: "detached" });
  return page;
}

describe("start-up", () => {
  it("a returning user lands in the main layout with the chat's empty state", async () => {
    const page = await start({ consumer_has_session: () => true, list_sessions: () => [] }, "/index.html", {}, "main layout");
    await until(() => bridge.tracked("app_ready").length > 0, "app_ready tracked");
    await expect.poll(() => bridge.tracked("app_ready")).toEqual(["returning"]);
    await expect.poll(() => page.getByRole("heading", { name: "Just say what's wrong." }).isVisible()).toBe(true);
    const names = bridge.calls.map((c) => c.cmd);
    expect(names).toContain("frontend_healthy");
    expect(names).toContain("consumer_notify_app_open");
    expect(names).not.toContain("acquisition_intent_message");
    // This build has no analytics project key: analytics stays off without even asking.
    expect(names).not.toContain("get_telemetry_consent");
  });

  // The document's language is the one its texts are in, so a screen reader speaks them with
  // the right voice: the stored preference, else the system's language, else English.
  const languages: [string, Record<string, string>, string, string, string][] = [
    ["an English system", {}, "en-US", "en", "Just say what's wrong."],
    ["a stored preference over the system", { "tolk-locale": "es" }, "en-US", "es", "Solo dime qué pasa."],
    ["Chinese for Taiwan", {}, "zh-TW", "zh", "说说哪里出了问题。"],
    ["a language without texts of its own", {}, "fr-FR", "en", "Just say what's wrong."],
  ];
  it.each(languages)("<html lang> follows the locale: %s", async (_name, storage, locale, lang, heading) => {
    bridge = new ScreenBridge();
    const page = await bridge.open(browser(), "/index.html", storage, { locale });
    await page.getByRole("heading", { name: heading }).waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(lang);
  });

  it("a new user is a fresh install: onboarding takes the download's message, which starts the chat once", async () => {
    const page = await start(
      {
        consumer_has_session: () => false,
        list_sessions: () => [],
        acquisition_intent_message: () => "My Wi-Fi keeps dropping",
        send_message_v2: () => ({ text: "Let's look.", assistant_ui: null, message_id: "m1" }),
      },
      "/index.html",
      {},
      "onboarding",
    );
    await until(() => bridge.tracked("app_ready").length > 0, "app_ready tracked");
    await expect.poll(() => bridge.tracked("app_ready")).toEqual(["onboarding"]);
    await expect.poll(() => bridge.argsOf("acquisition_intent_message")).toEqual([{}]);
    const box = page.getByRole("textbox");
    await page.waitForFunction(() => document.querySelector("textarea")?.value === "My Wi-Fi keeps dropping");
    await box.press("Enter");
    await until(() => bridge.argsOf("send_message_v2").length > 0, "the seed sent");
    await page.getByText("Let's look.").waitFor();
    await expect.poll(() => bridge.argsOf("send_message_v2").map((a) => a.message)).toEqual(["My Wi-Fi keeps dropping"]);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk.pendingSeed"))).toBeNull();
  });

  it("the splash goes as soon as the probe decides, not when a slow download message comes back", async () => {
    let answer: (message: string) => void = () => {};
    const slow = new Promise<string>((resolve) => (answer = resolve));
    // start() returns only once the splash is gone: with the message still on its way here.
    const page = await start(
      { consumer_has_session: () => false, list_sessions: () => [], acquisition_intent_message: () => slow },
      "/index.html",
      {},
      "onboarding",
    );
    await expect.poll(() => bridge.argsOf("acquisition_intent_message")).toEqual([{}]);
    answer("My Mac is slow");
    await page.waitForFunction(() => document.querySelector("textarea")?.value === "My Mac is slow");
  });

  it("a probe that cannot tell shows the main layout and says so", async () => {
    await start({ list_sessions: () => Promise.reject("Command list_sessions not found") }, "/index.html", {}, "main layout");
    await until(() => bridge.tracked("app_ready").length > 0, "app_ready tracked");
    await expect.poll(() => bridge.tracked("app_ready")).toEqual(["probe_failed"]);
  });

  it("the local override of the first-run flag decides against the probe", async () => {
    await start({ list_sessions: () => [{ id: "s1", title: "Wi-Fi" }] }, "/index.html", { "tolk.flags.forceOnboarding": "1" }, "onboarding");
    await until(() => bridge.tracked("app_ready").length > 0, "app_ready tracked");
    await expect.poll(() => bridge.tracked("app_ready")).toEqual(["forced:onboarding"]);
  });

  it("a sign-in link signs in through the core and opens the report it names", async () => {
    const page = await start({
      "plugin:deep-link|get_current": () => ["tolk://fix?intent=wifi-drops", "tolk://auth?token=t%2B1&report=r-9"],
      consumer_complete_sign_in: () => null,
      consumer_restore_knowledge_now: () => null,
      consumer_get_report: ({ id }) => ({ headline: `Report ${id}`, sections: [] }),
    });
    await page.getByRole("heading", { name: "Report r-9" }).waitFor();
    await expect.poll(() => bridge.argsOf("consumer_complete_sign_in")).toEqual([{ token: "t+1" }]);
    await expect.poll(() => bridge.argsOf("consumer_restore_knowledge_now")).toHaveLength(1);
    await expect.poll(() => bridge.argsOf("fix_intent_message")).toEqual([]);
  });

  it("a sign-in link the core refuses changes nothing", async () => {
    const page = await start({
      "plugin:deep-link|get_current": () => ["tolk://auth?token=stolen&report=r-9"],
      consumer_complete_sign_in: () => {
        throw "No sign-in is pending on this computer";
      },
      consumer_restore_knowledge_now: () => null,
    });
    await until(() => bridge.argsOf("consumer_complete_sign_in").length === 1, "sign-in attempted");
    await page.waitForTimeout(100);
    await expect.poll(() => bridge.argsOf("consumer_restore_knowledge_now")).toEqual([]);
    await expect.poll(() => page.locator("[data-mount=report]").count()).toBe(0);
    await expect.poll(() => bridge.argsOf("consumer_get_report")).toEqual([]);
  });

  it("a later fix link seeds the next chat with the core's message", async () => {
    const page = await start({
      fix_intent_message: ({ slug }) => (slug === "wifi-drops" ? "Fix my Wi-Fi" : null),
      send_message_v2: () => ({ text: "Looking.", assistant_ui: null, message_id: "m1" }),
    });
    await until(() => bridge.listening("deep-link://new-url"), "listening for links");
    // The chat uses the seed at once; what was written is kept aside to be read here.
    await page.evaluate(() => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key: string, value: string) {
        if (key === "tolk.pendingSeed") (window as any).__seedWritten = value;
        return set.call(this, key, value);
      };
    });
    await bridge.emit("deep-link://new-url", ["tolk://fix/?intent=Wifi-Drops", "tolk://fixes?intent=wifi-drops"]);
    await bridge.emit("deep-link://new-url", ["tolk://fix?intent=wifi-drops"]);
    await until(() => bridge.argsOf("fix_intent_message").length === 1, "one valid intent asked");
    await expect.poll(() => bridge.argsOf("fix_intent_message")).toEqual([{ slug: "wifi-drops" }]);
    await page.waitForFunction(() => (window as any).__seedWritten !== undefined);
    const seed = JSON.parse((await page.evaluate(() => (window as any).__seedWritten))!);
    expect(seed.message).toBe("Fix my Wi-Fi");
    expect(seed.expiresAt - (await page.evaluate(() => Date.now()))).toBeGreaterThan(3_500_000);
    await until(() => bridge.argsOf("send_message_v2").some((a) => a.message === "Fix my Wi-Fi"), "the new chat sends it");
    await page.getByText("Looking.").waitFor();
  });
});

describe("launch screen", () => {
  it("stays up while an update found at launch downloads, with the core's progress", async () => {
    bridge = new ScreenBridge({ updater_check: () => "1.56.0", updater_download: () => new Promise(() => {}) });
    const page = await bridge.open(browser(), "/index.html");
    const screen = page.getByRole("status").filter({ hasText: "Downloading Tolk v1.56.0…" });
    await screen.waitFor();
    await expect.poll(() => screen.getAttribute("aria-busy")).toBe("true");
    await until(() => bridge.listening("updater-progress"), "listening for progress");
    await bridge.emit("updater-progress", { downloaded: 50, total: 200 });
    await screen.getByText("25%").waitFor();
    await expect.poll(() => screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    await bridge.emit("updater-progress", { downloaded: 60, total: null });
    await expect.poll(() => screen.getByText("%").count()).toBe(0);
    // Four seconds on, a download still running keeps the screen up.
    await page.clock.runFor(4_500);
    await expect.poll(() => screen.isVisible()).toBe(true);
    await expect.poll(() => page.getByRole("navigation").count()).toBe(0);
  });
});

describe("main layout", () => {
  it("shows the outage banner until dismissed, and again for the next outage", async () => {
    let up = false;
    const page = await start({ check_backend_reachable: () => (up ? null : Promise.reject("unreachable")) }, "/index.html?test-hooks");
    const banner = page.getByRole("status").filter({ hasText: "Tolk's servers are taking a short break" });
    await expect.poll(() => banner.count()).toBe(0);
    await page.evaluate(() => (window as any).__tolkShellTest.setReachable(false));
    await expect.poll(() => banner.textContent()).toBe(
      "Tolk's servers are taking a short break 🛠️ — your Mac is totally fine. We're on it; try again in a few minutes.Dismiss",
    );
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });
    // Still away: polled every ten seconds until it answers.
    await page.clock.runFor(10_000);
    await until(() => bridge.argsOf("check_backend_reachable").length === 1, "first poll");
    up = true;
    await page.clock.runFor(10_000);
    await until(() => bridge.argsOf("check_backend_reachable").length === 2, "second poll");
    await page.clock.runFor(30_000);
    await expect.poll(() => bridge.argsOf("check_backend_reachable")).toHaveLength(2);
    await page.evaluate(() => (window as any).__tolkShellTest.setReachable(false));
    await banner.waitFor();
  });

  it("zoom keys scale the whole window within its limits and remember the factor", async () => {
    const page = await start({}, "/index.html", { "tolk-zoom": "1.9" });
    const zoom = () => page.locator(".main-layout").getAttribute("data-zoom");
    await expect.poll(() => zoom()).toBe("1.9");
    const sidebarWidth = () => page.evaluate(() => document.querySelector("nav.sidebar")!.getBoundingClientRect().width);
    const atStart = await sidebarWidth();
    await page.keyboard.press("Control+Equal");
    await page.keyboard.press("Control+Equal");
    await expect.poll(() => zoom()).toBe("2");
    // The sidebar scales with the rest, and the composer's placeholder is never cut.
    expect((await sidebarWidth()) / atStart).toBeCloseTo(2 / 1.9, 2);
    await page.setViewportSize({ width: 800, height: 760 });
    await page.waitForFunction(() => {
      const el = document.querySelector<HTMLTextAreaElement>("textarea.composer-input")!;
      const height = el.clientHeight;
      el.value = el.placeholder;
      const needed = el.scrollHeight;
      el.value = "";
      return height >= needed - 1 && needed > 0;
    });
    await page.keyboard.press("Control+Minus");
    await expect.poll(() => zoom()).toBe("1.9");
    await page.keyboard.press("Control+Digit0");
    await expect.poll(() => zoom()).toBe("1");
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk-zoom"))).toBe("1");
  });

  it("every control in the layout is reached by the keyboard with a visible focus ring", async () => {
    const page = await start();
    // An empty conversation puts the focus in the composer; the walk starts from the top corner.
    await page.getByRole("textbox", { name: "What's broken? Tell Tolk and hit go." }).waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA");
    await page.mouse.click(1, 1);
    const reached: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      const info = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        return { name: el.getAttribute("aria-label") ?? el.textContent ?? "", outline: getComputedStyle(el).outlineStyle, tag: el.tagName + "." + el.className };
      });
      reached.push(info.name.trim());
      expect(info.outline, info.tag).toBe("solid");
    }
    expect(reached).toEqual(["Hide sidebar", "+New chat", "▤Knowledge", "Settings"]);
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "Hide sidebar" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Show sidebar" }).waitFor();
  });

  it("server translations show as text, never as markup", async () => {
    const page = await start({
      policy_i18n_bundles: () => ({ en: { welcome: { heading: '<img src=x onerror="window.__owned=1">Hi', line: 7 } } }),
    });
    await page.getByRole("heading", { name: '<img src=x onerror="window.__owned=1">Hi' }).waitFor();
    await expect.poll(() => page.locator("main img[src=x]").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => (window as any).__owned)).toBeUndefined();
    await expect.poll(() => page.getByText("Tolk will handle the rest.").isVisible()).toBe(true);
  });
});
