import { defineConfig } from 'vitest/config';

// rigd serves the built files under /console/ (src/console); everything the page needs is in the bundle, so it works
// with no network beyond the service itself.
export default defineConfig({
  base: '/console/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
