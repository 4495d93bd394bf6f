// Reading "tolk:" links: which one of a list to act on, and the parameters of each kind.
// Nothing here acts: signing in belongs to the core, which accepts a token only for a
// sign-in this computer asked for.

export type DeepLink = { kind: "auth"; token: string; report: string | null } | { kind: "fix"; intent: string };

export const MAX_INTENT_CHARS = 96;
const INTENT_PATTERN = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const FIX_PATTERN = /^tolk:\/\/fix\/?(?:\?|$)/;

/** A query parameter, by URL parsing or, when that fails, by a pattern on "?"/"&". */
export function queryParam(url: string, name: string): string | null {
  try {
    return new URL(url).searchParams.get(name);
  } catch {
    const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const match = new RegExp(`[?&]${escaped}=([^&#]*)`).exec(url);
    if (!match) return null;
    try {
      return decodeURIComponent(match[1].replace(/\+/g, " "));
    } catch {
      return match[1];
    }
  }
}

/** The link to act on: the first sign-in link, else the first valid fix link. */
export function pickDeepLink(urls: readonly unknown[]): DeepLink | null {
  const texts = urls.filter((u): u is string => typeof u === "string");
  const auth = texts.find((u) => u.startsWith("tolk://auth"));
  if (auth !== undefined) {
    const token = queryParam(auth, "token");
    if (!token) return null;
    return { kind: "auth", token, report: queryParam(auth, "report") || null };
  }
  const fix = texts.find((u) => u.startsWith("tolk://fix"));
  if (fix === undefined || !FIX_PATTERN.test(fix)) return null;
  const intent = queryParam(fix, "intent");
  if (!intent || intent.length > MAX_INTENT_CHARS || !INTENT_PATTERN.test(intent)) return null;
  return { kind: "fix", intent };
}
