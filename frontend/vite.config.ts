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

// The page's font, Plus Jakarta Sans (SIL Open Font License), comes from the
// @fontsource/plus-jakarta-sans package: its Latin file of each weight the style sheet
// declares goes into the build as "/fonts/plus-jakarta-sans-<weight>.woff2", embedded like
// every other file. Nothing is fetched at run time; the system fonts stay as the fallback.
export const FONT_WEIGHTS = [400, 500, 600, 700, 800] as const;
const fontFile = (weight: number) =>
  new URL(
    `./node_modules/@fontsource/plus-jakarta-sans/files/plus-jakarta-sans-latin-${weight}-normal.woff2`,
    import.meta.url,
  );

function embedFonts(): Plugin {
  return {
    name: "tolk-embed-fonts",
    apply: "build",
    generateBundle() {
      for (const weight of FONT_WEIGHTS) {
        this.emitFile({
          type: "asset",
          fileName: `fonts/plus-jakarta-sans-${weight}.woff2`,
          source: readFileSync(fontFile(weight)),
        });
      }
    },
  };
}

// The product-analytics project key comes from the build's environment; without one the
// bundle carries no analytics client at all.
const analyticsKey = process.env.TOLK_ANALYTICS_KEY ?? "";

export default defineConfig({
  plugins: [stampVersion(), embedFonts()],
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
    // A limit that only a hang reaches: the machine may be busy with builds and windows.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
