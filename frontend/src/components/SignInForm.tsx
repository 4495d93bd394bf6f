// The reusable sign-in form: closed (a link-style button), open (address, send, error) and
// sent (a confirmation naming the address). The owner supplies what a request does.
import { useEffect, useRef, useState } from "preact/hooks";
import { validEmail } from "../lib/email";
import { errorMessage } from "../lib/errors";
import { t } from "../i18n/i18n";

interface Props {
  request: (email: string) => Promise<unknown>;
  closedLabel: string;
  prompt: string;
  help: string;
  align?: "start" | "center";
}

type Phase = { kind: "closed" } | { kind: "open" } | { kind: "sent"; email: string };

let nextFormId = 1;

export function SignInForm({ request, closedLabel, prompt, help, align = "start" }: Props) {
  const [phase, setPhase] = useState<Phase>({ kind: "closed" });
  const [email, setEmail] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const ids = useRef(`signin-${nextFormId++}`);

  useEffect(() => {
    if (phase.kind === "open") input.current?.focus();
  }, [phase.kind]);

  const send = async () => {
    const address = email.trim();
    if (!address || sending) return;
    if (!validEmail(address)) {
      setError(t("signIn.invalid"));
      return;
    }
    setError(null);
    setSending(true);
    try {
      await request(address);
      setPhase({ kind: "sent", email: address });
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setSending(false);
    }
  };

  const cls = `signin signin-${align}`;
  if (phase.kind === "closed") {
    return (
      <div class={cls}>
        <button type="button" class="link-button" onClick={() => setPhase({ kind: "open" })}>
          {closedLabel}
        </button>
      </div>
    );
  }
  if (phase.kind === "sent") {
    return (
      <div class={cls} role="status">
        <p class="signin-sent">{t("signIn.sent", { email: phase.email })}</p>
        <p class="signin-help">{t("signIn.sentHelp")}</p>
        <button
          type="button"
          class="link-button"
          onClick={() => {
            setEmail("");
            setError(null);
            setPhase({ kind: "open" });
          }}
        >
          {t("signIn.differentEmail")}
        </button>
      </div>
    );
  }
  const { current: id } = ids;
  return (
    <form
      class={cls}
      noValidate
      aria-busy={sending}
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <p class="signin-prompt" id={`${id}-prompt`}>
        {prompt}
      </p>
      <p class="signin-help" id={`${id}-help`}>
        {help}
      </p>
      <div class="signin-row">
        <label class="visually-hidden" for={`${id}-email`}>
          {t("signIn.emailLabel")}
        </label>
        <input
          ref={input}
          id={`${id}-email`}
          class="text-input"
          type="email"
          autoComplete="email"
          placeholder={t("signIn.placeholder")}
          value={email}
          aria-describedby={`${id}-help ${id}-error`}
          aria-invalid={error !== null}
          onInput={(e) => {
            setEmail((e.target as HTMLInputElement).value);
            setError(null);
          }}
        />
        <button type="submit" class="btn btn-primary" disabled={sending || email.trim() === ""}>
          {sending ? t("signIn.sending") : t("signIn.send")}
        </button>
      </div>
      <p class="signin-error" id={`${id}-error`} role="alert">
        {error ?? ""}
      </p>
      <button
        type="button"
        class="link-button"
        onClick={() => {
          setError(null);
          setPhase({ kind: "closed" });
        }}
      >
        {t("signIn.cancel")}
      </button>
    </form>
  );
}
