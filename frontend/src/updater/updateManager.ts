// The update manager: drives the core's check, download and install commands, decides when
// an automatic install may run (never mid-fix, never without focus, at most once per version
// in six hours), and keeps the state the launch screen, the consent prompt, the sidebar and
// the settings screen show. Time, focus and the commands are injected so the rules can be
// tested without waiting.
import { signal } from "@preact/signals";
import { removeItem, writeItem } from "../lib/storage";

export type UpdateState = "idle" | "checking" | "downloading" | "ready" | "installing" | "error";

export const UPDATE_LIMITS = {
  launchWindowMs: 180_000,
  longAbsenceMs: 1_800_000,
  attemptSpacingMs: 21_600_000,
  periodicCheckMs: 21_600_000,
  pauseBeforeInstallMs: 1_200,
  installGuardMs: 60_000,
  updateNoteAgeMs: 600_000,
};

export const UPDATE_NOTE_KEY = "tolk.updated-to";

/** The core's refusal to check when this copy is not its own to replace (a system folder,
 * a run from the build tree): the package manager or the developer updates it instead. */
export const UPDATES_OFF_PREFIX = "updates are turned off here";

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export interface UpdateCommands {
  check(): Promise<string | null>;
  download(): Promise<void>;
  install(): Promise<void>;
  getAutoUpdateEnabled(): Promise<boolean>;
  setAutoUpdateEnabled(enabled: boolean): Promise<void>;
  getAutoUpdatePrompted(): Promise<boolean>;
  setAutoUpdatePrompted(): Promise<void>;
  getLastUpdateAttempt(): Promise<string | null>;
  setLastUpdateAttempt(value: string): Promise<void>;
}

export interface UpdateEnvironment {
  now(): number;
  sleep(ms: number): Promise<void>;
  hasFocus(): boolean;
  sessionBusy(): boolean;
  log(...args: unknown[]): void;
}

export class UpdateManager {
  readonly state = signal<UpdateState>("idle");
  readonly newVersion = signal<string | null>(null);
  readonly hasChecked = signal(false);
  readonly downloadProgress = signal<number | null>(null);
  readonly needsConsentPrompt = signal(false);
  /** Set once the core said this installation is updated by other means; never an error. */
  readonly updatesOff = signal(false);

  private checkRunning = false;
  private autoAttempt: Promise<boolean> | null = null;
  private autoRunning = false;
  private launchWindowOpen = true;
  private readonly startedAt: number;
  private lastBlurAt: number | null = null;
  private pendingVersion: string | null = null;

  constructor(
    private readonly commands: UpdateCommands,
    private readonly env: UpdateEnvironment,
  ) {
    this.startedAt = env.now();
  }

  peekState(): UpdateState {
    return this.state.peek();
  }

  private setState(next: UpdateState): void {
    this.state.value = next;
    if (next === "ready") void this.applyIfSafe();
  }

  async runCheck(): Promise<void> {
    const s = this.peekState();
    if (this.checkRunning || s === "ready" || s === "installing") return;
    this.checkRunning = true;
    this.setState("checking");
    try {
      let found: string | null;
      try {
        found = await this.commands.check();
      } catch (error) {
        if (errorText(error).includes(UPDATES_OFF_PREFIX)) {
          this.updatesOff.value = true;
          this.setState("idle");
          return;
        }
        this.env.log("[update] check failed:", error);
        this.setState("error");
        return;
      }
      if (!found) {
        this.setState("idle");
        return;
      }
      this.newVersion.value = found;
      this.pendingVersion = found;
      this.downloadProgress.value = null;
      this.setState("downloading");
      try {
        await this.commands.download();
      } catch (error) {
        this.env.log("[update] download failed:", error);
        this.downloadProgress.value = null;
        this.setState("error");
        return;
      }
      this.downloadProgress.value = null;
      this.setState("ready");
      try {
        if ((await this.commands.getAutoUpdatePrompted()) === false) this.needsConsentPrompt.value = true;
      } catch {
        // the prompt waits for the next download
      }
    } finally {
      this.checkRunning = false;
      this.hasChecked.value = true;
    }
  }

  /** An "updater-progress" payload; counted only while downloading inside the launch window. */
  onProgress(downloaded: number, total: number | null | undefined): void {
    if (this.peekState() !== "downloading" || !this.launchWindowOpen) return;
    this.downloadProgress.value = total && total > 0 ? Math.min(1, downloaded / total) : null;
  }

