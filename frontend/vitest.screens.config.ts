// The screen tests: the built page in headless Chromium against the scripted command bridge.
// `npm run build:screens` builds what they load into .screen-dist.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/screens/**/*.screen.test.ts"],
    globalSetup: ["tests/screens/globalSetup.ts"],
    testTimeout: 60_000,
    hookTimeout: 30_000,
    fileParallelism: true,
    poolOptions: { forks: { maxForks: 3 } },
    pool: "forks",
  },
});
