import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const frontendDir = join(dirname(fileURLToPath(import.meta.url)), "..");
const runScript = (name: string) => new Function(readFileSync(join(frontendDir, "public", name), "utf8"))();

function systemPrefersLight(light: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query.includes("light") ? light : !light,
    addEventListener() {},
    removeEventListener() {},
  }));
}

function splashPage(version: string) {
  document.head.innerHTML = `<meta name="tolk-version" content="${version}">`;
  document.body.innerHTML =
    '<div id="splash"><div class="splash-text">Getting things ready<span id="splash-dots"></span></div></div>';
}

const splashText = () => document.querySelector(".splash-text")!.firstChild!.nodeValue;

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("theme-init.js", () => {
  const cases: [string | null, boolean, boolean][] = [
    ["light", false, true],
    ["dark", true, false],
    ["system", true, true],
    ["system", false, false],
    [null, true, true],
    [null, false, false],
    ["sepia", true, true], // anything else counts as "system"
  ];
  it.each(cases)("stored %s with a light system %s gives light %s", (stored, systemLight, light) => {
    if (stored !== null) localStorage.setItem("tolk-theme", stored);
    systemPrefersLight(systemLight);
    runScript("theme-init.js");
    expect(document.documentElement.classList.contains("light")).toBe(light);
  });

  it("unreadable storage counts as system", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    systemPrefersLight(true);
    runScript("theme-init.js");
    expect(document.documentElement.classList.contains("light")).toBe(true);
  });
});

describe("splash.js", () => {
  it("cycles the dots every 400 ms", () => {
    vi.useFakeTimers();
    splashPage("1.55.0");
    runScript("splash.js");
    const dots = document.getElementById("splash-dots")!;
    const seen = [];
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(400);
      seen.push(dots.textContent);
    }
    expect(seen).toEqual([".", "..", "...", "", "."]);
  });

  const MIN = 60_000;
  const note = (version: string, ageMs: number) =>
    localStorage.setItem("tolk.updated-to", JSON.stringify({ version, at: Date.now() - ageMs }));

  it.each([
    ["a recent note for the running version", "1.55.0", "1.55.0", 9 * MIN, "Updated to v1.55.0 — getting things ready"],
    ["an unstamped page", "__APP_VERSION__", "1.56.0", 9 * MIN, "Updated to v1.56.0 — getting things ready"],
    ["a note over 10 minutes old", "1.55.0", "1.55.0", 11 * MIN, "Getting things ready"],
    ["a note naming another version", "1.55.0", "1.56.0", 1 * MIN, "Getting things ready"],
  ])("%s", (_what, running, noted, age, expected) => {
    splashPage(running);
    note(noted, age);
    runScript("splash.js");
    expect(splashText()).toBe(expected);
    expect(localStorage.getItem("tolk.updated-to")).not.toBeNull();
  });

  it("a broken note leaves the plain text", () => {
    for (const raw of ["{", '{"version":1,"at":2}', "null"]) {
      splashPage("1.55.0");
      localStorage.setItem("tolk.updated-to", raw);
      expect(() => runScript("splash.js")).not.toThrow();
      expect(splashText()).toBe("Getting things ready");
    }
  });
});

describe("index.html", () => {
  const html = readFileSync(join(frontendDir, "index.html"), "utf8");
  const doc = new DOMParser().parseFromString(html, "text/html");

  it("has the splash, the root and the two plain scripts, and no inline script", () => {
    expect(doc.documentElement.lang).toBe("en");
    expect(doc.title).toBe("Tolk");
    const bodyIds = [...doc.body.children].map((e) => e.id || e.getAttribute("src"));
    expect(bodyIds).toEqual(["splash", "root", "/splash.js"]);
    expect(doc.head.querySelector('script[src="/theme-init.js"]')).not.toBeNull();
    for (const s of doc.querySelectorAll("script")) expect(s.getAttribute("src")).toBeTruthy();
    expect(doc.querySelector('meta[name="tolk-version"]')!.getAttribute("content")).toBe("__APP_VERSION__");
    expect(doc.querySelectorAll("style")).toHaveLength(1);
    expect(doc.querySelector(".splash-text")!.textContent).toBe("Getting things ready");
  });

  it("fetches nothing from outside: no remote fonts, images or style sheets", () => {
    const refs = [...doc.querySelectorAll("[src],[href]")].map((e) => e.getAttribute("src") ?? e.getAttribute("href"));
    for (const r of refs) expect(r!.startsWith("/")).toBe(true);
    expect(html).not.toMatch(/@import|url\(\s*["']?https?:/);
  });
});

describe("the embedded font", () => {
  const css = readFileSync(join(frontendDir, "src", "styles", "theme.css"), "utf8");
  const weights = [400, 500, 600, 700, 800];

  it("declares Plus Jakarta Sans once per weight from /fonts/, skipped when late", () => {
    const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    expect(faces).toHaveLength(weights.length);
    weights.forEach((w, i) => {
      expect(faces[i]).toContain('font-family: "Plus Jakarta Sans"');
      expect(faces[i]).toContain(`font-weight: ${w};`);
      expect(faces[i]).toContain("font-display: optional;");
      expect(faces[i]).toContain(`src: url("/fonts/plus-jakarta-sans-${w}.woff2") format("woff2");`);
    });
  });

  it("puts the family first and keeps the system fonts behind it", () => {
    const stack = /--font-sans:\s*([^;]*);/.exec(css)![1].replace(/\s+/g, " ");
    expect(stack.startsWith('"Plus Jakarta Sans", system-ui,')).toBe(true);
    // Emoji fall through to the colour emoji fonts.
    expect(stack.endsWith(`sans-serif, "Apple Color Emoji", "Noto Color Emoji"`)).toBe(true);
  });

  it("comes from the font package, one WOFF2 file per weight", () => {
    for (const w of weights) {
      const file = join(
        frontendDir,
        "node_modules/@fontsource/plus-jakarta-sans/files",
        `plus-jakarta-sans-latin-${w}-normal.woff2`,
      );
      expect(readFileSync(file).subarray(0, 4).toString("latin1")).toBe("wOF2");
    }
  });
});
