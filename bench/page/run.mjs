#!/usr/bin/env node
// Runs the page benchmarks: `node bench/page/run.mjs [page] [avatar] [speech]` (all when none is named).
// They are TypeScript and use the page's own modules and ui/'s packages, so they run through
// Vite's module runner from ui/node_modules with ui/ as the root; bare imports (three, three-vrm,
// playwright-core) resolve from there too. Nothing is installed and nothing is written.

import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const UI = fileURLToPath(new URL("../../ui/", import.meta.url));
const BENCHES = {
  page: new URL("./page.bench.ts", import.meta.url),
  avatar: new URL("./avatar.bench.ts", import.meta.url),
  speech: new URL("./speech.bench.ts", import.meta.url),
};

const asked = process.argv.slice(2);
const unknown = asked.filter((name) => !(name in BENCHES));
if (unknown.length > 0) {
  console.error(`unknown benchmark: ${unknown.join(", ")} (known: ${Object.keys(BENCHES).join(", ")})`);
  process.exit(2);
}
const names = asked.length > 0 ? asked : Object.keys(BENCHES);

let vite;
try {
  vite = await import(pathToFileURL(createRequire(UI + "package.json").resolve("vite")).href);
} catch (e) {
  console.error(`cannot load Vite from ${UI}node_modules (run npm ci in ui/ first): ${e.message}`);
  process.exit(2);
}

for (const name of names) {
  const { module } = await vite.runnerImport(fileURLToPath(BENCHES[name]), {
    root: UI,
    logLevel: "warn",
    resolve: { dedupe: ["three", "@pixiv/three-vrm", "playwright-core"] },
  });
  await module.run();
}
