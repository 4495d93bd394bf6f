// A card of kind "app": a small document built into the frontend, shown in the document frame
// with the tool's result as its input. The page may call the startup-item tools through the
// core (which applies approvals and recording) and may put a line into the composer. Any
// failure — unknown document, a frame that never paints — falls back to the message text.
import { useRef, useState } from "preact/hooks";
import { capture } from "../../lib/analytics";
import { appToolCall } from "../../lib/commands";
import { composerHooks } from "../../lib/cardActions";
import { isObj, str } from "../../lib/cardText";
import type { Json } from "../../lib/types";
import { DocumentFrame, type FrameDeps, type ToolOutcome } from "../DocumentFrame";
import loginItemsPicker from "./loginItemsPicker.html?raw";
import { Prose } from "./Prose";

export const APP_DOCUMENTS: Record<string, string> = {
  "ui://tolk/login-items": loginItemsPicker,
};

export function AppCard({ payload, sessionId, text }: { payload: Record<string, unknown>; sessionId: string; text: string }) {
  const uri = str(payload.resource_uri);
  const tool = str(payload.tool_name);
  const html = APP_DOCUMENTS[uri];
  const [gaveUp, setGaveUp] = useState(false);
  const recorded = useRef(new Set<string>());
  const once = (event: string, properties: Record<string, unknown>) => {
    if (recorded.current.has(event)) return;
    recorded.current.add(event);
    capture(event, properties);
  };
  const deps = useRef<FrameDeps>({});
  deps.current.callTool = async (name, args): Promise<ToolOutcome> => {
    once("app_interacted", { app: uri, tool });
    capture("app_applied", { app: uri, tool: name });
    if (!sessionId) throw new Error("denied");
    let result: Json;
    try {
      result = await appToolCall(sessionId, uri, name, args as Json);
    } catch (e) {
      throw new Error(typeof e === "string" ? e : "failed");
    }
    capture("app_completed", { app: uri, tool: name });
    const r = isObj(result) ? result : {};
    return { content: Array.isArray(r.content) ? r.content : [], structuredContent: r.structuredContent };
  };
  deps.current.submitMessage = (message) => {
    once("app_interacted", { app: uri, tool });
    const composer = composerHooks();
    if (!composer) throw new Error("unsupported");
    composer.fill(message);
  };

  if (!html || gaveUp) return <Prose text={text} class="message-block" />;
  const data = isObj(payload.data) ? (payload.data as Record<string, Json>) : {};
  return (
    <div class="card-app" data-kind="app">
      <DocumentFrame
        html={html}
        toolArgs={data}
        deps={deps.current}
        onPainted={() => once("app_rendered", { app: uri, tool })}
        onUnrenderable={(reason) => {
          once("app_unrenderable", { app: uri, reason });
          setGaveUp(true);
        }}
      />
    </div>
  );
}
