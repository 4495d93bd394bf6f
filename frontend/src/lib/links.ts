// Leaving the app: only http, https and mailto addresses, and only through the system's
// opener. Every other address (file:, javascript:, custom schemes) stays in.
import { openUrl } from "./plugins";

const ALLOWED = new Set(["http:", "https:", "mailto:"]);

export function isOpenableUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    if (!ALLOWED.has(parsed.protocol)) return false;
    return parsed.protocol === "mailto:" ? parsed.pathname.length > 0 : parsed.hostname.length > 0;
  } catch {
    return false;
  }
}

/** Opens `url` with the system's handler; resolves false when it was refused here or by the opener. */
export async function openExternal(url: string): Promise<boolean> {
  if (!isOpenableUrl(url)) return false;
  try {
    await openUrl(url);
    return true;
  } catch {
    return false;
  }
}
