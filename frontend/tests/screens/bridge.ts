// The scripted command bridge: the built page runs in Chromium as it would in the window,
// and every command it sends on the IPC channel is answered here, by a table of handlers a
// test can replace. Events reach the page the way the core delivers them, through the
// page's own event dispatcher. Only the top document may call commands (the host refuses
// every other origin); calls from any frame are recorded as refused.
import { readFileSync, existsSync } from "node:fs";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { WAIT_LIMIT_MS } from "./limits";
import { SCREEN_NOW, SCREEN_TIME_ZONE, screenTime } from "./clock";

export const APP_ORIGIN = "http://tolk.test";
export const SURFACE_ORIGIN = "http://tolksurface.localhost";
export const DIST_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", ".screen-dist");

/** A handler's return value is the result; a thrown text (or Error) is the command's error. */
export type Handler = (args: Record<string, any>) => unknown;
export interface Call {
  cmd: string;
  args: Record<string, any>;
}

// The staged-document page, as the core wraps it: its own strict policy, no "ipc:".
const SURFACE_CSP =
  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; " +
  "font-src data:; connect-src 'none'; form-action 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'";

function surfacePage(body: string): string {
  return `<!doctype html>\n<html>\n<head>\n<meta charset="utf-8">\n<meta http-equiv="Content-Security-Policy" content="${SURFACE_CSP}">\n</head>\n<body>\n${body}\n</body>\n</html>`;
}

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

export function defaultHandlers(): Record<string, Handler> {
  let sessions = 0;
  return {
    frontend_healthy: () => null,
    available_settings_panes: () => [],
    consumer_ensure_device_id: () => "device-1",
    consumer_notify_app_open: () => null,
    consumer_has_session: () => false,
    list_sessions: () => [],
    policy_remote_flags: () => ({}),
    policy_i18n_bundles: () => null,
    get_telemetry_consent: () => false,
    acquisition_intent_message: () => null,
    consumer_track: () => null,
    consumer_knowledge_restore_sign_in_pending: () => false,
    updater_check: () => null,
    get_app_version: () => "1.55.0",
    get_release_channel: () => "desktop",
    set_release_channel: () => null,
    get_auto_update_enabled: () => true,
    set_auto_update_enabled: () => null,
    get_auto_update_prompted: () => true,
    set_auto_update_prompted: () => null,
    get_last_update_attempt: () => null,
    set_last_update_attempt: () => null,
    check_backend_reachable: () => null,
    "plugin:deep-link|get_current": () => null,
    // A chat that starts one empty session and has nothing stored.
    create_session: () => ({ id: `s-new-${++sessions}`, created_at: screenTime() }),
    set_locale: () => null,
    get_changes: () => [],
    list_knowledge: () => [],
    end_session: () => null,
    "plugin:opener|open_url": () => null,
  };
}

export class ScreenBridge {
  readonly calls: Call[] = [];
  /** Command calls that came from a frame other than the top document; never answered. */
  readonly refused: Call[] = [];
  readonly handlers: Record<string, Handler> = defaultHandlers();
  private readonly listeners: { event: string; handler: number; id: number }[] = [];
  private nextListenerId = 1;
  private readonly staged = new Map<string, string>();
  private nextToken = 1;
  context!: BrowserContext;
  page!: Page;

  constructor(overrides: Record<string, Handler> = {}) {
    Object.assign(this.handlers, overrides);
  }

