import { render } from "preact";
import { App } from "./App";
import { capture } from "./lib/analytics";
import { setTrackMirror } from "./lib/commands";
import { setReachable } from "./state/reachability";
import "./styles/theme.css";
import "./styles/app.css";
import "./styles/chat.css";

// Every tracked event also reaches product analytics (when it runs).
setTrackMirror((eventType, properties) => capture(eventType, properties));

const root = document.getElementById("root");
if (root) render(<App />, root);

const query = new URLSearchParams(window.location.search);
if (query.has("e2e")) {
  void import("./lib/e2eProbe").then((m) => m.runE2eProbe());
}
// Screen tests drive what only a failed chat turn would otherwise cause.
if (query.has("test-hooks")) {
  Object.defineProperty(window, "__tolkShellTest", { value: Object.freeze({ setReachable }) });
}
