// Loading the quick diagnosis card: the core answers with a JSON text, which must pass the
// card checks; the final card falls back to the honest free-form card, the partial card to
// nothing.

export type DiagnosisProblem = "slow" | "storage" | "wifi" | "security" | "backup" | "startup" | "other";

export interface DiagnosisCard {
  problem: string;
  shape: string;
  state: "issue" | "healthy" | "unknown";
  headline: { lead?: string; accent?: string; tail?: string };
  cta: string;
  partial?: boolean;
  source?: "live" | "fallback";
  [key: string]: unknown;
}

const SHAPE_OF: Record<string, string> = {
  slow: "vitals",
  storage: "ranked",
  wifi: "chain",
  security: "scorecard",
  startup: "scorecard",
  backup: "one_fact",
  other: "free_form",
};

const STATES = new Set(["issue", "healthy", "unknown"]);

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const listOf = (v: unknown, each: (item: Obj) => boolean): boolean =>
  Array.isArray(v) && v.every((item) => isObj(item) && each(item));

function shapeOk(card: Obj): boolean {
  switch (card.shape) {
    case "vitals":
      return ["memory", "cpu", "startup"].every((k) => isObj(card[k]) && isText((card[k] as Obj).measure));
    case "ranked":
      return listOf(card.rows, (r) => isText(r.icon));
    case "chain":
      return (
        Array.isArray(card.hops) &&
        card.hops.length === 5 &&
        listOf(card.hops, (h) => isText(h.node) && isText(h.status)) &&
        isObj(card.verdict) &&
        isObj((card.verdict as Obj).headline) &&
        listOf(card.secondary, (s) => isText(s.icon) && isText(s.tone))
      );
    case "scorecard":
      return listOf(card.rows, (r) => isText(r.icon) && isText(r.tone));
    case "one_fact":
      return (
        isText(card.lastBackupLabel) &&
        isText(card.explanation) &&
        listOf(card.secondary, (s) => isText(s.icon) && isText(s.tone))
      );
    case "free_form":
      return isText(card.placeholder) && Array.isArray(card.chips);
    default:
      return false;
  }
}

/** The card checks: the asked problem, its shape, a known state, a text cta, a headline. */
export function validDiagnosisCard(value: unknown, problem: string): value is DiagnosisCard {
  if (!isObj(value)) return false;
  if (value.problem !== problem) return false;
  if (SHAPE_OF[problem] === undefined || value.shape !== SHAPE_OF[problem]) return false;
  if (!isText(value.state) || !STATES.has(value.state)) return false;
  if (!isText(value.cta) || !isObj(value.headline)) return false;
  return shapeOk(value);
}

/** The same card whatever was asked: free-form, with a few starting chips. */
export function fallbackDiagnosisCard(): DiagnosisCard {
  return {
    problem: "other",
    shape: "free_form",
    state: "unknown",
    source: "fallback",
    headline: { lead: "Tell me what's going on." },
    cta: "Start chat",
    placeholder: "e.g. my Mac restarts at random, usually when I open Mail…",
    chips: ["It restarts on its own", "An app keeps crashing", "Something looks off", "A device won't connect"],
  };
}
