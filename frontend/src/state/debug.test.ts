import { expect, it } from "vitest";
import { addDebugEvent, debugEvents, MAX_DEBUG_EVENTS } from "./debug";

it("the debug store keeps the newest 500 events", () => {
  for (let i = 0; i <= MAX_DEBUG_EVENTS; i++) addDebugEvent({ event_type: "tool_call", summary: String(i), detail: "", timestamp: "" });
  expect(debugEvents.value).toHaveLength(500);
  expect(debugEvents.value[0].summary).toBe("1");
  expect(debugEvents.value[499].summary).toBe("500");
});
