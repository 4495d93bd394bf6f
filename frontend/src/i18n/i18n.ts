// The translation engine: built-in trees for "en", "es" and "zh", and remote trees from the
// server policy that take precedence. Every key missing from a language falls back to
// English, then to the key itself. Texts are only ever shown as text, never as markup.
import { signal } from "@preact/signals";
import { policyI18nBundles } from "../lib/commands";
import { DEVICE_WORD, OS_NAME } from "../lib/appInfo";
import { isPlainObject, readItem } from "../lib/storage";
import { en } from "./en";
import { es } from "./es";
import { zh } from "./zh";

export type Locale = "en" | "es" | "zh";
export type Tree = { [key: string]: string | string[] | Tree };

export const LOCALES: readonly Locale[] = ["en", "es", "zh"];
const BUILT_IN: Record<Locale, Tree> = { en, es, zh };
const LOCALE_KEY = "tolk-locale";
/** Remote answers larger than this (as JSON text) are ignored whole. */
export const MAX_REMOTE_BUNDLE_CHARS = 262_144;

const remoteTrees = signal<Partial<Record<Locale, Tree>>>({});
/** Counts changes of the system language while the page runs. */
const languageChanges = signal(0);

/** The stored preference, or null for automatic. */
export function storedLocale(): Locale | null {
  const v = readItem(LOCALE_KEY);
  return v === "en" || v === "es" || v === "zh" ? v : null;
}

/** The locale for a web view language tag: "es…" and "zh…" map to themselves, all else to English. */
export function localeForLanguage(language: string | undefined): Locale {
  const tag = (language ?? "").toLowerCase();
  if (tag.startsWith("es")) return "es";
  if (tag.startsWith("zh")) return "zh";
  return "en";
}

export function currentLocale(): Locale {
  return storedLocale() ?? localeForLanguage(typeof navigator === "undefined" ? "en" : navigator.language);
}

function lookup(tree: Tree | undefined, key: string): string | string[] | undefined {
  let node: string | string[] | Tree | undefined = tree;
  for (const part of key.split(".")) {
    if (!isPlainObject(node) || !Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = (node as Tree)[part];
  }
  return typeof node === "string" || Array.isArray(node) ? node : undefined;
}

function find(key: string, locale: Locale = currentLocale()): string | string[] | undefined {
  // Read first so translated views re-render on a change.
  void languageChanges.value;
  const trees = remoteTrees.value;
  for (const tree of [trees[locale], BUILT_IN[locale], BUILT_IN.en]) {
    const hit = lookup(tree, key);
    if (hit !== undefined) return hit;
  }
  return undefined;
}

export type Params = Record<string, string | number>;

/** The text for `key` with its parameters filled in; the key itself when no tree has it. */
export function t(key: string, params?: Params): string {
  return textIn(currentLocale(), key, params);
}

/** `t` for a given locale, whatever the interface shows: for matching texts written in another language. */
export function textIn(locale: Locale, key: string, params?: Params): string {
  const hit = find(key, locale);
  let text = typeof hit === "string" ? hit : key;
  if (params) {
    for (const [name, value] of Object.entries(params)) text = text.split(`{${name}}`).join(String(value));
    if (params.count !== undefined) text = text.split("{s}").join(Number(params.count) === 1 ? "" : "s");
  }
  return text.split("{device}").join(DEVICE_WORD).split("{osName}").join(OS_NAME);
}

/** A list of texts for `key`; empty when no tree has one. */
export function tList(key: string): string[] {
  const hit = find(key);
  return Array.isArray(hit) ? hit : [];
}

/**
 * Keeps the document's language on the resolved locale, so that a screen reader speaks the
 * texts in their own voice, and redraws the texts when the system language changes while
 * the page runs.
 */
export function followLanguage(): void {
  const apply = () => {
    document.documentElement.lang = currentLocale();
  };
  apply();
  window.addEventListener("languagechange", () => {
    apply();
    languageChanges.value++;
  });
}

const FORBIDDEN_KEYS = new Set(["__proto__", "constructor", "prototype"]);

/** Keeps texts, lists of texts and non-empty objects of them; drops everything else. */
export function cleanTree(value: unknown): Tree | null {
  if (!isPlainObject(value)) return null;
  const out: Tree = {};
  for (const [key, v] of Object.entries(value)) {
    if (FORBIDDEN_KEYS.has(key)) continue;
    if (typeof v === "string") out[key] = v;
    else if (Array.isArray(v)) {
      if (v.every((item) => typeof item === "string")) out[key] = v as string[];
    } else {
      const nested = cleanTree(v);
      if (nested) out[key] = nested;
    }
  }
  return Object.keys(out).length > 0 ? out : null;
}

/** Replaces the remote trees from the server policy; wrong shapes and errors change nothing. */
export async function refreshTranslations(): Promise<void> {
  let answer: unknown;
  try {
    answer = await policyI18nBundles();
  } catch {
    return;
  }
  if (!isPlainObject(answer)) return;
  let text: string;
  try {
    text = JSON.stringify(answer);
  } catch {
    return;
  }
  if (text.length > MAX_REMOTE_BUNDLE_CHARS) return;
  const next: Partial<Record<Locale, Tree>> = {};
  for (const locale of LOCALES) {
    const cleaned = cleanTree(answer[locale]);
    if (cleaned) next[locale] = cleaned;
  }
  if (JSON.stringify(next) !== JSON.stringify(remoteTrees.value)) remoteTrees.value = next;
}

export function resetTranslationsForTest(): void {
  remoteTrees.value = {};
}
