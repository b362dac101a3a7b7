import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Assets are served by the shell from a table compiled into the program, so
// paths stay relative and no preload helper is written inline.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    target: "es2020",
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    // No test waits on a real clock; the limit only catches a hang, and a
    // loaded machine can make the first render of a view slow.
    testTimeout: 30_000,
  },
});
