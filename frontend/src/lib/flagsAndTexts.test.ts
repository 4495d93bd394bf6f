// Flag resolution, translations and the locale.
import { afterEach, describe, expect, it, vi } from "vitest";
import { flagOn, refreshFlags, resetFlagsForTest, resolveFlag } from "./flags";
import { cleanTree, localeForLanguage, refreshTranslations, resetTranslationsForTest, t, tList } from "../i18n/i18n";

function answer(body: unknown, status = 200) {
  vi.stubGlobal("fetch", async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status }));
}

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
  resetFlagsForTest();
  resetTranslationsForTest();
});

describe("flags", () => {
  it("a local override beats the server; the cache counts only where allowed", async () => {
    answer({ launchUpdateGate: true, forceOnboarding: true });
    await refreshFlags();
    localStorage.setItem("tolk.flags.launchUpdateGate", "0");
    expect(flagOn("launchUpdateGate")).toBe(false);
    expect(resolveFlag("forceOnboarding", false)).toBe(true);
    expect(JSON.parse(localStorage.getItem("tolk.flags.remoteCache")!)).toEqual({ launchUpdateGate: true, forceOnboarding: true });
  });

  it("an empty refresh keeps the cache, which still serves flags that may use it", async () => {
    localStorage.setItem("tolk.flags.remoteCache", JSON.stringify({ settingsShortcuts: true, forceOnboarding: true }));
    answer({});
    await refreshFlags();
    expect(localStorage.getItem("tolk.flags.remoteCache")).toContain("settingsShortcuts");
    expect(flagOn("settingsShortcuts")).toBe(true);
    expect(resolveFlag("forceOnboarding", false)).toBeUndefined();
    expect(resolveFlag("forceOnboarding", true)).toBeUndefined();
  });

  it.each([
    ["a list", [1]],
    ["an error", "Command policy_remote_flags not found"],
  ])("%s leaves everything as it was", async (_name, body) => {
    answer({ servedOnboarding: true });
    await refreshFlags();
    answer(body, typeof body === "string" ? 404 : 200);
    await refreshFlags();
    expect(flagOn("servedOnboarding")).toBe(true);
  });

  it("defaults apply when nothing decides; overrides accept 1/true/0/false only", () => {
    expect(flagOn("launchUpdateGate")).toBe(true);
    expect(flagOn("servedOnboarding")).toBe(false);
    localStorage.setItem("tolk.flags.servedOnboarding", "yes");
    expect(flagOn("servedOnboarding")).toBe(false);
    localStorage.setItem("tolk.flags.servedOnboarding", "true");
    expect(flagOn("servedOnboarding")).toBe(true);
  });
});

describe("translations", () => {
  it("fills parameters, plurals and the device word", () => {
    expect(t("signIn.sent", { email: "a@b.c" })).toBe("Sign-in link sent to a@b.c.");
    expect(t("outage.text")).toContain("your Mac is totally fine");
    expect(t("no.such.key")).toBe("no.such.key");
    expect(tList("no.such.list")).toEqual([]);
  });

  it("remote texts win, wrong values are ignored key by key, and the count rule applies", async () => {
    vi.stubGlobal("navigator", { language: "en-GB" });
    const en = { welcome: { heading: "Remote heading", line: 5 }, x: { items: "{count} item{s}", chips: ["a", "b"], bad: ["a", 1] } };
    // Raw text, so "__proto__" arrives as a key the way a server could send it.
    answer(`{"en":${JSON.stringify(en)},"fr":{"welcome":{"heading":"ignored"}},"es":{"__proto__":{"polluted":"yes"},"constructor":"no"}}`);
    await refreshTranslations();
    expect(t("welcome.heading")).toBe("Remote heading");
    expect(t("welcome.line")).toBe("Tolk will handle the rest.");
    expect(t("x.items", { count: 1 })).toBe("1 item");
    expect(t("x.items", { count: 3 })).toBe("3 items");
    expect(tList("x.chips")).toEqual(["a", "b"]);
    expect(tList("x.bad")).toEqual([]);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it("an answer over 262,144 characters is ignored whole", async () => {
    answer({ en: { welcome: { heading: "big" }, pad: "x".repeat(262_144) } });
    await refreshTranslations();
    expect(t("welcome.heading")).toBe("Just say what's wrong.");
  });

  it("falls back from the locale to English, key by key", () => {
    vi.stubGlobal("navigator", { language: "es-ES" });
    expect(t("sidebar.newChat")).toBe("Nuevo chat");
    expect(t("outage.dismiss")).toBe("Dismiss");
    localStorage.setItem("tolk-locale", "zh");
    expect(t("outage.dismiss")).toBe("关闭");
  });

  it.each([
    ["zh-TW", "zh"],
    ["fr-FR", "en"],
    ["es-419", "es"],
    [undefined, "en"],
  ])("the web view language %s resolves to %s", (lang, locale) => expect(localeForLanguage(lang)).toBe(locale));

  it("cleaning keeps texts, lists of texts and non-empty objects", () => {
    expect(cleanTree({ a: "x", b: 1, c: { d: null }, e: ["y"], f: { g: "z" } })).toEqual({ a: "x", e: ["y"], f: { g: "z" } });
    expect(cleanTree({ a: 1 })).toBeNull();
    expect(cleanTree(["x"])).toBeNull();
  });
});
