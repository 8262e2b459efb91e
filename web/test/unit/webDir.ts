// Where the web directory is: the tests run from a bundle under web/node_modules, so it is found
// upwards from the running file.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function webDir(): string {
  let dir = dirname(fileURLToPath(import.meta.url));
  while (!existsSync(join(dir, "src", "i18n", "keys.txt"))) {
    const up = dirname(dir);
    if (up === dir) throw new Error("web directory not found");
    dir = up;
  }
  return dir;
}
