// The start-up probe: is this a returning user, a fresh install, or could we not tell? It
// never waits longer than four seconds, and a failed answer never shows the first-run flow.
import { consumerHasSession, listSessions } from "./commands";
import { refreshFlags, resolveFlag } from "./flags";
import type { SessionRecord } from "./types";

export const PROBE_TIMEOUT_MS = 4_000;

export interface ProbeOutcome {
  onboarding: boolean;
  freshInstall: boolean;
  detail: string;
  sessions: SessionRecord[] | null;
}

export interface ProbeInputs {
  hasSession: () => Promise<boolean>;
  listSessions: () => Promise<SessionRecord[]>;
  refreshFlags: () => Promise<void>;
  timeoutMs: number;
}

const defaults: ProbeInputs = {
  hasSession: consumerHasSession,
  listSessions,
  refreshFlags,
  timeoutMs: PROBE_TIMEOUT_MS,
};

export async function runStartupProbe(inputs: Partial<ProbeInputs> = {}): Promise<ProbeOutcome> {
  const p = { ...defaults, ...inputs };
  const answers = Promise.all([
    p.hasSession().then(
      (v) => v,
      () => null,
    ),
    p.listSessions().then(
      (v) => (Array.isArray(v) ? v : null),
      () => null,
    ),
    p.refreshFlags().catch(() => {}),
  ]).then(([session, list]) => ({ session, list }));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<{ session: null; list: null }>((resolve) => {
    timer = setTimeout(() => resolve({ session: null, list: null }), p.timeoutMs);
  });
  const { session, list } = await Promise.race([answers, timeout]);
  clearTimeout(timer);

  const returning = session === true || (list !== null && list.length > 0);
  const failed = session === null || list === null;
  const freshInstall = !returning && !failed;
  const forced = resolveFlag("forceOnboarding", false);
  if (forced !== undefined) {
    return { onboarding: forced, freshInstall, detail: "forced:" + (forced ? "onboarding" : "returning"), sessions: list };
  }
  const detail = failed ? "probe_failed" : returning ? "returning" : "onboarding";
  return { onboarding: freshInstall, freshInstall, detail, sessions: list };
}
