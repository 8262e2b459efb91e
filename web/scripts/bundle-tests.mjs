// Bundles test files with esbuild into a scratch directory inside node_modules (so that their
// package imports resolve) and runs them with `node --test`. Shared by the unit and e2e runners.
import { build } from "esbuild";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readdir, rm } from "node:fs/promises";
import { basename, resolve } from "node:path";
import { WEB, pageOptions } from "./build.mjs";

export async function testFiles(dir) {
  const names = await readdir(resolve(WEB, dir)).catch(() => []);
  return names.filter((n) => /\.test\.tsx?$/.test(n)).sort().map((n) => resolve(WEB, dir, n));
}

export async function runTests(files, { env = {}, concurrency = 1, filter } = {}) {
  const chosen = filter ? files.filter((f) => basename(f).includes(filter)) : files;
  if (chosen.length === 0) {
    console.error("no test files");
    return 1;
  }
  const cache = resolve(WEB, "node_modules/.cache");
  await mkdir(cache, { recursive: true });
  const outdir = await mkdtemp(resolve(cache, "quorlane-tests-"));
  try {
    await build({
      ...pageOptions,
      minify: false,
      platform: "node",
      packages: "external",
      sourcemap: "inline",
      entryPoints: chosen,
      outdir,
      outbase: WEB,
      outExtension: { ".js": ".mjs" },
    });
    const outputs = chosen.map((f) =>
      resolve(outdir, f.slice(WEB.length + 1).replace(/\.tsx?$/, ".mjs")),
    );
    return await new Promise((done) => {
      const child = spawn(
        process.execPath,
        ["--enable-source-maps", "--test", `--test-concurrency=${concurrency}`, ...outputs],
        // The bundles run from node_modules, which may be a link to another checkout's: the tests
        // that read the sources are told which web directory they test.
        { stdio: "inherit", env: { ...process.env, QUORLANE_WEB_DIR: WEB, ...env } },
      );
      child.on("exit", (code, signal) => done(signal ? 1 : (code ?? 1)));
    });
  } finally {
    await rm(outdir, { recursive: true, force: true });
  }
}
