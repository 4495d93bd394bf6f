// The error boundary: what a crash shows, what it reports, and how often it may retry.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";

function Crash(): never {
  throw new TypeError("bad value at /home/ann/project/x.ts");
}

const tracked: unknown[] = [];
function mount(node: preact.ComponentChild) {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    if (url.endsWith("consumer_track")) tracked.push(JSON.parse(String(init.body)));
    return new Response("null");
  });
  const host = document.createElement("div");
  document.body.appendChild(host);
  act(() => render(node, host));
  return host;
}
const buttons = (host: HTMLElement) => [...host.querySelectorAll("button")].map((b) => b.textContent);
const click = (host: HTMLElement, label: string) =>
  act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === label)!.click());

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  tracked.length = 0;
  document.body.innerHTML = "";
});

describe("error boundary", () => {
  it("an inline view offers close and two tries, and reports the crash without the path", async () => {
    const onDismiss = vi.fn();
    const host = mount(
      <ErrorBoundary scope="view/settings" kind="inline" onDismiss={onDismiss}>
        <Crash />
      </ErrorBoundary>,
    );
    expect(host.querySelector("h2")!.textContent).toBe("This part of Tolk didn't load.");
    expect(buttons(host)).toEqual(["Close", "Try again"]);
    expect(host.textContent).toContain("If you report this, mention: view/settings");
    click(host, "Try again");
    expect(buttons(host)).toEqual(["Close"]);
    click(host, "Close");
    expect(onDismiss).toHaveBeenCalledOnce();
    await new Promise((r) => setTimeout(r, 0));
    expect(tracked[0]).toEqual({ eventType: "render_error", detail: "view/settings:TypeError:bad value at <path>:" });
  });

  it("the root always offers a reload", () => {
    const host = mount(
      <ErrorBoundary scope="root" kind="root">
        <Crash />
      </ErrorBoundary>,
    );
    expect(host.querySelector("h2")!.textContent).toBe("Tolk hit a display error.");
    click(host, "Try again");
    expect(buttons(host)).toEqual(["Reload Tolk"]);
  });
});
