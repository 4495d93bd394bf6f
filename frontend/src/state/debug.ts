// The debug store: the turn steps the core reports ("debug-log"), the newest 500, for the
// debug panel. Lost on reload.
import { signal } from "@preact/signals";
import type { DebugLogEvent } from "../lib/types";

export const MAX_DEBUG_EVENTS = 500;
export const debugEvents = signal<readonly DebugLogEvent[]>([]);
export const debugOpen = signal(false);

export function addDebugEvent(event: DebugLogEvent): void {
  const next = [...debugEvents.value, event];
  debugEvents.value = next.length > MAX_DEBUG_EVENTS ? next.slice(next.length - MAX_DEBUG_EVENTS) : next;
}

export const clearDebug = () => (debugEvents.value = []);
export const toggleDebug = () => (debugOpen.value = !debugOpen.value);
export const setDebugOpen = (open: boolean) => (debugOpen.value = open);
