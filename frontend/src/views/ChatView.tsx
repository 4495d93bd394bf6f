// Where the chat mounts. Until the conversation view is built this shows the greeting of an
// empty conversation and nothing else: no composer and no messages of its own.
import { t } from "../i18n/i18n";

export function ChatView() {
  return (
    <section class="view chat-view" aria-label="Chat" data-mount="chat">
      <div class="chat-empty">
        <img src="/tolk-icon.png" alt="" width={56} height={56} class="chat-empty-icon" />
        <h1>{t("welcome.heading")}</h1>
        <p class="chat-empty-line">{t("welcome.line")}</p>
        <p class="muted">{t("welcome.text")}</p>
      </div>
    </section>
  );
}
