import { describe, expect, it } from "vitest";
import { dayGroup, exportFileName, isAwaiting } from "./history";

describe("session history rules", () => {
  const now = new Date(2026, 5, 10, 0, 1);
  it.each([
    ["a minute after midnight, yesterday 23:59", new Date(2026, 5, 9, 23, 59), "yesterday"],
    ["earlier today", new Date(2026, 5, 10, 0, 0), "today"],
    ["in the future", new Date(2026, 5, 12), "today"],
    ["six days back", new Date(2026, 5, 4, 12), "week"],
    ["seven days back", new Date(2026, 5, 3, 12), "earlier"],
  ])("%s", (_name, created, group) => {
    expect(dayGroup(created.toISOString(), now)).toBe(group);
  });

  it.each([
    ["Wi-Fi keeps dropping!", "wifi-keeps-dropping.md"],
    [null, "session.md"],
    ["  Printer   jam  ", "printer-jam.md"],
    ["打印机", "session.md"],
  ])("export name of %s", (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });

  it("waits only for a day", () => {
    const t = Date.parse("2026-06-10T12:00:00Z");
    expect(isAwaiting("2026-06-09T13:00:00Z", t)).toBe(true);
    expect(isAwaiting("2026-06-09T11:00:00Z", t)).toBe(false);
    expect(isAwaiting("not a time", t)).toBe(false);
  });
});
