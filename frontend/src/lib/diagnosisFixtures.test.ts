// The core's own answers to the quick diagnosis commands (tests/fixtures/diagnosis, written by
// the dispatcher's tests) go through the real command client and the card checks: every card
// the core builds is drawn live, never replaced by the fallback.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";
import * as commands from "./commands";
import { fallbackDiagnosisCard } from "./diagnosis";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../../tests/fixtures/diagnosis");
const body = (name: string) => readFileSync(join(fixtures, `${name}.json`), "utf8");

function answerWith(text: string) {
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => new Response(text, { status: 200 })),
  );
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the core's diagnosis answers", () => {
  const cases: [string, string][] = [
    ["slow", "slow"],
    ["storage", "storage"],
    ["wifi", "wifi"],
    ["security", "security"],
    ["startup", "startup"],
    ["backup", "backup"],
  ];
  it.each(cases)("%s passes the card checks", async (problem, file) => {
    const warn = vi.spyOn(console, "warn");
    answerWith(body(file));
    const card = await commands.getDiagnosis(problem);
    expect(card).toMatchObject({ problem, source: "live" });
    expect(warn).not.toHaveBeenCalled();
  });

  it("the early slow card passes too", async () => {
    answerWith(body("slow_partial"));
    expect(await commands.getDiagnosisPartial("slow")).toMatchObject({ problem: "slow", partial: true, source: "live" });
  });

  it("an unknown word's free-form card is the same as the fallback's content", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    answerWith(body("other"));
    const card = await commands.getDiagnosis("other");
    expect(card).toMatchObject({ problem: "other", shape: "free_form", source: "live" });
    const withoutSource = (c: Record<string, unknown>) => {
      const copy = { ...c };
      delete copy.source;
      return copy;
    };
    expect(withoutSource(card)).toEqual(withoutSource(fallbackDiagnosisCard()));
  });
});
