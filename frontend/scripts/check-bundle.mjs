#!/usr/bin/env node
// Fails the build when the script bundle grows past its budget (gzip-compressed size).
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const BUDGET = 250 * 1024;
// The folder Vite built into (see vite.config.ts).
const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const assets = join(resolve(root, process.env.MIRELO_PAGE_DIR || "dist"), "assets");
const scripts = readdirSync(assets).filter((name) => name.endsWith(".js"));
let failed = scripts.length === 0;
if (failed) console.error(`check-bundle: no script bundle in ${assets}`);
for (const name of scripts) {
  const size = gzipSync(readFileSync(join(assets, name)), { level: 9 }).length;
  if (size > BUDGET) {
    console.error(`check-bundle: ${name} is ${size} bytes gzipped, over the ${BUDGET}-byte budget`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
