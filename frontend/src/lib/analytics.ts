// Product analytics: a hosted analytics client started once per page with the device id as
// its identity. It stays off when the build carries no project key and whenever the user
// has not given telemetry consent (asked of the core at start); until it has started every
// capture is dropped. Every property is redacted before it leaves (no paths, no addresses).
import { APP_VERSION, BUILD_NUMBER } from "./appInfo";
import { getTelemetryConsent } from "./commands";
import { redactProperties } from "./privacy";

export type Properties = Record<string, unknown>;

/** What the page needs of an analytics client. */
export interface AnalyticsClient {
  identify(id: string, properties: Properties): void;
  capture(event: string, properties: Properties): void;
  register(properties: Properties): void;
  reset(): void;
}

export interface AnalyticsSettings {
  projectKey: string;
  ingestHost: string;
  deviceId: string;
}

/** Loads and initialises the client; the default loads the vendor library on demand. */
export type ClientLoader = (settings: AnalyticsSettings) => Promise<AnalyticsClient>;

export const INGEST_HOST = "https://analytics.tolkhq.app";
/** The build's project key: four characters of vendor prefix ending in "_", then 44 letters and digits. */
export const PROJECT_KEY_PATTERN = /^[a-z]{3}_[A-Za-z0-9]{44}$/;

export const SUPER_PROPERTIES = {
  client: "desktop",
  environment: "production",
  app_version: APP_VERSION,
  build_number: BUILD_NUMBER,
} as const;

export function osOf(userAgent: string): "macos" | "windows" | "linux" | "unknown" {
  if (/mac/i.test(userAgent)) return "macos";
  if (/win/i.test(userAgent)) return "windows";
  if (/linux/i.test(userAgent)) return "linux";
  return "unknown";
}

const defaultLoader: ClientLoader = async (settings) => {
  // Only a build with a project key carries the vendor library at all.
  if (__ANALYTICS_KEY__ === "") throw new Error("no analytics in this build");
  const { default: vendor } = await import("posthog-js");
  vendor.init(settings.projectKey, {
    api_host: settings.ingestHost,
    capture_pageview: false,
    capture_pageleave: true,
    autocapture: true,
    disable_session_recording: true,
    persistence: "localStorage",
    bootstrap: { distinctID: settings.deviceId },
    // What the client gathers by itself (clicked elements, addresses) is redacted as well.
    before_send: (event) => (event ? { ...event, properties: redactProperties(event.properties) } : event),
  });
  return vendor;
};

let client: AnalyticsClient | null = null;
let starting = false;

/**
 * Starts analytics for this device once. Skipped without a project key, without telemetry
 * consent (a failed question counts as no consent) or when the client fails to load.
 */
export async function startAnalytics(
  deviceId: string,
  options: { projectKey?: string; loader?: ClientLoader; consent?: () => Promise<boolean> } = {},
): Promise<boolean> {
  const projectKey = options.projectKey ?? __ANALYTICS_KEY__;
  if (client || starting || !PROJECT_KEY_PATTERN.test(projectKey) || !deviceId) return false;
  starting = true;
  try {
    const consent = await (options.consent ?? getTelemetryConsent)().catch(() => false);
    if (consent !== true) return false;
    const started = await (options.loader ?? defaultLoader)({ projectKey, ingestHost: INGEST_HOST, deviceId });
    started.register({ ...SUPER_PROPERTIES });
    started.identify(deviceId, { app_version: APP_VERSION, os: osOf(navigator.userAgent) });
    client = started;
    return true;
  } catch {
    return false;
  } finally {
    starting = false;
  }
}

export function analyticsStarted(): boolean {
  return client !== null;
}

/** Captures one event; dropped silently until started. Never throws. */
export function capture(event: string, properties: Properties = {}): void {
  if (!client) return;
  try {
    client.capture(event, redactProperties(properties));
  } catch {
    // analytics never disturbs the interface
  }
}

export function pageView(screen: string): void {
  capture("$pageview", { $current_url: "app://tolk/" + screen, screen });
}

/** After sign-out: a fresh identity with the super properties again. */
export function resetAnalytics(): void {
  if (!client) return;
  try {
    client.reset();
    client.register({ ...SUPER_PROPERTIES });
  } catch {
    // ignored
  }
}

export function stopAnalyticsForTest(): void {
  client = null;
  starting = false;
}
