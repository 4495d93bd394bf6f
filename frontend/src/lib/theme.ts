// The colour theme while the application runs. The start page's theme script applied the
// stored preference before the first paint; from here on changes go through `setTheme`.

export type ThemePreference = "light" | "dark" | "system";

const STORAGE_KEY = "tolk-theme";
const LIGHT_QUERY = "(prefers-color-scheme: light)";

function systemPrefersLight(): boolean {
  try {
    return window.matchMedia(LIGHT_QUERY).matches;
  } catch {
    return false;
  }
}

/** The stored preference; anything but "light" or "dark" (or unreadable storage) is "system". */
export function readThemePreference(): ThemePreference {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = null;
  }
  return stored === "light" || stored === "dark" ? stored : "system";
}

function applyClass(pref: ThemePreference): void {
  const light = pref === "light" || (pref === "system" && systemPrefersLight());
  document.documentElement.classList.toggle("light", light);
}

let current: ThemePreference = "system";
let systemWatch: { query: MediaQueryList; onChange: () => void } | null = null;

function watchSystem(on: boolean): void {
  if (systemWatch && !on) {
    systemWatch.query.removeEventListener("change", systemWatch.onChange);
    systemWatch = null;
  } else if (!systemWatch && on) {
    try {
      const query = window.matchMedia(LIGHT_QUERY);
      const onChange = () => applyClass(current);
      query.addEventListener("change", onChange);
      systemWatch = { query, onChange };
    } catch {
      systemWatch = null;
    }
  }
}

/** Sets the preference: the root class follows it, and it is stored under "tolk-theme". */
export function setTheme(pref: ThemePreference): void {
  current = pref === "light" || pref === "dark" ? pref : "system";
  applyClass(current);
  try {
    window.localStorage.setItem(STORAGE_KEY, current);
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
  watchSystem(current === "system");
}

/** Applies the stored preference (start-up). */
export function applyStoredTheme(): ThemePreference {
  current = readThemePreference();
  applyClass(current);
  watchSystem(current === "system");
  return current;
}

export function themePreference(): ThemePreference {
  return current;
}
