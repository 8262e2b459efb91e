// The settings view's rules: release notes in one language, the page's changelog, the update
// status line and the theme radio keys.

import { micromark } from "micromark";
import type { UpdateCheckResult } from "../../client";

export const THEMES = ["warm", "light", "dark"] as const;
export type Theme = (typeof THEMES)[number];

// The theme a key press in the radio group selects, or null when the key does not move.
export function themeForKey(current: Theme, key: string): Theme | null {
  const i = THEMES.indexOf(current);
  const n = THEMES.length;
  switch (key) {
    case "ArrowRight":
    case "ArrowDown":
      return THEMES[(i + 1) % n]!;
    case "ArrowLeft":
    case "ArrowUp":
      return THEMES[(i + n - 1) % n]!;
    case "Home":
      return THEMES[0];
    case "End":
      return THEMES[n - 1]!;
    default:
      return null;
  }
}

const BILINGUAL_HEAD = "简体中文";
const SEPARATOR = "\n\nEnglish\n\n";

function normalizeNewlines(s: string): string {
  return s.replace(/\r\n?/g, "\n");
}

// The notes for one language: bilingual notes are split, anything else is shown whole.
export function notesFor(notes: string, language: string): string {
  const text = normalizeNewlines(notes).trim();
  if (!text.startsWith(BILINGUAL_HEAD + "\n\n")) return text;
  const start = BILINGUAL_HEAD.length + 2;
  const at = text.indexOf(SEPARATOR, start);
  if (at < start) return text;
  const chinese = text.slice(start, at).trim();
  const english = text.slice(at + SEPARATOR.length).trim();
  if (chinese === "" || english === "") return text;
  return language === "en" ? english : chinese;
}

// "2026-03-01T08:00:00Z" reads "2026-03-01"; anything that does not begin with a date stays whole.
export function datePart(text: string | null | undefined): string {
  if (!text) return "";
  const head = text.slice(0, 10);
  return /^\d{4}-\d{2}-\d{2}$/.test(head) ? head : text;
}

export interface ChangelogEntry {
  version: string;
  date: string;
  body: string;
}

const HEADING = /^## v(\d+\.\d+\.\d+) - (\d{4}-\d{2}-\d{2})[ \t]*$/;

export function parseChangelog(doc: string): ChangelogEntry[] {
  const entries: ChangelogEntry[] = [];
  let current: { version: string; date: string; lines: string[] } | null = null;
  const flush = () => {
    if (!current) return;
    const lines = [...current.lines];
    while (lines.length > 0 && lines[lines.length - 1]!.trim() === "") lines.pop();
    if (lines.length > 0 && lines[lines.length - 1]!.trim() === "---") lines.pop();
    const body = lines.join("\n").trim();
    if (body !== "") entries.push({ version: current.version, date: current.date, body });
  };
  for (const line of normalizeNewlines(doc).split("\n")) {
    const m = HEADING.exec(line);
    if (m) {
      flush();
      current = { version: m[1]!, date: m[2]!, lines: [] };
    } else if (current) {
      current.lines.push(line);
    }
  }
  flush();
  return entries;
}

export type { UpdateCheckResult, UpdateInfo } from "../../client";

// The history list: the changelog, with an available update that it does not know put first.
export function releaseHistory(
  changelog: ChangelogEntry[],
  check: UpdateCheckResult | null,
  language: string,
): ChangelogEntry[] {
  const update = check?.available ? check.update : undefined;
  if (!update) return changelog;
  const version = update.version.replace(/^[A-Za-z]/, "");
  const notes = notesFor(update.notes ?? "", language);
  if (notes === "" || changelog.some((e) => e.version === version)) return changelog;
  return [{ version, date: datePart(update.published_at), body: notes }, ...changelog];
}

// Markdown from outside the application (the update feed) as inert HTML: raw HTML is shown as
// text, and links neither navigate nor run anything. Images are dropped to their text.
export function renderNotes(markdown: string): string {
  // micromark escapes raw HTML unless told otherwise; links become plain text spans.
  const html = micromark(markdown);
  // Every tag left in the output is micromark's own (attribute values are escaped), so a plain
  // pattern finds each anchor and image.
  return html
    .replace(/<a\b[^>]*>/g, '<span class="inert-link">')
    .replace(/<\/a>/g, "</span>")
    .replace(/<img\b[^>]*>/g, (tag) => /\balt="([^"]*)"/.exec(tag)?.[1] ?? "");
}

export type UpdateStatus = "checking" | "available" | "current" | "unavailable" | "error";

export function updateStatusKey(s: UpdateStatus): string {
  return {
    checking: "update.checking",
    available: "update.available",
    current: "update.current",
    unavailable: "update.statusUnavailable",
    error: "update.error.check",
  }[s];
}

export function installErrorKey(code: string | undefined): string {
  return code === "UPDATE_RESTART_BLOCKED" ? "update.error.restartBlocked" : "update.error.install";
}

export function progressPercent(downloaded: number, total: number | undefined): number | null {
  if (total === undefined || total <= 0) return null;
  return Math.min(100, Math.max(0, (downloaded / total) * 100));
}