  /**
   * Opens `path` of the built page in a fresh browser context (empty storage). The page starts
   * in the main layout unless `probe` lets the start-up probe choose the first-run flow;
   * `locale` is the browser's language (the system's, as the page sees it; US English unless
   * given). Its clock starts at the suite's fixed moment (./clock.ts) and flows until the test
   * holds or moves it (holdClock, page.clock.runFor, resume).
   */
  async open(
    browser: Browser,
    path = "/index.html",
    storage: Record<string, string> = {},
    options: { probe?: boolean; locale?: string } = {},
  ): Promise<Page> {
    if (!options.probe) storage = { "tolk.flags.forceOnboarding": "0", ...storage };
    this.context = await browser.newContext({ viewport: { width: 1000, height: 760 }, locale: options.locale ?? "en-US", timezoneId: SCREEN_TIME_ZONE });
    // Every wait of a test is on a condition; Playwright's own 30 s would be a budget that a
    // loaded machine can miss.
    this.context.setDefaultTimeout(WAIT_LIMIT_MS);
    await this.context.route(`${APP_ORIGIN}/**`, (route) => {
      const url = new URL(route.request().url());
      let file = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
      if (file === "/" || file === "") file = "/index.html";
      const full = join(DIST_DIR, file);
      if (!existsSync(full)) return route.fulfill({ status: 404, body: "not found" });
      return route.fulfill({ status: 200, contentType: CONTENT_TYPES[extname(full)] ?? "application/octet-stream", body: readFileSync(full) });
    });
    await this.context.route(`${SURFACE_ORIGIN}/**`, (route) => {
      const token = new URL(route.request().url()).pathname.slice(1);
      const page = this.staged.get(token);
      if (page === undefined) return route.fulfill({ status: 404, headers: { "Content-Security-Policy": SURFACE_CSP }, body: "" });
      return route.fulfill({
        status: 200,
        headers: { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": SURFACE_CSP },
        body: page,
      });
    });
    // Nothing else leaves the browser.
    await this.context.route(/^(?!http:\/\/(tolk\.test|tolksurface\.localhost)\/)/, (route) => route.abort());

    await this.context.exposeBinding("__tolkScreenBridge", async (source, cmd: string, body: string) => {
      const args = body ? JSON.parse(body) : {};
      if (source.frame !== source.page.mainFrame()) {
        this.refused.push({ cmd, args });
        return { status: 403, body: `Command ${cmd} not allowed by ACL` };
      }
      return this.answer(cmd, args ?? {});
    });
    await this.context.addInitScript((items: Record<string, string>) => {
      if (window.top !== window) return;
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      const realFetch = window.fetch.bind(window);
      const bridge = (window as any).__tolkScreenBridge;
      window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
        const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
        if (!url.startsWith("ipc://localhost/")) return realFetch(input, init);
        const r = await bridge(decodeURIComponent(url.slice("ipc://localhost/".length)), String(init?.body ?? ""));
        return new Response(r.status === 204 ? null : r.body, { status: r.status });
      };
    }, storage);
    this.page = await this.context.newPage();
    this.page.on("pageerror", (e) => this.pageErrors.push(String(e)));
    await this.page.clock.install({ time: SCREEN_NOW });
    await this.page.goto(APP_ORIGIN + path, { waitUntil: "commit" });
    return this.page;
  }

  readonly pageErrors: string[] = [];

  private async answer(cmd: string, args: Record<string, any>): Promise<{ status: number; body: string }> {
    this.calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") {
      const id = this.nextListenerId++;
      this.listeners.push({ event: args.event, handler: args.handler, id });
      return { status: 200, body: JSON.stringify(id) };
    }
    if (cmd === "plugin:event|unlisten") {
      const i = this.listeners.findIndex((l) => l.id === args.eventId);
      if (i >= 0) this.listeners.splice(i, 1);
      return { status: 200, body: "null" };
    }
    if (cmd === "surface_document_stage" && !this.handlers[cmd]) {
      const token = `doc${this.nextToken++}`;
      this.staged.set(token, surfacePage(String(args.html)));
      return { status: 200, body: JSON.stringify(`${SURFACE_ORIGIN}/${token}`) };
    }
    if (cmd === "surface_document_clear" && !this.handlers[cmd]) {
      this.staged.delete(String(args.url).slice(SURFACE_ORIGIN.length + 1));
      return { status: 200, body: "null" };
    }
    const handler = this.handlers[cmd];
    if (!handler) return { status: 404, body: `Command ${cmd} not found` };
    try {
      const result = await handler(args);
      return { status: 200, body: JSON.stringify(result ?? null) };
    } catch (error) {
      return { status: 400, body: error instanceof Error ? error.message : String(error) };
    }
  }

  /** Delivers an event to every page listener of `event`, as the core does. */
  async emit(event: string, payload: unknown): Promise<void> {
    for (const l of this.listeners.filter((x) => x.event === event)) {
      await this.page.evaluate(
        ([handler, message]) => (window as any).__TOLK_EVENTS__.dispatch(handler, message),
        [l.handler, { event, id: l.id, payload }] as const,
      );
    }
  }

  listening(event: string): boolean {
    return this.listeners.some((l) => l.event === event);
  }

  argsOf(cmd: string): Record<string, any>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  tracked(eventType: string): (string | undefined)[] {
    return this.argsOf("consumer_track")
      .filter((a) => a.eventType === eventType)
      .map((a) => a.detail);
  }

  stagedCount(): number {
    return this.staged.size;
  }

  async close(): Promise<void> {
    await this.context?.close();
  }
}
