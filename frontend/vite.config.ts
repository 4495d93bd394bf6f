/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";

const pkg = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as {
  version: string;
};

// Stamps the application version into the start page's "tolk-version" meta element; a page
// built without this keeps the "__APP_VERSION__" placeholder.
function stampVersion(): Plugin {
  return {
    name: "tolk-stamp-version",
    transformIndexHtml(html) {
      return html.replace("__APP_VERSION__", pkg.version);
    },
  };
}

// The product-analytics project key comes from the build's environment; without one the
// bundle carries no analytics client at all.
const analyticsKey = process.env.TOLK_ANALYTICS_KEY ?? "";

export default defineConfig({
  plugins: [stampVersion()],
  define: {
    __APP_VERSION__: JSON.stringify(pkg.version),
    __ANALYTICS_KEY__: JSON.stringify(analyticsKey),
  },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: "safari16",
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts"],
    exclude: ["tests/screens/**", "node_modules/**"],
  },
});
