// Sign-in steps shared by the deep-link handler, the restore prompt and the settings screen.
import { capture, resetAnalytics } from "./analytics";
import { consumerCompleteSignIn, consumerRestoreKnowledgeNow, consumerSignOut } from "./commands";

/** Brings the account's notes back in the background. */
export function startKnowledgeRestore(): void {
  consumerRestoreKnowledgeNow().catch((error) => console.warn("[tolk] restore after sign-in failed", error));
}

/**
 * Completes a sign-in from a link. The core accepts the token only for a sign-in this
 * computer asked for; any refusal rejects here and nothing else happens.
 */
export async function completeSignIn(token: string): Promise<void> {
  await consumerCompleteSignIn(token);
  startKnowledgeRestore();
  capture("sign_in_completed", { path: "magic_link" });
}

/** Signs out, forgets the analytics identity and starts the page again. */
export async function signOut(reload: () => void = () => window.location.reload()): Promise<void> {
  await consumerSignOut();
  resetAnalytics();
  reload();
}
