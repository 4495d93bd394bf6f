// The detail text a caught render error is reported with: scope, error name, message and a
// few component names, with file paths taken out (they would name the user's home folder).

const PATH_IN_MESSAGE = /[A-Za-z]:[\\/][^\s]*|file:\/\/\S*|(?:\/[^\s/]+){2,}\/?/g;

function part(text: string, max?: number): string {
  const cut = max === undefined ? text : text.slice(0, max);
  return cut.replace(/[:\s]+/g, " ").trim();
}

function componentNames(stack: string | undefined): string {
  if (!stack) return "";
  const names: string[] = [];
  for (const line of stack.split("\n")) {
    const m = /^\s*(?:in|at)\s+([^\s(]+)/.exec(line);
    if (m) names.push(m[1]);
    if (names.length === 4) break;
  }
  return names.join(">");
}

export function renderErrorDetail(scope: string, error: unknown, componentStack?: string): string {
  try {
    const e = error as { name?: unknown; message?: unknown } | null;
    const name = typeof e?.name === "string" && e.name ? e.name : "Error";
    const message = typeof e?.message === "string" ? e.message : String(error);
    return [
      part(scope),
      part(name, 40),
      part(message.replace(PATH_IN_MESSAGE, "<path>"), 200),
      part(componentNames(componentStack)),
    ].join(":");
  } catch {
    return scope + ":unreportable";
  }
}
