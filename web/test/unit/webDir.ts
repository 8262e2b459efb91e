// Where the web directory is: the one the runner names (web/node_modules, where the bundle runs
// from, may be a link into another checkout), else found upwards from the running file.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function webDir(): string {
  if (process.env.QUORLANE_WEB_DIR) return process.env.QUORLANE_WEB_DIR;
  let dir = dirname(fileURLToPath(import.meta.url));
  while (!existsSync(join(dir, "src", "i18n", "keys.txt"))) {
    const up = dirname(dir);
    if (up === dir) throw new Error("web directory not found");
    dir = up;
  }
  return dir;
}
