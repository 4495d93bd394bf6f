import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyStoredTheme, readThemePreference, setTheme } from "./theme";
import { removeSplash } from "./splash";

function fakeSystem(light: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return light;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    switchTo(next: boolean) {
      light = next;
      listeners.forEach((fn) => fn());
    },
    listeners,
  };
}

const isLight = () => document.documentElement.classList.contains("light");

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("theme", () => {
  it("follows the system at once while the preference is system", () => {
    const system = fakeSystem(false);
    localStorage.setItem("tolk-theme", "system");
    applyStoredTheme();
    expect(isLight()).toBe(false);
    system.switchTo(true);
    expect(isLight()).toBe(true);
    setTheme("dark");
    expect(system.listeners.size).toBe(0);
    system.switchTo(false);
    system.switchTo(true);
    expect(isLight()).toBe(false);
  });

  it("stores every change and reads anything unknown as system", () => {
    fakeSystem(false);
    setTheme("light");
    expect(isLight()).toBe(true);
    expect(localStorage.getItem("tolk-theme")).toBe("light");
    localStorage.setItem("tolk-theme", "purple");
    expect(readThemePreference()).toBe("system");
  });
});

describe("splash removal", () => {
  it("fades out, then leaves the page 300 ms later", () => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="splash"></div><div id="root"></div>';
    removeSplash();
    expect(document.getElementById("splash")!.classList.contains("fade-out")).toBe(true);
    vi.advanceTimersByTime(299);
    expect(document.getElementById("splash")).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.getElementById("splash")).toBeNull();
  });
});
