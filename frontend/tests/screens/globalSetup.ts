// Fails the screen tests at once, with what to install, when Chromium is missing, and
// checks that the page was built.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { chromiumPath } from "./browser";
import { DIST_DIR } from "./bridge";

export default function setup(): void {
  chromiumPath();
  if (!existsSync(join(DIST_DIR, "index.html"))) {
    throw new Error(`The screen tests load the built page from ${DIST_DIR}: run \`npm run build:screens\` first.`);
  }
}
