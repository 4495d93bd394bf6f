// Shown while the backend does not answer, until dismissed; it comes back for the next
// outage. While the backend is away it is asked again every ten seconds.
import { useEffect } from "preact/hooks";
import { checkBackendReachable } from "../lib/commands";
import { dismissOutage, outageBannerShown, reachable, setReachable } from "../state/reachability";
import { t } from "../i18n/i18n";

export const REACHABILITY_POLL_MS = 10_000;

export function OutageBanner() {
  const isReachable = reachable.value;
  useEffect(() => {
    if (isReachable) return;
    let stopped = false;
    const timer = setInterval(() => {
      checkBackendReachable().then(
        () => {
          if (stopped) return;
          stopped = true;
          clearInterval(timer);
          setReachable(true);
        },
        () => {},
      );
    }, REACHABILITY_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [isReachable]);

  if (!outageBannerShown()) return null;
  return (
    <div class="outage-banner" role="status">
      <p>{t("outage.text")}</p>
      <button type="button" class="btn btn-quiet" onClick={dismissOutage}>
        {t("outage.dismiss")}
      </button>
    </div>
  );
}
