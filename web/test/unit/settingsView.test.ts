import { test } from "node:test";
import assert from "node:assert/strict";
import {
  datePart,
  notesFor,
  parseChangelog,
  progressPercent,
  releaseHistory,
  renderNotes,
  themeForKey,
} from "../../src/views/settings/settings.logic";

test("bilingual notes are split; malformed ones are shown whole", () => {
  const both = "简体中文\n\n修复了崩溃。\n\nEnglish\n\nFixed a crash.";
  assert.equal(notesFor(both, "en"), "Fixed a crash.");
  assert.equal(notesFor(both, "zh-CN"), "修复了崩溃。");
  assert.equal(notesFor("\r\n" + both.replace(/\n/g, "\r\n") + "  ", "en"), "Fixed a crash.");
  const table: string[] = [
    "简体中文\n\n修复了崩溃。\n\nEnglish\n\n",
    "简体中文\n\n\n\nEnglish\n\nFixed.",
    "简体中文\n修复。\n\nEnglish\n\nFixed.",
    "简体中文\n\n修复。\nEnglish\nFixed.",
    "Only English notes.",
  ];
  for (const notes of table) {
    assert.equal(notesFor(notes, "en"), notes.trim(), notes);
    assert.equal(notesFor(notes, "zh-CN"), notes.trim(), notes);
  }
});

test("changelog entries: heading form, trailing rule dropped, empty bodies skipped", () => {
  const doc = [
    "# Changelog",
    "",
    "## v0.3.0 - 2026-12-01\t ",
    "",
    "- Faster start.",
    "",
    "---",
    "## v0.2.0 - 2026-11-01",
    "",
    "---",
    "## v0.1.0 - 2026-10-01",
    "- First release.",
    "## v1.0 - 2026-10-01",
    "- not a heading, part of the entry above",
  ].join("\n");
  const entries = parseChangelog(doc);
  assert.deepEqual(
    entries.map((e) => [e.version, e.date, e.body]),
    [
      ["0.3.0", "2026-12-01", "- Faster start."],
      ["0.1.0", "2026-10-01", "- First release.\n## v1.0 - 2026-10-01\n- not a heading, part of the entry above"],
    ],
  );
});

test("release history puts an unknown available update first", () => {
  const log = parseChangelog("## v0.1.0 - 2026-10-01\n- First.");
  const check = (version: string, notes?: string) => ({
    available: true,
    current_version: "0.1.0",
    update: { version, notes, published_at: "2026-12-10T08:00:00Z" },
  });
  assert.deepEqual(releaseHistory(log, check("v0.2.0", "New."), "en")[0], {
    version: "0.2.0",
    date: "2026-12-10",
    body: "New.",
  });
  assert.equal(releaseHistory(log, check("0.1.0", "Again."), "en").length, 1);
  assert.equal(releaseHistory(log, check("0.2.0", "  "), "en").length, 1);
  assert.equal(releaseHistory(log, { available: false, current_version: "0.1.0" }, "en").length, 1);
  assert.equal(datePart("yesterday"), "yesterday");
});

test("notes render as inert HTML: raw HTML is text, links and images do nothing", () => {
  const html = renderNotes(
    [
      "<script>alert(1)</script>",
      "",
      '<img src=x onerror="alert(2)">',
      "",
      "[click](javascript:alert(3)) and [site](https://example.com \"t\") <https://a.example>",
      "",
      "![pic](https://example.com/p.png)",
      "",
      "**bold** `<b>code</b>`",
    ].join("\n"),
  );
  assert.doesNotMatch(html, /<script|<img|<a\b|href=|onerror="|javascript:alert/i);
  assert.match(html, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
  assert.match(html, /&lt;img src=x onerror=&quot;alert\(2\)&quot;&gt;/);
  assert.match(html, /<span class="inert-link">click<\/span>/);
  assert.match(html, /<strong>bold<\/strong>/);
  assert.match(html, /pic/);
});

test("theme radios wrap with arrows and jump with Home and End", () => {
  const table: [string, string, string | null][] = [
    ["warm", "ArrowRight", "light"],
    ["dark", "ArrowDown", "warm"],
    ["warm", "ArrowLeft", "dark"],
    ["light", "ArrowUp", "warm"],
    ["light", "Home", "warm"],
    ["light", "End", "dark"],
    ["light", "Enter", null],
  ];
  for (const [from, key, want] of table) assert.equal(themeForKey(from as never, key), want);
  assert.equal(progressPercent(50, 200), 25);
  assert.equal(progressPercent(300, 200), 100);
  assert.equal(progressPercent(5, undefined), null);
});
