// Build facts the interface shows and reports. The version is the package's, stamped in by
// the build; the build number is the release's.
export const APP_VERSION: string = __APP_VERSION__;
export const BUILD_NUMBER = "1995";

/** The word for the computer and the name of its system, as the product's texts use them. */
export const DEVICE_WORD = "Mac";
export const OS_NAME = "macOS";

/** Where the maker is reached from the Help & Feedback section. */
export const SUPPORT_EMAIL = "support@tolkhq.app";
export const HELP_URL = "https://tolkhq.app/help/";

/** True when the page runs on macOS, where the window buttons float over the content. */
export function isMacPlatform(platform: string = navigator.platform ?? ""): boolean {
  return /^mac/i.test(platform);
}
