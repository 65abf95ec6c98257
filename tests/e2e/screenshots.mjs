// Saves a PNG of each of the control panel's four views, in the light and the
// dark theme, at the app window's size (view-theme.png) and at a small and a
// large screen's (view-theme-800x600.png, view-theme-1920x1080.png):
// node screenshots.mjs OUTPUT_DIR, with
// VANTRY_BINARY naming the built program (scripts/screenshots sets it). The
// program runs in desktop mode without a tunnel on a sample configuration in a
// temporary folder; a few MCP calls give the records view something to show.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { connectHttp } from './harness.mjs';
import { VIEWPORT, eventually, launchBrowser, openPanel, startApp } from './page_helpers.mjs';

const VIEWS = ['overview', 'connection', 'security', 'activity'];
const THEMES = ['light', 'dark'];
const SIZES = [VIEWPORT, { width: 800, height: 600 }, { width: 1920, height: 1080 }];

const out = resolve(process.argv[2] ?? 'docs/screenshots');
mkdirSync(out, { recursive: true });

const app = await startApp((sb) => {
  const dirs = [join(sb.home, 'Documents'), join(sb.home, 'Projects', 'website')];
  for (const d of dirs) mkdirSync(d, { recursive: true });
  writeFileSync(join(dirs[1], 'README.md'), '# website\n');
  return {
    workspace_whitelist: dirs,
    workspace_confirmed: true,
    file_tools_enabled: true,
    terminal_tools_enabled: true,
    high_risk_tools_enabled: false,
  };
});
let browser;
try {
  const dirs = app.sandbox.config.workspace_whitelist;
  const { client } = await connectHttp(`http://127.0.0.1:${app.mcp}/${app.secret}`, {
    headers: { Authorization: `Bearer ${app.secret}` },
    name: 'sample-ai-client',
  });
  await client.callTool({ name: 'list_allowed_directories', arguments: {} });
  await client.callTool({ name: 'list_directory', arguments: { path: dirs[1] } });
  await client.callTool({ name: 'read_file', arguments: { path: join(dirs[1], 'README.md') } });
  await client.callTool({ name: 'read_file', arguments: { path: '/etc/hostname' } }); // outside: refused
  await client.close();

  browser = await launchBrowser();
  for (const theme of THEMES) {
    const ui = await openPanel(browser, app, {
      beforeLoad: async (page) => {
        await page.emulateMedia({ colorScheme: theme });
        await page.addInitScript((t) => localStorage.setItem('mcp-theme', t), theme);
      },
    });
    try {
      await ui.expectText('#status-pill', '本机运行 · 不使用隧道');
      for (const size of SIZES) {
        await ui.page.setViewportSize(size);
        const suffix = size === VIEWPORT ? '' : `-${size.width}x${size.height}`;
        for (const view of VIEWS) {
          await ui.goTo(view);
          if (view === 'activity') {
            // The connection and the four calls.
            await eventually(async () => assert.equal(await ui.$('.activity-item[data-kind="ai"]').count(), 5));
          }
          await ui.page.evaluate(() => document.fonts.ready);
          // Focus on the title would draw its outline into the picture.
          await ui.page.evaluate(() => document.activeElement?.blur());
          const file = join(out, `${view}-${theme}${suffix}.png`);
          await ui.page.screenshot({ path: file, clip: { x: 0, y: 0, ...size } });
          console.log(file);
        }
      }
      ui.assertClean();
    } finally {
      await ui.close();
    }
  }
} finally {
  await browser?.close();
  await app.stop().finally(() => app.sandbox.remove());
}
