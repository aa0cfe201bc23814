import { defineConfig } from "vitest/config";

// The browser tests drive the built page (dist/) in Debian's Chromium; they
// share one browser and run one file at a time.
export default defineConfig({
  test: {
    include: ["test/e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
