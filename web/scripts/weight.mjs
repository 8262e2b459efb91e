#!/usr/bin/env node
// Prints the page weight: the JavaScript and CSS bytes as built (minified) and gzipped.
import { appendFileSync } from "node:fs";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { gzipSync } from "node:zlib";
import { buildPage } from "./build.mjs";

const dir = await mkdtemp(join(tmpdir(), "quorlane-web-weight-"));
try {
  await buildPage(dir);
  const rows = [];
  for (const name of (await readdir(dir)).sort()) {
    if (![".js", ".css"].includes(extname(name))) continue;
    const bytes = await readFile(join(dir, name));
    rows.push([name, bytes.length, gzipSync(bytes, { level: 9 }).length]);
  }
  const total = rows.reduce((sum, [, raw, gz]) => [sum[0] + raw, sum[1] + gz], [0, 0]);
  const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
  console.log("Web interface page weight (minified / gzipped)");
  for (const [name, raw, gz] of rows) console.log(`  ${name.padEnd(12)} ${kib(raw).padStart(10)} ${kib(gz).padStart(10)}`);
  console.log(`  ${"JS + CSS".padEnd(12)} ${kib(total[0]).padStart(10)} ${kib(total[1]).padStart(10)}  (${total[0]} / ${total[1]} bytes)`);
  // The rows of make bench's summary table (bench/results.py); no budget to hold them against.
  if (process.env.BENCH_RESULTS_FILE) {
    const row = (figure, bytes) => `row\t${figure}\tKiB\t${bytes / 1024}\t\t\t\n`;
    appendFileSync(process.env.BENCH_RESULTS_FILE,
      row("page weight, JS + CSS minified", total[0]) + row("page weight, JS + CSS gzipped", total[1]));
  }
} finally {
  await rm(dir, { recursive: true, force: true });
}
