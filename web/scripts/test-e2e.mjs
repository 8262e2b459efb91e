#!/usr/bin/env node
// Runs the end-to-end tests (test/e2e/*.test.ts) in headless chromium:
//   node scripts/test-e2e.mjs [--dist DIR] [--replies DIR] [--shots DIR] [NAME-FILTER]
// --dist: the built page (default: built now into out/); --replies: the canned replies and the
// shell's CSP written by the test fixture (default: the test preset's build tree); --shots:
// where screenshots go (default out-shots/).
import { build } from "esbuild";
import { existsSync } from "node:fs";
import { cp, mkdir, mkdtemp, rm } from "node:fs/promises";
import { resolve } from "node:path";
import { buildPage, pageOptions, WEB } from "./build.mjs";
import { runTests, testFiles } from "./bundle-tests.mjs";

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  if (i < 0) return undefined;
  const [, value] = args.splice(i, 2);
  return value;
};
let dist = option("--dist");
const replies = resolve(option("--replies") ?? resolve(WEB, "../build/test/tests/web/replies"));
const shots = resolve(option("--shots") ?? resolve(WEB, "out-shots"));
if (!dist) {
  dist = resolve(WEB, "out");
  await buildPage(dist);
}
if (!existsSync(resolve(replies, "csp.txt"))) {
  console.error(`no canned replies in ${replies}: build the test preset (the web_replies fixture writes them)`);
  process.exit(1);
}
// The frame with a stand-in agents view that tests steer (test/e2e/fixture), in the shipped page.
await mkdir(resolve(WEB, "node_modules/.cache"), { recursive: true });
const fixture = await mkdtemp(resolve(WEB, "node_modules/.cache/quorlane-fixture-"));
await build({ ...pageOptions, minify: false, entryPoints: { main: "test/e2e/fixture/main.tsx" }, outdir: fixture });
for (const name of ["index.html", "style.css"]) await cp(resolve(dist, name), resolve(fixture, name));
process.chdir(WEB);
try {
  process.exitCode = await runTests(await testFiles("test/e2e"), {
    concurrency: 3,
    filter: args[0],
    env: { QUORLANE_WEB_DIST: resolve(dist), QUORLANE_WEB_FIXTURE: fixture, QUORLANE_WEB_REPLIES: replies, QUORLANE_WEB_SHOTS: shots },
  });
} finally {
  await rm(fixture, { recursive: true, force: true });
}
