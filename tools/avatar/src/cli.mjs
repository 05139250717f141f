// npm run generate [-- --out DIR]: writes ai.vrm and icon.png (default: ui/public).
import fs from 'node:fs';
import { generate, DEFAULT_OUT } from './generate.mjs';

const args = process.argv.slice(2);
let out = DEFAULT_OUT;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--out' && args[i + 1]) out = args[++i];
  else {
    console.error(`usage: node src/cli.mjs [--out DIR]\nunknown argument: ${args[i]}`);
    process.exit(2);
  }
}
try {
  const files = generate(out);
  for (const f of Object.values(files)) console.log(`${f} (${fs.statSync(f).size} bytes)`);
} catch (e) {
  console.error(`avatar generation failed: ${e.message}`);
  process.exit(1);
}
