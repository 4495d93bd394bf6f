// Where the focus goes when one screen gives way to the next after a press: onto the new
// screen's first control, never the bare page, so a keyboard carries on from there and a
// screen reader reads on from there. The page remembers where it put the focus, so that a
// later rule (the composer taking the focus back when a turn ends) can tell that place from
// one the user chose.

const CONTROLS =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

let placed: HTMLElement | null = null;

/** The first control in `root` that a keyboard reaches; in a group of choices, its chosen one. */
function firstControl(root: ParentNode | null | undefined): HTMLElement | null {
  if (!root) return null;
  const first = [...root.querySelectorAll<HTMLElement>(CONTROLS)].find((el) => el.getClientRects().length > 0) ?? null;
  const group = first?.getAttribute("role") === "radio" ? first.closest("[role=radiogroup]") : null;
  return group?.querySelector<HTMLElement>('[role=radio][aria-checked="true"]') ?? first;
}

/** Puts the focus on the first control in `root`, when it has one. */
export function landFocus(root: ParentNode | null | undefined): void {
  const target = firstControl(root);
  if (!target) return;
  target.focus();
  placed = target;
  // Once the focus moves on, the place is no longer the page's choice.
  const forget = () => {
    if (placed === target) placed = null;
  };
  target.addEventListener("blur", forget, { once: true });
}

/** Whether the focus still stands where the page last put it. */
export function focusWherePlaced(): boolean {
  return placed !== null && document.activeElement === placed;
}