  async runRelaunch(): Promise<void> {
    if (this.peekState() !== "ready") return;
    this.setState("installing");
    await this.env.sleep(UPDATE_LIMITS.pauseBeforeInstallMs);
    if (this.pendingVersion) {
      writeItem(UPDATE_NOTE_KEY, JSON.stringify({ version: this.pendingVersion, at: this.env.now() }));
    }
    const guard = this.env.sleep(UPDATE_LIMITS.installGuardMs).then(() => "guard" as const);
    const install = this.commands.install().then(
      () => "done" as const,
      (error: unknown) => ({ error }),
    );
    const outcome = await Promise.race([install, guard]);
    if (outcome === "guard") {
      this.env.log("[update] install did not complete in time; standing down");
      removeItem(UPDATE_NOTE_KEY);
      this.setState("error");
    } else if (outcome !== "done") {
      this.env.log("[update] install failed:", outcome.error);
      removeItem(UPDATE_NOTE_KEY);
      this.setState("ready");
    }
    // "done": the core restarts the application and this page ends.
  }

  /** At most one automatic install attempt per version in the attempt spacing. */
  private async attemptAllowed(): Promise<boolean> {
    const version = this.pendingVersion;
    if (!version) return true;
    const last = await this.commands.getLastUpdateAttempt();
    if (last) {
      const bar = last.lastIndexOf("|");
      const lastVersion = bar >= 0 ? last.slice(0, bar) : last;
      const at = Number(bar >= 0 ? last.slice(bar + 1) : NaN);
      if (lastVersion === version && Number.isFinite(at) && this.env.now() - at < UPDATE_LIMITS.attemptSpacingMs) {
        return false;
      }
    }
    await this.commands.setLastUpdateAttempt(`${version}|${this.env.now()}`);
    return true;
  }

  private inLaunchWindow(): boolean {
    return this.launchWindowOpen && this.env.now() - this.startedAt <= UPDATE_LIMITS.launchWindowMs;
  }

  applyIfSafe(): Promise<boolean> {
    if (this.autoAttempt) return this.autoAttempt;
    if (this.peekState() === "installing") return Promise.resolve(true);
    if (this.autoRunning) return Promise.resolve(false);
    const blurredFor = this.lastBlurAt === null ? 0 : this.env.now() - this.lastBlurAt;
    const attempt = (async () => {
      try {
        if (this.peekState() !== "ready" || this.env.sessionBusy() || !this.env.hasFocus()) return false;
        if (!this.inLaunchWindow() && blurredFor < UPDATE_LIMITS.longAbsenceMs) return false;
        const enabled = await this.commands.getAutoUpdateEnabled();
        const prompted = await this.commands.getAutoUpdatePrompted();
        if (!enabled || !prompted) return false;
        if (!(await this.attemptAllowed())) {
          this.setState("error");
          return false;
        }
        if (this.env.sessionBusy() || !this.env.hasFocus()) return false;
        void this.runRelaunch();
        return true;
      } catch (error) {
        this.env.log("[update] auto-apply skipped:", error);
        return false;
      }
    })();
    this.autoAttempt = attempt;
    void attempt.finally(() => {
      if (this.autoAttempt === attempt) this.autoAttempt = null;
    });
    return attempt;
  }

  /** The window lost focus: remember when. */
  onBlur(): void {
    this.lastBlurAt = this.env.now();
  }

  /** The window gained focus: try an automatic install, then forget the blur time. */
  onFocus(): Promise<boolean> {
    const attempt = this.applyIfSafe();
    this.lastBlurAt = null;
    return attempt;
  }

  async runUpgradeNow(): Promise<void> {
    const s = this.peekState();
    if (s === "ready") return this.runRelaunch();
    if (this.checkRunning || s === "checking" || s === "downloading" || s === "installing") return;
    await this.runCheck();
    if (this.peekState() === "ready") await this.runRelaunch();
  }

  forceRecheck(): Promise<void> {
    this.newVersion.value = null;
    this.pendingVersion = null;
    this.state.value = "idle";
    return this.runCheck();
  }

  closeLaunchWindow(): void {
    this.launchWindowOpen = false;
  }

  async autoUpgradeBelowFloor(): Promise<void> {
    if (this.autoAttempt || this.autoRunning || this.env.sessionBusy() || !this.env.hasFocus()) return;
    this.autoRunning = true;
    try {
      if (!(await this.commands.getAutoUpdateEnabled())) return;
      if (this.peekState() !== "ready") {
        await this.runCheck();
        if (this.peekState() !== "ready") return;
      }
      if (!(await this.attemptAllowed())) return;
      if (this.env.sessionBusy() || !this.env.hasFocus()) return;
      await this.runRelaunch();
    } catch (error) {
      this.env.log("[update] below-floor auto-upgrade skipped:", error);
    } finally {
      this.autoRunning = false;
    }
  }

  async answerConsentPrompt(enabled: boolean): Promise<void> {
    this.needsConsentPrompt.value = false;
    try {
      await this.commands.setAutoUpdateEnabled(enabled);
      await this.commands.setAutoUpdatePrompted();
    } catch (error) {
      this.env.log("[update] could not persist auto-update choice:", error);
    }
  }
}
