// Model, server, note and translation text is only ever shown as text: no source file of the
// application writes markup into the page. (The sandboxed document frame loads its document
// by address, never by markup.)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, it } from "vitest";

const src = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [full] : [];
  });
}

it("no source writes markup into the page", () => {
  const offenders = sources(src).filter((file) =>
    /dangerouslySetInnerHTML|\.innerHTML\s*=|outerHTML\s*=|insertAdjacentHTML|document\.write|srcdoc/.test(readFileSync(file, "utf8")),
  );
  expect(offenders).toEqual([]);
});
