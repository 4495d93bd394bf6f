import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const startApp = vi.fn();
vi.mock("./startApp", () => ({ startApp }));

// A stand-in for the browser's paint observer: `paint()` reports a first paint to whoever
// observes one.
let observers: Array<() => void> = [];
class PaintObserver {
  private readonly callback: () => void;
  constructor(callback: () => void) {
    this.callback = callback;
  }
  observe() {
    observers.push(this.callback);
  }
  disconnect() {
    observers = observers.filter((c) => c !== this.callback);
  }
}
const paint = () => observers.forEach((c) => c());

// Loads the entry afresh and lets its dynamic import settle.
async function loadEntry() {
  vi.resetModules();
  await import("./main");
}
// The limit only ends a hang; the import settles as soon as the machine gets to it.
const settled = () => vi.waitFor(() => expect(startApp).toHaveBeenCalled(), { timeout: 60_000 });

beforeEach(() => {
  startApp.mockClear();
  observers = [];
  document.body.innerHTML = '<div id="root"></div>';
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the page's entry", () => {
  it("starts the application once, after the first paint, and not again when the wait runs out", async () => {
    vi.stubGlobal("PerformanceObserver", PaintObserver);
    await loadEntry();
    await vi.advanceTimersByTimeAsync(100);
    expect(startApp).not.toHaveBeenCalled();
    paint();
    await settled();
    paint();
    await vi.advanceTimersByTimeAsync(1000);
    await Promise.resolve();
    expect(startApp).toHaveBeenCalledTimes(1);
    expect(startApp.mock.calls[0][0]).toBe(document.getElementById("root"));
  });

  it("starts a page that never paints after a short wait, and one without a paint observer at once", async () => {
    vi.stubGlobal("PerformanceObserver", PaintObserver);
    await loadEntry();
    await vi.advanceTimersByTimeAsync(300);
    await settled();
    expect(startApp).toHaveBeenCalledTimes(1);

    startApp.mockClear();
    vi.stubGlobal("PerformanceObserver", undefined);
    await loadEntry();
    await settled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(startApp).toHaveBeenCalledTimes(1);
  });
});
