/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    // The product build puts the page into its build tree; by hand it lands in dist/.
    outDir: process.env.MIRELO_PAGE_DIR || "dist",
    emptyOutDir: true,
    sourcemap: true,
    // The shell embeds a fixed set of files: keep the icon a file rather than an inline data URL.
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The limit only has to stop a test that hangs: Vitest's 5 s default is less than a few jsdom
    // renders can take on a shared, busy machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
