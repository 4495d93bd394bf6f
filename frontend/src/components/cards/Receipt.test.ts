import { describe, expect, it } from "vitest";
import { receiptDuration } from "./Receipt";

describe("the receipt's duration", () => {
  const cases: [number, string][] = [
    [1, "1s"],
    [59, "59s"],
    [60, "1m"],
    [75, "1m 15s"],
    [120, "2m"],
    [3_661, "61m 1s"],
    [0.4, "0s"],
  ];
  it.each(cases)("%s s reads %s", (seconds, shown) => expect(receiptDuration(seconds)).toBe(shown));
});
