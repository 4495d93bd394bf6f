// What may leave the computer in an analytics property or a tracked detail: never a file
// path (a home folder names the user) and never an e-mail address. Paths become "<path>",
// addresses "<email>".

// A Windows drive path, a "file:" URL, "~/…", or two or more "/"-separated segments that do
// not continue a word or an address ("app://tolk/chat" is not a path).
const PATH_PATTERN = /[A-Za-z]:\\[^\s:]*|file:\/\/\S*|~\/\S*|(?<![\w:/.~-])(?:\/[^\s/:]+){2,}\/?/g;
const EMAIL_PATTERN = /[^\s@<>()"',;:]+@[^\s@<>()"',;:]+\.[^\s@<>()"',;:]+/g;

export function redactText(text: string): string {
  return text.replace(EMAIL_PATTERN, "<email>").replace(PATH_PATTERN, "<path>");
}

/** Redacts every text value (nested values too); other values pass unchanged. */
export function redactProperties<T>(value: T): T {
  if (typeof value === "string") return redactText(value) as T;
  if (Array.isArray(value)) return value.map((v) => redactProperties(v)) as T;
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = redactProperties(v);
    return out as T;
  }
  return value;
}
