import { render } from "preact";
import { App } from "./App";
import { frontendHealthy } from "./lib/commands";
import { removeSplash } from "./lib/splash";
import { applyStoredTheme } from "./lib/theme";
import "./styles/theme.css";

applyStoredTheme();

const root = document.getElementById("root");
if (root) render(<App />, root);

// Tells the update watchdog that this build renders.
frontendHealthy()
  .catch(() => {})
  .finally(removeSplash);

if (new URLSearchParams(window.location.search).has("e2e")) {
  void import("./lib/e2eProbe").then((m) => m.runE2eProbe());
}
