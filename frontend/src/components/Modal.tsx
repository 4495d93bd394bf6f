// A modal card over the main column: focus moves into it and stays there until it closes.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

export function Modal({
  label,
  children,
  onEscape,
  onClosed,
}: {
  label: string;
  children: ComponentChildren;
  onEscape?: () => void;
  /** Where the focus goes once the card closes; without it, back where it was, if that still exists. */
  onClosed?: () => void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const closed = useRef(onClosed);
  closed.current = onClosed;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    card.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      // The card leaves the page after this runs: the focus must leave it first.
      if (card.current?.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
      if (closed.current) closed.current();
      else if (before?.isConnected && !(before as HTMLButtonElement).disabled) before.focus();
    };
  }, []);
  return (
    <div class="modal-backdrop">
      <div
        ref={card}
        class="modal-card"
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onKeyDown={(e) => {
          if (e.key === "Escape" && onEscape) {
            e.preventDefault();
            onEscape();
            return;
          }
          if (e.key !== "Tab" || !card.current) return;
          const items = [...card.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
          if (items.length === 0) return;
          const first = items[0];
          const last = items[items.length - 1];
          if (e.shiftKey && document.activeElement === first) {
            e.preventDefault();
            last.focus();
          } else if (!e.shiftKey && document.activeElement === last) {
            e.preventDefault();
            first.focus();
          }
        }}
      >
        {children}
      </div>
    </div>
  );
}
