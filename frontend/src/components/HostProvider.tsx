// What the view-card renderer may ask of the application: a session's summary and opening
// a System Settings pane.
import { createContext, type ComponentChildren } from "preact";
import { useContext } from "preact/hooks";
import { getSessionSummary, openSettingsPane } from "../lib/commands";

export interface Host {
  getSessionSummary(sessionId: string): Promise<string>;
  openSettingsPane(pane: string): Promise<void>;
}

const defaultHost: Host = { getSessionSummary, openSettingsPane };
const HostContext = createContext<Host>(defaultHost);

export function HostProvider({ children }: { children: ComponentChildren }) {
  return <HostContext.Provider value={defaultHost}>{children}</HostContext.Provider>;
}

export const useHost = () => useContext(HostContext);
