import type { GlobalSetupContext } from 'vitest/node';
import { buildPages, serveDirectory } from './serve';

// One build and one loopback server for every browser test file.
export default async function setup({ provide }: GlobalSetupContext): Promise<() => Promise<void>> {
  const pages = await buildPages();
  const server = await serveDirectory(pages.dir);
  provide('pagesUrl', server.url);
  return async () => {
    await server.close();
    pages.remove();
  };
}
