// The pending seed: a first message another screen (onboarding, a fix link, the report view,
// the done card's hand-off) leaves for the next empty conversation. It is used once, kept
// while it names the current session as the one it is not for, and dropped when expired or
// unreadable.
import { t } from "../i18n/i18n";
import { setSeedContext } from "../lib/commands";
import { flagOn } from "../lib/flags";
import { isPlainObject, readItem, readJson, removeItem, writeItem } from "../lib/storage";
import { addMessage, type HandoffFinding } from "../state/messages";
import { sessionId } from "../state/session";
import { sendMessage } from "./controller";

export const PENDING_SEED_KEY = "tolk.pendingSeed";
/** How long a left seed stays good. */
export const SEED_LIFETIME_MS = 3_600_000;
export const BREADTH_KEY = "tolk.breadthHint";
export const BREADTH_SESSION_KEY = "tolk.breadthHint.session";

let running = false;

export async function consumePendingSeed(sid: string, now = Date.now()): Promise<void> {
  if (running || readItem(PENDING_SEED_KEY) === null) return;
  const seed = readJson(PENDING_SEED_KEY);
  if (isPlainObject(seed) && seed.notSessionId === sid) return;
  if (!isPlainObject(seed) || typeof seed.message !== "string" || !seed.message || typeof seed.expiresAt !== "number" || seed.expiresAt < now) {
    removeItem(PENDING_SEED_KEY);
    return;
  }
  running = true;
  try {
    if (flagOn("firstChatBreadthHint") && readItem(BREADTH_KEY) === null) {
      writeItem(BREADTH_KEY, "pending");
      writeItem(BREADTH_SESSION_KEY, sid);
    }
    removeItem(PENDING_SEED_KEY);
    addMessage(sid, { role: "user", content: seed.message });
    if (Array.isArray(seed.findings) && seed.findings.length > 0) {
      addMessage(sid, {
        role: "assistant",
        content: t("chat.handoffMessage"),
        diagnosisFindings: seed.findings as HandoffFinding[],
      });
    }
    if (typeof seed.context === "string") await setSeedContext(sid, seed.context).catch(() => {});
    if (sessionId.value === sid) {
      await sendMessage(seed.message, seed.asTyped === true ? { resumed: true } : { silent: true });
    }
  } catch (error) {
    console.error("[onboarding seed] handoff failed", error);
    addMessage(sid, { role: "system", content: t("chat.seedFailed") });
  } finally {
    running = false;
  }
}
