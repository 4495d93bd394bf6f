// The few calls the frontend makes to the shell's plugins.
import { invoke, listen, type UnlistenFn } from "./ipc";

/** The deep links that launched the application, or null. */
export function getCurrentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>("plugin:deep-link|get_current");
}

/** Each later deep link (a list of URLs) as it arrives. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>("deep-link://new-url", (event) => handler(event.payload));
}

/** Opens a URL with the system's default handler; `openWith` names an application. */
export function openUrl(url: string, openWith?: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url, with: openWith });
}

/** Starts dragging the current window (the title strip). */
export function startDragging(): Promise<void> {
  return invoke<void>("plugin:window|start_dragging", { label: "main" });
}
