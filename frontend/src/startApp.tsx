import { render } from "preact";
import { App } from "./App";
import { followLanguage } from "./i18n/i18n";
import { capture } from "./lib/analytics";
import { setTrackMirror } from "./lib/commands";
import { setReachable } from "./state/reachability";

// The application itself, started by the page's entry once the splash has painted.
export function startApp(root: HTMLElement | null, query: URLSearchParams): void {
  // Every tracked event also reaches product analytics (when it runs).
  setTrackMirror((eventType, properties) => capture(eventType, properties));

  followLanguage();
  if (root) render(<App />, root);

  if (query.has("e2e")) {
    void import("./lib/e2eProbe").then((m) => m.runE2eProbe());
  }
  // Screen tests drive what only a failed chat turn would otherwise cause.
  if (query.has("test-hooks")) {
    Object.defineProperty(window, "__tolkShellTest", { value: Object.freeze({ setReachable }) });
  }
}
