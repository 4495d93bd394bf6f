// The shell's small rules: links, addresses, zoom, error details, privacy and storage keys.
import { afterEach, describe, expect, it, vi } from "vitest";
import { pickDeepLink, queryParam } from "./deepLinks";
import { validEmail } from "./email";
import { isOpenableUrl, openExternal } from "./links";
import { redactProperties, redactText } from "./privacy";
import { renderErrorDetail } from "./renderErrorDetail";
import { storedZoom, zoomForKey } from "./zoom";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("deep links", () => {
  it.each([
    ["sign-in first, whatever the order", ["tolk://fix?intent=a", "tolk://auth?token=t1&report=r"], { kind: "auth", token: "t1", report: "r" }],
    ["a sign-in without a token does nothing", ["tolk://auth?report=r", "tolk://fix?intent=a"], null],
    ["a percent-encoded token", ["tolk://auth?token=a%2Bb%3D"], { kind: "auth", token: "a+b=", report: null }],
    ["an accepted intent", ["tolk://fix?intent=wifi-drops"], { kind: "fix", intent: "wifi-drops" }],
    ["a trailing slash", ["tolk://fix/?intent=wifi-drops"], { kind: "fix", intent: "wifi-drops" }],
    ["an upper-case letter", ["tolk://fix?intent=Wifi-drops"], null],
    ["two hyphens in a row", ["tolk://fix?intent=wifi--drops"], null],
    ["a leading hyphen", ["tolk://fix?intent=-wifi"], null],
    ["97 characters", [`tolk://fix?intent=${"a".repeat(97)}`], null],
    ["96 characters", [`tolk://fix?intent=${"a".repeat(96)}`], { kind: "fix", intent: "a".repeat(96) }],
    ["a path that goes on after fix", ["tolk://fixes?intent=wifi"], null],
    ["no intent", ["tolk://fix"], null],
    ["another scheme", ["https://tolk/auth?token=x", 42], null],
  ] as const)("%s", (_name, urls, expected) => {
    expect(pickDeepLink(urls)).toEqual(expected);
  });

  it("reads parameters by pattern when the URL does not parse", () => {
    vi.stubGlobal("URL", function () {
      throw new TypeError("invalid");
    });
    expect(queryParam("tolk://auth?x=1&token=a%20b&y", "token")).toBe("a b");
    expect(queryParam("tolk://auth?tokenx=1", "token")).toBeNull();
  });
});

describe("address rule", () => {
  it.each([
    ["me@example.com", true],
    ["  a@b.c  ", true],
    ["me@example", false],
    ["@example.com", false],
    ["me@.com", false],
    ["x@y.z", true],
    ["me@@example.com", false],
    ["m e@example.com", false],
    ["me@example.", false],
    ["", false],
  ])("%j → %s", (address, ok) => {
    expect(validEmail(address)).toBe(ok);
  });
});

describe("external links", () => {
  it.each([
    ["https://tolkhq.app/help/", true],
    ["http://example.com", true],
    ["mailto:support@tolkhq.app?subject=x", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["tolk://auth?token=x", false],
    ["tolksurface://doc", false],
    ["//example.com", false],
    ["https://", false],
    ["mailto:", false],
  ])("%s → %s", (url, ok) => expect(isOpenableUrl(url)).toBe(ok));

  it("only openable links reach the opener", async () => {
    const sent: string[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push(`${decodeURIComponent(url)} ${init.body}`);
      return new Response("null");
    });
    await expect(openExternal("file:///etc/passwd")).resolves.toBe(false);
    await expect(openExternal("https://tolkhq.app/help/")).resolves.toBe(true);
    expect(sent).toEqual(['ipc://localhost/plugin:opener|open_url {"url":"https://tolkhq.app/help/"}']);
  });
});

describe("zoom", () => {
  it.each([
    [null, 1],
    ["abc", 1],
    ["", 1],
    ["1.5", 1.5],
    ["7", 2],
    ["0.1", 0.5],
  ])("stored %j starts at %s", (stored, zoom) => {
    if (stored !== null) localStorage.setItem("tolk-zoom", stored);
    expect(storedZoom()).toBe(zoom);
  });

  it.each([
    [2, "+", 2],
    [1, "=", 1.1],
    [0.5, "-", 0.5],
    [1.3, "-", 1.2],
    [1.7, "0", 1],
    [1, "9", null],
  ])("%s with %s gives %s", (from, key, to) => expect(zoomForKey(from, key)).toBe(to));
});

describe("render error detail", () => {
  it("joins scope, name, message and components, with paths taken out", () => {
    const error = new TypeError("Cannot read 'x' of undefined at /Users/ann/Library/app.js: line 3");
    const stack = "\n    in Card (at card.tsx)\n    in List\n    at View\n    in Main\n    in Root";
    expect(renderErrorDetail("view/chat", error, stack)).toBe(
      "view/chat:TypeError:Cannot read 'x' of undefined at <path> line 3:Card>List>View>Main",
    );
  });

  it("falls back to the plain name, cuts long parts and never throws", () => {
    const detail = renderErrorDetail("root", { name: "", message: "m".repeat(300) });
    expect(detail).toBe(`root:Error:${"m".repeat(200)}:`);
    expect(renderErrorDetail("root", "C:\\Users\\ann\\x.txt broke")).toBe("root:Error:<path> broke:");
    const hostile = {
      get name() {
        throw new Error("no");
      },
    };
    expect(renderErrorDetail("view/x", hostile)).toBe("view/x:unreportable");
  });
});

describe("privacy", () => {
  it("takes paths and addresses out of texts that leave the computer", () => {
    expect(redactText("open /home/ann/notes/wifi.md failed for ann@example.com")).toBe(
      "open <path> failed for <email>",
    );
    expect(redactText("file:///Users/ann/x and ~/Desktop/y")).toBe("<path> and <path>");
    expect(redactText("app://tolk/chat stays")).toBe("app://tolk/chat stays");
    expect(redactText("Wi-Fi 5/6 works")).toBe("Wi-Fi 5/6 works");
    expect(redactProperties({ detail: "/Users/ann/a/b", n: 3, list: ["x@y.io"] })).toEqual({
      detail: "<path>",
      n: 3,
      list: ["<email>"],
    });
  });
});
