// What every screen test file shares: one headless Chromium for the file, the check after
// each test that its page raised no error (then its bridge closes), a wait on a condition
// with a generous backstop, and the fixtures the core's tests share with these.
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { launchChromium } from "./browser";
import { WAIT_LIMIT_MS } from "./limits";
import type { ScreenBridge } from "./bridge";

/**
 * Registers the file's hooks and answers the file's browser. `bridge` names the bridge of
 * the test that is running (none before its first page).
 */
export function useChromium(bridge: () => ScreenBridge | undefined): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(() => browser?.close());
  afterEach(async () => {
    const current = bridge();
    if (!current) return;
    expect(current.pageErrors).toEqual([]);
    await current.close();
  });
  return () => {
    if (!browser) throw new Error("Chromium has not started");
    return browser;
  };
}

/** Waits until `check` holds; the limit only ends a hang (tests/screens/limits.ts). */
export async function until(check: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (!check() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  expect(check(), what).toBe(true);
}

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "tests", "fixtures");

/** A card payload as the core's card builders return it (tests/fixtures/cards). */
export const cardFixture = (name: string): Record<string, any> =>
  JSON.parse(readFileSync(join(FIXTURES, "cards", `${name}.json`), "utf8"));

/** A card answer as the frontend sends it, which the core's tests send through its dispatcher (tests/fixtures/card_events). */
export const sentCardEvent = (name: string): { card: string; eventType: string; payload: string } =>
  JSON.parse(readFileSync(join(FIXTURES, "card_events", "sent.json"), "utf8"))[name];

/** Where each run keeps its screenshots (ignored by git, replaced by the next run). */
export const ARTIFACTS_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", ".screen-artifacts");

/** Keeps a picture of the page (or of one part of it) as a test artifact named `name`.png. */
export async function keepScreenshot(target: Page | Locator, name: string): Promise<void> {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await target.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`), animations: "disabled" });
}

/** The core's answer to a quick diagnosis command (tests/fixtures/diagnosis): the card's JSON text. */
export const diagnosisFixture = (name: string): string => JSON.parse(readFileSync(join(FIXTURES, "diagnosis", `${name}.json`), "utf8"));

/** A reply the test hands out when it chooses. */
export function held<T>() {
  let release!: (value: T) => void;
  let fail!: (error: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    release = resolve;
    fail = reject;
  });
  return { promise, release, fail };
}

export { SCREEN_NOW, screenTime } from "./clock";

/**
 * Stops the page's clock about where it stands; from then on its time moves only by
 * page.clock.runFor (or again on its own after page.clock.resume). The clock flows while the
 * moment is read, so the pause is set a little ahead, further each time a loaded machine has
 * already carried the clock past it.
 */
export async function holdClock(page: Page): Promise<void> {
  for (let ahead = 50; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (error) {
      if (!String(error).includes("Cannot fast-forward to the past")) throw error;
    }
  }
}

/**
 * The `rows` that hold `name` as the whole text of one of their elements. A plain text match
 * is a substring of the row's text, so a name that begins another ("Earlier 1" of "Earlier 11")
 * or runs on into the row's time ("Earlier 1" + "10:15 AM") would pick more than one row.
 */
export const named = (rows: Locator, name: string): Locator => rows.filter({ has: rows.page().getByText(name, { exact: true }) });
