import { svelte } from "@sveltejs/vite-plugin-svelte";
import { svelteTesting } from "@testing-library/svelte/vite";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  test: {
    environment: "happy-dom",
    include: ["{host,proposal,data,state,capture,inbox,memory,settings,shell}/**/*.test.ts", "tools/**/*.test.ts"],
  },
});
