// The end-to-end check, run only when the page was opened with "?e2e": one command round
// trip, one event through the shell's event plugin, and the first paint time. Results go to
// the console, which the host writes to its standard output in that mode.
import { getAppVersion } from "./commands";
import { emit, listen } from "./ipc";
import { errorMessage } from "./errors";
import { onOpenUrl } from "./plugins";

const EVENT_WAIT_MS = 5000;
const SPLASH_WAIT_MS = 5000;

function log(message: string): void {
  console.log("[e2e] " + message);
}

function firstPaintEpochMs(): Promise<number> {
  return new Promise((resolve) => {
    const take = (entries: PerformanceEntryList) => {
      const paint = entries.find((e) => e.name === "first-contentful-paint") ?? entries[0];
      if (paint) resolve(Math.round(performance.timeOrigin + paint.startTime));
      return Boolean(paint);
    };
    if (take(performance.getEntriesByType("paint"))) return;
    try {
      const observer = new PerformanceObserver((list) => {
        if (take(list.getEntries())) observer.disconnect();
      });
      observer.observe({ type: "paint", buffered: true });
    } catch {
      resolve(Math.round(performance.timeOrigin + performance.now()));
    }
  });
}

// Resolves once the splash has left the page and the next frame is drawn.
function splashGone(): Promise<void> {
  return new Promise((resolve) => {
    const started = performance.now();
    const check = () => {
      if (!document.getElementById("splash") || performance.now() - started > SPLASH_WAIT_MS) {
        requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
      } else {
        setTimeout(check, 50);
      }
    };
    check();
  });
}

export async function runE2eProbe(): Promise<void> {
  document.addEventListener("securitypolicyviolation", (e) => {
    log(`csp violation ${e.violatedDirective} ${e.blockedURI}`);
  });
  // A second start hands its links to this instance.
  onOpenUrl((urls) => log(`deep link ${JSON.stringify(urls)}`)).catch((e) => log(`failed ${errorMessage(e)}`));
  try {
    const version = await getAppVersion();
    log(`invoke ok ${version}`);
    const received = new Promise<unknown>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no event within 5 s")), EVENT_WAIT_MS);
      listen<unknown>("e2e-ping", (event) => {
        clearTimeout(timer);
        resolve(event.payload);
      }).catch(reject);
    });
    // Give the registration its round trip before emitting.
    await new Promise((r) => setTimeout(r, 50));
    await emit("e2e-ping", { n: 1 });
    log(`event ok ${JSON.stringify(await received)}`);
    log(`first paint ${await firstPaintEpochMs()}`);
    await splashGone();
    log("done");
  } catch (error) {
    log(`failed ${errorMessage(error)}`);
  }
}
