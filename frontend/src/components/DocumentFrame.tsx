// A server document shown inside the chat: staged by the core on the "tolksurface" scheme and
// loaded into a frame sandboxed to scripts only (no same origin, no forms, no pop-ups, no
// top navigation). The page reaches the host only through the message protocol, and only the
// host functions its owner gives; everything else it sends is dropped or refused.
import { useEffect, useRef, useState } from "preact/hooks";
import { surfaceDocumentClear, surfaceDocumentStage } from "../lib/commands";
import {
  ERROR_HOST_REFUSAL,
  ERROR_INVALID_PARAMS,
  ERROR_METHOD_NOT_FOUND,
  FRAME_LIMITS,
  PROTOCOL_VERSION,
  REQUEST_METHODS,
  errorMessage,
  parseIncoming,
  readNotification,
  readRequest,
  refusalText,
  resultMessage,
  type Request,
  type RpcId,
} from "../lib/frameProtocol";
import type { Json } from "../lib/types";

export interface ToolOutcome {
  content?: unknown[];
  structuredContent?: unknown;
}

export interface FrameDeps {
  submitMessage?: (text: string) => Promise<void> | void;
  updateModelContext?: (content: unknown, structuredContent: unknown) => Promise<void> | void;
  callTool?: (name: string, args: Record<string, unknown>) => Promise<ToolOutcome>;
}

export type UnrenderableReason = "load_error" | "timeout";

interface Props {
  html: string;
  toolArgs: Record<string, Json>;
  deps: FrameDeps;
  onUnrenderable?: (reason: UnrenderableReason) => void;
  onPainted?: () => void;
}

function systemTheme(): "dark" | "light" {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

export function DocumentFrame({ html, toolArgs, deps, onUnrenderable, onPainted }: Props) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [height, setHeight] = useState(FRAME_LIMITS.initialHeight);
  const [painted, setPainted] = useState(false);
  // Everything the message handler reads lives in one ref, so it always sees the latest.
  const live = useRef({
    generation: 0,
    url: null as string | null,
    initialised: false,
    painted: false,
    deps,
    toolArgs,
    onUnrenderable,
    onPainted,
  });
  live.current.deps = deps;
  live.current.toolArgs = toolArgs;
  live.current.onUnrenderable = onUnrenderable;
  live.current.onPainted = onPainted;
  const argsText = JSON.stringify(toolArgs);

  const post = (generation: number, message: unknown) => {
    if (generation !== live.current.generation) return;
    try {
      frame.current?.contentWindow?.postMessage(message, "*");
    } catch {
      // the page is gone
    }
  };

  const tearDown = (staged: string | null) => {
    if (!staged) return;
    try {
      frame.current?.contentWindow?.postMessage(
        { jsonrpc: "2.0", id: 1, method: "ui/resource-teardown", params: { reason: "frame_unmount" } },
        "*",
      );
    } catch {
      // ignored
    }
    surfaceDocumentClear(staged).catch(() => {});
  };

  // Stage the document whenever its text or arguments change.
  useEffect(() => {
    const generation = ++live.current.generation;
    let paintTimer: ReturnType<typeof setTimeout> | undefined;
    surfaceDocumentStage(html).then(
      (staged) => {
        if (generation !== live.current.generation) {
          surfaceDocumentClear(staged).catch(() => {});
          return;
        }
        live.current.url = staged;
        live.current.initialised = false;
        live.current.painted = false;
        setHeight(FRAME_LIMITS.initialHeight);
        setPainted(false);
        setUrl(staged);
        paintTimer = setTimeout(() => {
          if (generation === live.current.generation && !live.current.painted) live.current.onUnrenderable?.("timeout");
        }, FRAME_LIMITS.paintTimeoutMs);
      },
      () => {
        if (generation === live.current.generation) live.current.onUnrenderable?.("load_error");
      },
    );
    return () => {
      clearTimeout(paintTimer);
      const staged = live.current.url;
      live.current.generation++;
      live.current.url = null;
      tearDown(staged);
    };
  }, [html, argsText]);

  useEffect(() => {
    const run = async (generation: number, id: RpcId, request: Request) => {
      const { deps: d } = live.current;
      const refuse = (message: string) => post(generation, errorMessage(id, ERROR_HOST_REFUSAL, message));
      try {
        switch (request.method) {
          case "tools/call": {
            if (!d.callTool) return refuse("unsupported");
            const outcome = await d.callTool(request.name, request.arguments);
            const result: Record<string, unknown> = { content: Array.isArray(outcome?.content) ? outcome.content : [] };
            if (outcome?.structuredContent !== undefined) result.structuredContent = outcome.structuredContent;
            return post(generation, resultMessage(id, result));
          }
          case "ui/message":
            if (!d.submitMessage) return refuse("unsupported");
            await d.submitMessage(request.text);
            return post(generation, resultMessage(id, {}));
          case "ui/update-model-context":
            if (!d.updateModelContext) return refuse("unsupported");
            await d.updateModelContext(request.content, request.structuredContent);
            return post(generation, resultMessage(id, {}));
          case "ui/open-link":
            return refuse("Link opening denied by policy");
          default:
            return;
        }
      } catch (error) {
        refuse(refusalText(error));
      }
    };

    const onMessage = (event: MessageEvent) => {
      const el = frame.current;
      const state = live.current;
      if (!el || event.source !== el.contentWindow || !state.url || el.getAttribute("src") !== state.url) return;
      const incoming = parseIncoming(event.data);
      if (!incoming || incoming.type === "response") return;
      const { generation } = state;
      if (incoming.type === "request") {
        const { id, method } = incoming;
        if (!REQUEST_METHODS.has(method)) return post(generation, errorMessage(id, ERROR_METHOD_NOT_FOUND, method));
        const request = readRequest(method, incoming.params);
        if (!request) return post(generation, errorMessage(id, ERROR_INVALID_PARAMS, method));
        if (request.method === "ui/initialize") {
          const { deps: d } = state;
          const hostCapabilities: Record<string, object> = {};
          if (d.submitMessage) hostCapabilities.messaging = {};
          if (d.updateModelContext) hostCapabilities.modelContext = {};
          if (d.callTool) hostCapabilities.serverTools = {};
          return post(
            generation,
            resultMessage(id, {
              protocolVersion: PROTOCOL_VERSION,
              hostCapabilities,
              hostContext: {
                theme: systemTheme(),
                locale: navigator.language || "en",
                containerDimensions: { maxHeight: FRAME_LIMITS.initialHeight },
              },
            }),
          );
        }
        // Nothing else is served before the page is up and showing.
        if (!state.initialised || !state.painted) return;
        void run(generation, id, request);
        return;
      }
      const note = readNotification(incoming.method, incoming.params);
      if (!note) return;
      if (note.method === "ui/notifications/initialized") {
        if (state.initialised) return;
        state.initialised = true;
        post(generation, { jsonrpc: "2.0", method: "ui/notifications/tool-input", params: { arguments: state.toolArgs } });
      } else if (note.method === "ui/notifications/size-changed") {
        setHeight(note.height);
        if (note.height >= FRAME_LIMITS.paintedHeight && state.initialised && !state.painted) {
          state.painted = true;
          setPainted(true);
          state.onPainted?.();
        }
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);

  if (!url) return null;
  return (
    <iframe
      ref={frame}
      src={url}
      title="Tolk app"
      sandbox="allow-scripts"
      class="document-frame"
      style={{ height: `${height}px`, visibility: painted ? "visible" : "hidden" }}
      onError={() => live.current.onUnrenderable?.("load_error")}
    />
  );
}
