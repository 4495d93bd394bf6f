// The build the screen tests load: the application page exactly as shipped, plus the
// document-frame, card and diagnosis-card harness pages. Written to .screen-dist, never embedded.
import { defineConfig, mergeConfig } from "vite";
import base from "./vite.config";

export default mergeConfig(
  base,
  defineConfig({
    build: {
      outDir: ".screen-dist",
      emptyOutDir: true,
      rollupOptions: { input: { main: "index.html", frame: "tests/screens/frame-harness.html", cards: "tests/screens/card-harness.html", diagnosis: "tests/screens/diagnosis-harness.html" } },
    },
    logLevel: "warn",
  }),
);
