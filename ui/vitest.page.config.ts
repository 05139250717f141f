import { defineConfig } from "vitest/config";

// Page tests drive the built page (dist/) in Debian's Chromium; they share one browser per file.
export default defineConfig({
  test: {
    include: ["tests/page/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
