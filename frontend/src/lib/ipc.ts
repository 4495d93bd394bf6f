// The two primitives between the page and the native core: `invoke` sends one command and
// resolves with its JSON result (or rejects with the error text); `listen` subscribes to a
// named event through the shell's event plugin.
//
// Events arrive by the core calling `window.__TOLK_EVENTS__.dispatch(handlerId, event)`.

export interface TolkEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: TolkEvent<T>) => void;
export type UnlistenFn = () => void;

const IPC_BASE = "ipc://localhost/";

/** Calls a command; no retry and no time limit of its own. */
export async function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const response = await fetch(IPC_BASE + encodeURIComponent(cmd), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw text;
  return (text === "" ? null : JSON.parse(text)) as T;
}

const handlers = new Map<number, EventHandler<unknown>>();
let nextHandlerId = 1;

function dispatch(handlerId: number, event: TolkEvent<unknown>): void {
  const handler = handlers.get(handlerId);
  if (!handler) return;
  try {
    handler(event);
  } catch (error) {
    console.error("[tolk] event handler failed:", event.event, error);
  }
}

declare global {
  interface Window {
    __TOLK_EVENTS__?: { dispatch: typeof dispatch };
  }
}

if (typeof window !== "undefined" && !window.__TOLK_EVENTS__) {
  Object.defineProperty(window, "__TOLK_EVENTS__", {
    value: Object.freeze({ dispatch }),
    writable: false,
    configurable: false,
  });
}

/** Subscribes to `event` (aimed at any target); resolves with the unlisten function. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const handlerId = nextHandlerId++;
  handlers.set(handlerId, handler as EventHandler<unknown>);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (error) {
    handlers.delete(handlerId);
    throw error;
  }
  return () => {
    // Dropped here first so nothing reaches the handler from now on.
    if (!handlers.delete(handlerId)) return;
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Emits an event from the page to every listener. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload });
}
