// The strip that offers sign-in so the account's notes come back onto this computer. The
// core says whether it is pending (asked again on every "knowledge-restore-sign-in") and
// remembers a dismissal.
import { useCallback, useEffect, useState } from "preact/hooks";
import { startKnowledgeRestore } from "../lib/account";
import {
  consumerDismissKnowledgeRestoreSignIn,
  consumerKnowledgeRestoreSignInPending,
  consumerRequestMagicLink,
} from "../lib/commands";
import { useListen } from "../lib/useListen";
import { t } from "../i18n/i18n";
import { SignInForm } from "./SignInForm";

export function KnowledgeRestorePrompt() {
  const [pending, setPending] = useState(false);
  const [dismissed, setDismissed] = useState(false);

  const ask = useCallback(() => {
    consumerKnowledgeRestoreSignInPending().then(
      (answer) => setPending(answer === true),
      () => setPending(false),
    );
  }, []);
  useEffect(ask, [ask]);
  useListen<null>("knowledge-restore-sign-in", ask);

  if (!pending || dismissed) return null;

  const request = async (email: string) => {
    const answer = await consumerRequestMagicLink(email);
    if (answer !== null && answer !== undefined) {
      setPending(false);
      startKnowledgeRestore();
    }
    return answer;
  };

  return (
    <section class="restore-strip" role="region" aria-label={t("knowledgeRestore.label")}>
      <p>{t("knowledgeRestore.text")}</p>
      <SignInForm
        request={request}
        closedLabel={t("knowledgeRestore.signIn")}
        prompt={t("knowledgeRestore.prompt")}
        help={t("knowledgeRestore.help")}
      />
      <button
        type="button"
        class="btn btn-quiet"
        onClick={() => {
          setDismissed(true);
          setPending(false);
          consumerDismissKnowledgeRestoreSignIn().catch((error) =>
            console.warn("[tolk] dismiss restore sign-in failed", error),
          );
        }}
      >
        {t("knowledgeRestore.dismiss")}
      </button>
    </section>
  );
}
