// The interface language and the text lookup. The language is kept in local storage; every
// change is stored, set on the document and pushed to the back end.
import { useEffect, useState } from "preact/hooks";
import en from "./en";
import zhCN from "./zh-CN";
import { client, type Language } from "../client";
import { readLanguage, storeLanguage } from "../settings";

export type { Language } from "../client";
export type Table = Readonly<Record<string, string>>;
export type Params = Readonly<Record<string, unknown>>;

export const TABLES: Readonly<Record<Language, Table>> = { "zh-CN": zhCN, en };

const hasOwn = (object: object, key: string) => Object.prototype.hasOwnProperty.call(object, key);

// The value of `key` in `language`'s table, else in the Chinese table, else the key itself,
// with each placeholder whose name is an own property of `params` replaced by its text.
export function lookup(tables: Readonly<Record<Language, Table>>, language: Language, key: string, params?: Params): string {
  const own = tables[language];
  const fallback = tables["zh-CN"];
  const text = hasOwn(own, key) ? own[key]! : hasOwn(fallback, key) ? fallback[key]! : key;
  if (!params) return text;
  return text.replace(/\{([^{}]+)\}/g, (whole, name: string) => (hasOwn(params, name) ? String(params[name]) : whole));
}

let current: Language = "zh-CN";
const subscribers = new Set<(language: Language) => void>();

export function language(): Language {
  return current;
}

export function t(key: string, params?: Params): string {
  return lookup(TABLES, current, key, params);
}

// How a language joins a sentence to the one before it, a value to its label and the names of a
// list: Chinese runs on after its full stop and takes the full-width colon and the enumeration
// comma, English leaves a space.
export const punctuation = (language: Language) =>
  language === "zh-CN" ? { gap: "", colon: "：", list: "、" } : { gap: " ", colon: ": ", list: ", " };

// The text of a count, given as its "count" parameter: `key`'s ".one" form for exactly one, its
// ".other" form for any other number (a language without plural forms says both alike).
export function tCount(key: string, count: number): string {
  return t(`${key}.${count === 1 ? "one" : "other"}`, { count });
}

function apply(next: Language): void {
  current = next;
  document.documentElement.lang = next;
  client.setNativeLanguage(next).catch(() => {});
}

// Reads the stored language at start-up, sets it on the document and tells the back end.
export function initLanguage(): Language {
  apply(readLanguage());
  return current;
}

export function setLanguage(next: Language): void {
  storeLanguage(next);
  if (next === current) return;
  apply(next);
  for (const subscriber of [...subscribers]) subscriber(next);
}

export function subscribeLanguage(subscriber: (language: Language) => void): () => void {
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
}

// The current language; the calling component renders again whenever it changes.
export function useLanguage(): Language {
  const [value, setValue] = useState(current);
  useEffect(() => {
    setValue(current);
    return subscribeLanguage(setValue);
  }, []);
  return value;
}
