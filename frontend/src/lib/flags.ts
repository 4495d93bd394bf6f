// Feature flags: a local override, then the build's list, then this page's remote flags,
// then (where allowed) the last non-empty remote flags cached in local storage. A flag with
// no value takes the caller's default.
import { signal } from "@preact/signals";
import { policyRemoteFlags } from "./commands";
import { isPlainObject, readJson, readItem, writeItem } from "./storage";

export type FlagName =
  | "onboardingUpgradeGate"
  | "launchUpdateGate"
  | "firstChatBreadthHint"
  | "servedOnboarding"
  | "settingsShortcuts"
  | "forceOnboarding";

export const FLAG_DEFAULTS: Record<Exclude<FlagName, "forceOnboarding">, boolean> = {
  onboardingUpgradeGate: true,
  launchUpdateGate: true,
  firstChatBreadthHint: true,
  servedOnboarding: false,
  settingsShortcuts: false,
};

const OVERRIDE_PREFIX = "tolk.flags.";
const CACHE_KEY = "tolk.flags.remoteCache";
/** Flags switched on when the application is built; none in this build. */
const BUILD_FLAGS: readonly string[] = [];

/** This page's remote flags: the last refresh that returned an object. A signal, so views re-read. */
const remote = signal<Record<string, unknown>>({});
let cache: Record<string, unknown> | null = null;

function cached(): Record<string, unknown> {
  if (cache === null) {
    const stored = readJson(CACHE_KEY);
    cache = isPlainObject(stored) ? stored : {};
  }
  return cache;
}

function override(name: string): boolean | undefined {
  const v = readItem(OVERRIDE_PREFIX + name);
  if (v === "1" || v === "true") return true;
  if (v === "0" || v === "false") return false;
  return undefined;
}

/** The flag's value, or undefined when nothing decides it. */
export function resolveFlag(name: FlagName, useCache: boolean): boolean | undefined {
  const local = override(name);
  if (local !== undefined) return local;
  if (BUILD_FLAGS.includes(name)) return true;
  const fromPage = remote.value[name];
  if (typeof fromPage === "boolean") return fromPage;
  if (useCache && name !== "forceOnboarding") {
    const fromCache = cached()[name];
    if (typeof fromCache === "boolean") return fromCache;
  }
  return undefined;
}

/** The flag with its default; "forceOnboarding" is never read from the cache. */
export function flagOn(name: Exclude<FlagName, "forceOnboarding">): boolean {
  return resolveFlag(name, true) ?? FLAG_DEFAULTS[name];
}

/** Fetches the remote flags; errors and answers of the wrong shape leave everything as it was. */
export async function refreshFlags(): Promise<void> {
  let answer: unknown;
  try {
    answer = await policyRemoteFlags();
  } catch {
    return;
  }
  if (!isPlainObject(answer)) return;
  remote.value = answer;
  if (Object.keys(answer).length > 0) {
    cache = answer;
    writeItem(CACHE_KEY, JSON.stringify(answer));
  }
}

/** Forgets this page's remote flags and the cache read (tests). */
export function resetFlagsForTest(): void {
  remote.value = {};
  cache = null;
}
