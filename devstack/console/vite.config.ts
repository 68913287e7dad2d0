import { defineConfig } from 'vite';

// The development back end serves the built page under /console/ (--console-dir dist).
export default defineConfig({
  base: '/console/',
  // livekit-client alone is about 600 kB; one file is fine for a development page.
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2020', chunkSizeWarningLimit: 1000 },
});
