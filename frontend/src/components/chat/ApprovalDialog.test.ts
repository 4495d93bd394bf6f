import { describe, expect, it } from "vitest";
import { networkTarget, reasonParagraphs } from "./ApprovalDialog";

describe("what the approval dialog names", () => {
  it.each([
    ["a ping's host", "mac_ping", { host: " 192.168.1.1 " }, "192.168.1.1"],
    ["a lookup's domain", "mac_dns_check", { domain: "example.com" }, "example.com"],
    ["a web check's host and port", "mac_http_check", { url: "http://127.0.0.1:18431/health?x=1" }, "127.0.0.1:18431"],
    ["never a web address's login", "mac_http_check", { url: "https://ann:secret@example.com/" }, "example.com"],
    ["an address it cannot read, as written", "mac_http_check", { url: "example.com/status" }, "example.com/status"],
    ["no host given", "mac_ping", { host: "  " }, null],
    ["not a network check", "shell_run", { host: "example.com" }, null],
  ])("%s", (_name, tool_name, parameters, expected) => {
    expect(networkTarget({ tool_name, parameters })).toBe(expected);
  });

  it("the reason's paragraphs, blank lines between them", () => {
    expect(reasonParagraphs("Stop it\n\nProcess 42: sleep\n \nmore")).toEqual(["Stop it", "Process 42: sleep", "more"]);
    expect(reasonParagraphs(" \n ")).toEqual([]);
  });
});
