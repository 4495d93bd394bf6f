import { useEffect, useRef } from "preact/hooks";
import { listen, type TolkEvent, type UnlistenFn } from "./ipc";

// Listens while the component is mounted. A subscription that resolves after the component
// has gone is released at once; a failed registration is ignored (the feature stays silent).
export function useListen<T>(event: string, handler: (event: TolkEvent<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let active = true;
    let unlisten: UnlistenFn | null = null;
    listen<T>(event, (e) => {
      if (active) latest.current(e);
    })
      .then((fn) => {
        if (active) unlisten = fn;
        else fn();
      })
      .catch(() => {});
    return () => {
      active = false;
      unlisten?.();
    };
  }, [event]);
}
