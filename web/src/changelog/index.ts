import en from "./en";
import zhCN from "./zh-CN";

// The release history document (Markdown) for the interface language; Chinese unless "en".
export function changelogDocument(language: string): string {
  return language === "en" ? en : zhCN;
}
