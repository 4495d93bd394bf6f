import { afterEach, describe, expect, it, vi } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { invoke, listen, type TolkEvent } from "./ipc";
import { errorMessage } from "./errors";
import { useListen } from "./useListen";

type Answer = { status: number; body: string };

// A fake command channel: answers by command name and records every call.
function channel(answers: Record<string, Answer | ((args: any) => Answer)>) {
  const calls: { cmd: string; args: any; init: RequestInit }[] = [];
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    const cmd = decodeURIComponent(url.replace("ipc://localhost/", ""));
    const args = JSON.parse(String(init.body));
    calls.push({ cmd, args, init });
    const a = answers[cmd];
    const answer = typeof a === "function" ? a(args) : a ?? { status: 404, body: `Command ${cmd} not found` };
    return new Response(answer.body, { status: answer.status });
  });
  vi.stubGlobal("fetch", fetchMock);
  return calls;
}

function deliver(handlerId: number, event: TolkEvent<unknown>) {
  window.__TOLK_EVENTS__!.dispatch(handlerId, event);
}

afterEach(() => vi.unstubAllGlobals());

describe("invoke", () => {
  it("posts the JSON arguments to the command's address and parses the answer", async () => {
    const calls = channel({ "plugin:event|listen": { status: 200, body: "5" }, rename_session: { status: 200, body: "null" } });
    await expect(invoke("rename_session", { sessionId: "s1", title: "Wi-Fi" })).resolves.toBeNull();
    await expect(invoke("plugin:event|listen", {})).resolves.toBe(5);
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].args).toEqual({ sessionId: "s1", title: "Wi-Fi" });
    expect((calls[0].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("rejects with the error text, and text or Error show the same message", async () => {
    channel({ mark_resolved: { status: 400, body: "Failed to mark session: locked" } });
    const error = await invoke("mark_resolved", {}).catch((e) => e);
    expect(error).toBe("Failed to mark session: locked");
    expect(errorMessage(error)).toBe(errorMessage(new Error("Failed to mark session: locked")));
    expect(errorMessage({ message: "Failed to mark session: locked" })).toBe("Failed to mark session: locked");
  });

  it("gives null for an empty answer and sends an empty object without arguments", async () => {
    const calls = channel({ frontend_healthy: { status: 200, body: "" } });
    await expect(invoke("frontend_healthy")).resolves.toBeNull();
    expect(calls[0].args).toEqual({});
  });
});

describe("listen", () => {
  it("registers a handler id and delivers only to it until unlistened", async () => {
    const calls = channel({ "plugin:event|listen": { status: 200, body: "41" }, "plugin:event|unlisten": { status: 200, body: "null" } });
    const seen: unknown[] = [];
    const unlisten = await listen<{ approval_id: string }>("approval-timeout", (e) => seen.push(e.payload));
    const handler = calls[0].args.handler as number;
    expect(calls[0].args).toMatchObject({ event: "approval-timeout", target: { kind: "Any" } });

    deliver(handler, { event: "approval-timeout", id: 41, payload: { approval_id: "a1" } });
    deliver(handler + 1000, { event: "approval-timeout", id: 99, payload: { approval_id: "other" } });
    expect(seen).toEqual([{ approval_id: "a1" }]);

    unlisten();
    deliver(handler, { event: "approval-timeout", id: 41, payload: { approval_id: "late" } });
    expect(seen).toHaveLength(1);
    await Promise.resolve();
    expect(calls[1]).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "approval-timeout", eventId: 41 } });
  });

  it("a failed registration rejects and leaves no handler behind", async () => {
    const calls = channel({ "plugin:event|listen": { status: 403, body: "Command plugin:event|listen not allowed by ACL" } });
    await expect(listen("debug-log", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    const seen: unknown[] = [];
    deliver(calls[0].args.handler, { event: "debug-log", id: 1, payload: seen });
    expect(seen).toEqual([]);
  });

  it("releases a subscription that resolves after its component is gone", async () => {
    let answerListen: (a: Answer) => void = () => {};
    const listenAnswer = new Promise<Answer>((resolve) => (answerListen = resolve));
    const calls: { cmd: string; args: any }[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        const cmd = decodeURIComponent(url.replace("ipc://localhost/", ""));
        calls.push({ cmd, args: JSON.parse(String(init.body)) });
        const a = cmd === "plugin:event|listen" ? await listenAnswer : { status: 200, body: "null" };
        return new Response(a.body, { status: a.status });
      }),
    );
    const seen: unknown[] = [];
    function Probe() {
      useListen<unknown>("updater-progress", (e) => seen.push(e.payload));
      return null;
    }
    const host = document.createElement("div");
    act(() => render(h(Probe, {}), host));
    act(() => render(null, host)); // gone before the registration answered
    answerListen({ status: 200, body: "7" });
    await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]), { timeout: 60_000 });
    deliver(calls[0].args.handler, { event: "updater-progress", id: 7, payload: { downloaded: 1 } });
    expect(seen).toEqual([]);
  });
});
