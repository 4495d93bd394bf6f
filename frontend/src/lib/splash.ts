// Removing the start page's splash once the application root has decided what to show.
export const SPLASH_REMOVE_DELAY_MS = 300;

export function removeSplash(): void {
  const splash = document.getElementById("splash");
  if (!splash || splash.classList.contains("fade-out")) return;
  splash.classList.add("fade-out");
  setTimeout(() => splash.remove(), SPLASH_REMOVE_DELAY_MS);
}
