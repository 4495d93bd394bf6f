// Headless Chromium from the system (Debian's "chromium"), driven by playwright-core. No
// browser is ever downloaded: a missing chromium fails the run with the package to install.
import { existsSync } from "node:fs";
import { chromium, type Browser } from "playwright-core";
import { WAIT_LIMIT_MS } from "./limits";

const CANDIDATES = [process.env.TOLK_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"];

export function chromiumPath(): string {
  const found = CANDIDATES.find((p): p is string => !!p && existsSync(p));
  if (!found) {
    throw new Error(
      "Chromium is not installed: the screen tests need Debian's `chromium` package (run scripts/setup, " +
        "or `apt-get install chromium`), or TOLK_CHROMIUM set to a Chromium executable.",
    );
  }
  return found;
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    timeout: WAIT_LIMIT_MS,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
}
