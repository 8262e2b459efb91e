#!/usr/bin/env node
// Builds the page into one directory: index.html, main.js, style.css and the files of public/.
// Minified, no source maps, nothing fetched. Usage: node scripts/build.mjs [--outdir DIR]
import { build } from "esbuild";
import { cp, mkdir, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const WEB = resolve(dirname(fileURLToPath(import.meta.url)), "..");

export const pageOptions = {
  absWorkingDir: WEB,
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2022"],
  jsx: "automatic",
  jsxImportSource: "preact",
  legalComments: "none",
  charset: "utf8",
  logLevel: "warning",
};

export async function buildPage(outdir) {
  await rm(outdir, { recursive: true, force: true });
  await mkdir(outdir, { recursive: true });
  await build({
    ...pageOptions,
    entryPoints: { main: "src/main.tsx", style: "src/styles/main.css" },
    outdir,
  });
  await cp(resolve(WEB, "index.html"), resolve(outdir, "index.html"));
  const pub = resolve(WEB, "public");
  if (existsSync(pub)) await cp(pub, outdir, { recursive: true });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf("--outdir");
  const outdir = resolve(i > 0 && process.argv[i + 1] ? process.argv[i + 1] : resolve(WEB, "out"));
  buildPage(outdir).catch((error) => {
    console.error(error?.message ?? error);
    process.exit(1);
  });
}
