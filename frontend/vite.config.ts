// Builds the page into one folder the program embeds. The change log lives at the top of the
// repository and is copied beside the page. VARNIC_VERSION_LIST_URL is the maker's version list
// for deployments that name no update manifest of their own (a build setting).
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const changelog = resolve(__dirname, "..", "CHANGELOG.md");

export default defineConfig({
  base: "/connect/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  define: {
    __DEFAULT_VERSION_LIST__: JSON.stringify(process.env.VARNIC_VERSION_LIST_URL || "https://updates.zandmark.com/varnic/apps/versions.json"),
  },
  build: {
    outDir: process.env.VARNIC_FRONTEND_OUT || "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  plugins: [
    {
      name: "changelog",
      generateBundle() {
        this.emitFile({ type: "asset", fileName: "CHANGELOG.md", source: readFileSync(changelog, "utf8") });
      },
    },
  ],
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
