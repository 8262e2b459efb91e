// Chinese text takes full-width punctuation: a label's colon is "：", and nothing but the next
// character follows a full-width mark. Shared by the unit tests of the text tables and the page
// checks of the built page.

const RULES: [string, RegExp][] = [
  // "备份: …": a Latin colon right after Chinese (a closing mark included).
  ["Latin colon after Chinese", /[\p{Script=Han}）」』”][ \t\u00a0]*:/u],
  // "Claude Code: 成功": a Latin colon that leads Chinese.
  ["Latin colon before Chinese", /:[ \t\u00a0]*\p{Script=Han}/u],
  // "{agent}: {result}": a Latin colon after a placeholder, leading a value ("{host}:{port}" is
  // code and passes).
  ["Latin colon after a placeholder", /\}:(?:[ \t\u00a0]|$)/u],
  // "。 下一句": a space after a full-width mark.
  ["space after Chinese punctuation", /[，。：；！？、）][ \t\u00a0]/u],
];

// The faults in `text`, each as its rule's name and the text around it; none when the text is
// punctuated as Chinese is. A colon inside a URL, a time or code ("https://", "12:30",
// "model: gpt-5") is no fault.
export function punctuationFaults(text: string): string[] {
  const faults: string[] = [];
  for (const [name, rule] of RULES) {
    const global = new RegExp(rule.source, "gu");
    for (const m of text.matchAll(global)) {
      const at = m.index ?? 0;
      faults.push(`${name}: ${JSON.stringify(text.slice(Math.max(0, at - 12), at + m[0].length + 12))}`);
    }
  }
  return faults;
}
