// Animated dots after a waiting text: one more every 400 ms, up to three. With reduced
// motion the three dots stand still.
import { useEffect, useState } from "preact/hooks";
import { prefersReducedMotion } from "../lib/motion";

export const DOT_INTERVAL_MS = 400;

export function Dots() {
  const still = prefersReducedMotion();
  const [n, setN] = useState(still ? 3 : 0);
  useEffect(() => {
    if (still) return;
    const timer = setInterval(() => setN((v) => (v + 1) % 4), DOT_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [still]);
  return (
    <span class="dots" aria-hidden="true">
      {".".repeat(n)}
    </span>
  );
}
