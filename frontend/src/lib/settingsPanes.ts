// The System Settings panes that exist on this computer, as the core reported them at
// start; card steps offer a settings shortcut only for these.
let panes: ReadonlySet<string> = new Set();

export function setAvailableSettingsPanes(ids: readonly unknown[]): void {
  panes = new Set(ids.filter((id): id is string => typeof id === "string"));
}

export function settingsPaneAvailable(id: string): boolean {
  return panes.has(id);
}
