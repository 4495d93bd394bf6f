// How long the screen tests wait. Every wait is on a condition; these limits only end a run
// that hangs, so they are far above what any step takes, even on a machine busy with builds
// and other windows.

/** The longest any one condition is waited for (an element, a call, a value). */
export const WAIT_LIMIT_MS = 180_000;
/** The longest one test may run, every wait of it included. */
export const TEST_LIMIT_MS = 900_000;
