import { defineConfig } from "vitest/config";

// Page tests drive the built page (dist/) in Debian's Chromium; they share one browser per file.
export default defineConfig({
  test: {
    include: ["tests/page/**/*.test.ts"],
    environment: "node",
    testTimeout: 90_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
