// The main column's zoom factor: 0.5 to 2 in steps of 0.1, kept under "tolk-zoom".
import { readItem, writeItem } from "./storage";

export const ZOOM_KEY = "tolk-zoom";
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;
const STEP = 0.1;

const clamp = (v: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(v * 10) / 10));

export function storedZoom(): number {
  const raw = readItem(ZOOM_KEY);
  if (raw === null || raw.trim() === "") return 1;
  const n = Number(raw);
  return Number.isFinite(n) ? clamp(n) : 1;
}

export function saveZoom(value: number): void {
  writeItem(ZOOM_KEY, String(value));
}

/** The factor after a key press with Command or Control held, or null for keys that are not zoom keys. */
export function zoomForKey(current: number, key: string): number | null {
  switch (key) {
    case "=":
    case "+":
      return clamp(current + STEP);
    case "-":
      return clamp(current - STEP);
    case "0":
      return 1;
    default:
      return null;
  }
}
