/// <reference types="vite/client" />
// Constants the build writes into the bundle (vite.config.ts `define`).
declare const __APP_VERSION__: string;
// The product-analytics project key; empty when the build has none, which keeps analytics off.
declare const __ANALYTICS_KEY__: string;
