// Mounts the document frame on its own, with host functions that record what reaches them,
// so the screen tests can speak the frame protocol from a real page in a real frame.
import { render } from "preact";
import { DocumentFrame, type FrameDeps } from "../../src/components/DocumentFrame";
import { FRAME_LIMITS } from "../../src/lib/frameProtocol";
import type { Json } from "../../src/lib/types";

interface MountOptions {
  html: string;
  toolArgs?: Record<string, Json>;
  deps?: ("submitMessage" | "updateModelContext" | "callTool")[];
  failWith?: string;
  /** How long the page may take to paint; without it, longer than any test (a loaded machine
   * may take seconds to drive a page that paints at once). */
  paintTimeoutMs?: number;
}

const log: { kind: string; detail?: unknown }[] = [];

function mount(options: MountOptions): void {
  FRAME_LIMITS.paintTimeoutMs = options.paintTimeoutMs ?? 2 ** 31 - 1;
  const give = new Set(options.deps ?? ["submitMessage", "updateModelContext", "callTool"]);
  const fail = () => {
    if (options.failWith !== undefined) throw new Error(options.failWith);
  };
  const deps: FrameDeps = {};
  if (give.has("submitMessage"))
    deps.submitMessage = (text) => {
      log.push({ kind: "submitMessage", detail: text });
      fail();
    };
  if (give.has("updateModelContext"))
    deps.updateModelContext = (content, structuredContent) => {
      log.push({ kind: "updateModelContext", detail: { content, structuredContent } });
      fail();
    };
  if (give.has("callTool"))
    deps.callTool = async (name, args) => {
      log.push({ kind: "callTool", detail: { name, args } });
      fail();
      return { content: [{ type: "text", text: "ok" }], structuredContent: { echoed: args } };
    };
  render(
    <DocumentFrame
      html={options.html}
      toolArgs={options.toolArgs ?? {}}
      deps={deps}
      onPainted={() => log.push({ kind: "painted" })}
      onUnrenderable={(reason) => log.push({ kind: "unrenderable", detail: reason })}
    />,
    document.getElementById("root")!,
  );
}

function unmount(): void {
  render(null, document.getElementById("root")!);
}

Object.assign(window, { __frameHarness: { mount, unmount, log } });
