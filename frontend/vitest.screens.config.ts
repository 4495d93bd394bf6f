// The screen tests: the built page in headless Chromium against the scripted command bridge.
// `npm run build:screens` builds what they load into .screen-dist.
import { defineConfig } from "vitest/config";
import { TEST_LIMIT_MS, WAIT_LIMIT_MS } from "./tests/screens/limits";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/screens/**/*.screen.test.ts"],
    globalSetup: ["tests/screens/globalSetup.ts"],
    // Limits that only a hang reaches (tests/screens/limits.ts); every wait inside is on a condition.
    testTimeout: TEST_LIMIT_MS,
    hookTimeout: TEST_LIMIT_MS,
    expect: { poll: { timeout: WAIT_LIMIT_MS, interval: 20 } },
    fileParallelism: true,
    poolOptions: { forks: { maxForks: 3 } },
    pool: "forks",
  },
});
