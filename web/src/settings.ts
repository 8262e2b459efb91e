// The page's local settings. Reading or writing local storage may fail; a failure is ignored and
// the default used.
import type { Language } from "./client";

export type Theme = "warm" | "light" | "dark";
export const THEMES: readonly Theme[] = ["warm", "light", "dark"];

const KEY_LANGUAGE = "quorlane.language";
const KEY_THEME = "quorlane.theme";
const KEY_SIDEBAR = "quorlane.sidebar.collapsed";

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // ignored: the setting lasts until the page closes
  }
}

export function parseLanguage(stored: string | null): Language {
  return stored === "en" ? "en" : "zh-CN";
}

export function parseTheme(stored: string | null): Theme {
  return (THEMES as readonly string[]).includes(stored ?? "") ? (stored as Theme) : "warm";
}

export function parseSidebarCollapsed(stored: string | null): boolean {
  return stored === "1";
}

export const readLanguage = () => parseLanguage(read(KEY_LANGUAGE));
export const storeLanguage = (language: Language) => write(KEY_LANGUAGE, language);
export const readTheme = () => parseTheme(read(KEY_THEME));
export const readSidebarCollapsed = () => parseSidebarCollapsed(read(KEY_SIDEBAR));
export const storeSidebarCollapsed = (collapsed: boolean) => write(KEY_SIDEBAR, collapsed ? "1" : "0");

// Sets the theme on the document root: the stylesheet keeps the page hidden until it is set.
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.style.colorScheme = theme === "dark" ? "dark" : "light";
}

export function setTheme(theme: Theme): void {
  write(KEY_THEME, theme);
  applyTheme(theme);
}
