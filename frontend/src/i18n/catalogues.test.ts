// The built-in Spanish and Chinese trees against the English one: no key English lacks, the
// same placeholders as the English text, and every key of the namespaces each language covers.
import { describe, expect, it } from "vitest";
import { en } from "./en";
import { es } from "./es";
import type { Tree } from "./i18n";
import { zh } from "./zh";

function flat(tree: Tree, prefix = ""): Map<string, string | string[]> {
  const out = new Map<string, string | string[]>();
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string" || Array.isArray(value)) out.set(prefix + key, value);
    else for (const [k, v] of flat(value, `${prefix}${key}.`)) out.set(k, v);
  }
  return out;
}

// "{s}" is the plural ending, which a language without one leaves out.
const placeholders = (text: string | string[]) =>
  [...new Set([text].flat().flatMap((t) => t.match(/\{[A-Za-z]+\}/g) ?? []))].filter((p) => p !== "{s}").sort();

const EN = flat(en);
// The texts the Parts keep in English whatever the language.
const FIXED_ENGLISH = new Set(["chat.macRestarted"]);
const SHARED = ["sidebar", "knowledgeRestore", "settings", "launch", "welcome", "chat", "checklist", "settingsPane", "approval"];
const cases: [string, Tree, string[]][] = [
  ["es", es, SHARED],
  ["zh", zh, [...SHARED, "outage", "signIn", "update", "knowledgePanel", "suggestions", "breadthHint", "sessionSummary", "tools"]],
];

describe.each(cases)("the %s tree", (_, tree, namespaces) => {
  const own = flat(tree);
  it("has only keys English has, with English's placeholders", () => {
    for (const [key, text] of own) {
      expect(EN.has(key), key).toBe(true);
      expect(placeholders(text), key).toEqual(placeholders(EN.get(key)!));
    }
  });

  it("covers every key of its namespaces", () => {
    const missing = [...EN.keys()].filter((k) => namespaces.includes(k.split(".")[0]) && !FIXED_ENGLISH.has(k) && !own.has(k));
    expect(missing).toEqual([]);
  });
});
