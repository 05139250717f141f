import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { resolveDeployment } from "./build/deployment.ts";

const deploymentFile = fileURLToPath(new URL("../cmake/deployment.cmake", import.meta.url));
const deployment = resolveDeployment(process.env, deploymentFile);

export default defineConfig({
  base: "/",
  define: {
    __HOSHIPAL_PROXY_BASE_URL__: JSON.stringify(deployment.HOSHIPAL_PROXY_BASE_URL),
    __HOSHIPAL_XAI_BASE_URL__: JSON.stringify(deployment.HOSHIPAL_XAI_BASE_URL),
    __HOSHIPAL_VOICEVOX_BASE_URL__: JSON.stringify(deployment.HOSHIPAL_VOICEVOX_BASE_URL),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The desktop shell embeds exactly index.html, one script and one style sheet, plus public/.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    // Some tests animate seconds of frames on the real model or measure the heap over hundreds
    // of thousands of steps: on a loaded two-core machine they outlast the default 5 s.
    testTimeout: 30_000,
  },
});
