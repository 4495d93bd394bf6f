// Whether the backend answers. A dismissed outage banner comes back for the next outage:
// `dismissed` resets whenever the backend is reachable again or was reachable before.
import { signal } from "@preact/signals";

export const reachable = signal(true);
export const dismissed = signal(false);

export function setReachable(value: boolean): void {
  if (value || reachable.value) dismissed.value = false;
  reachable.value = value;
}

export function dismissOutage(): void {
  dismissed.value = true;
}

export const outageBannerShown = () => !reachable.value && !dismissed.value;
