// The rules of the session history list: day groups by local calendar day, the "waiting on
// you" test, row times in the interface language, and the export file name.
import type { Locale } from "../i18n/i18n";

export type DayGroup = "today" | "yesterday" | "week" | "earlier";
export const DAY_GROUPS: readonly DayGroup[] = ["today", "yesterday", "week", "earlier"];
export const WAITING_LIMIT_MS = 86_400_000;

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

export function dayGroup(createdAt: string, now: Date): DayGroup {
  const created = new Date(createdAt);
  if (Number.isNaN(created.getTime())) return "earlier";
  // Rounded, because a day across a clock change is not 24 hours long.
  const days = Math.round((startOfDay(now) - startOfDay(created)) / 86_400_000);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  return days <= 6 ? "week" : "earlier";
}

export function isAwaiting(awaitingSince: string | null | undefined, now: number): boolean {
  if (!awaitingSince) return false;
  const since = Date.parse(awaitingSince);
  return !Number.isNaN(since) && now - since < WAITING_LIMIT_MS;
}

const INTL_LOCALE: Record<Locale, string> = { en: "en-US", es: "es", zh: "zh-CN" };

export function rowTime(createdAt: string, group: DayGroup, locale: Locale): string {
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return "";
  const tag = INTL_LOCALE[locale];
  const time = d.toLocaleTimeString(tag, { hour: "2-digit", minute: "2-digit" });
  if (group === "today" || group === "yesterday") return time;
  if (group === "week") return `${d.toLocaleDateString(tag, { weekday: "short" })}, ${time}`;
  return d.toLocaleString(tag, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

/** ASCII letters, digits and dashes of the title, lower-cased; "session" when nothing is left. */
export function exportFileName(title: string | null): string {
  const base = (title || "session")
    .replace(/[^A-Za-z0-9\s]/g, "")
    .trim()
    .replace(/\s+/g, "-")
    .toLowerCase();
  return (base || "session") + ".md";
}
