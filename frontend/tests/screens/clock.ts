// The one clock of the screen tests. Every page starts at the same moment in the same time
// zone, and the fixtures' times are written from that moment, so nothing a test sees (a
// time, a day's group in the history, an expiry) depends on when or where the suite runs.
// The page's clock then flows on its own; a test that must hold it uses page.clock.

/**
 * Where every page's clock starts. A quarter past ten: an hour that begins with "1", so a
 * text match that a time can extend ("Earlier 1" + "10:15 AM") fails at once.
 * TOLK_SCREEN_NOW (an ISO time) moves it, to check the suite at another hour or date.
 */
export const SCREEN_NOW = Date.parse(process.env.TOLK_SCREEN_NOW || "2026-05-14T10:15:00Z");
if (Number.isNaN(SCREEN_NOW)) throw new Error(`TOLK_SCREEN_NOW is not an ISO time: ${process.env.TOLK_SCREEN_NOW}`);

/** The pages' time zone. */
export const SCREEN_TIME_ZONE = "UTC";

/** The pages' start moment less `ms`, as the core writes a time. */
export const screenTime = (msBefore = 0): string => new Date(SCREEN_NOW - msBefore).toISOString();
