// Opens a viewer page in headless Chromium (the system's /usr/bin/chromium,
// driven by playwright-core), waits until the page says it has drawn the
// model and saves a screenshot SHOT; then turns the wireframe toggle on and
// saves SHOT with ".wireframe.png" for ".png", turns it off again, unticks
// every object and saves ".hidden.png". Prints a JSON line: {"ready",
// "objects", "notes": the text of the panel's texture notes, "errors":
// [console errors and page errors]}. Exit 0 when the page
// was loaded and shot (the caller judges the pictures and the errors), 2
// otherwise.
// usage: node shoot_viewer.cjs NODE_MODULES_DIR PAGE.html SHOT.png
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

async function main() {
  const [modules, page, shot] = process.argv.slice(2);
  if (!modules || !page || !shot) {
    console.error('usage: node shoot_viewer.cjs NODE_MODULES_DIR PAGE.html SHOT.png');
    process.exit(2);
  }
  const { chromium } = require(path.resolve(modules, 'playwright-core'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mobtool-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--enable-unsafe-swiftshader', '--use-angle=swiftshader',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.MORVATH_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1000, height: 640 },
    offline: true,
    timeout: 30000,
  });
  const errors = [];
  let ready = false, objects = 0, notes = '';
  try {
    const tab = context.pages()[0] || (await context.newPage());
    tab.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
    tab.on('pageerror', (e) => errors.push('page: ' + e.message));
    tab.on('requestfailed', (r) => errors.push('request failed: ' + r.url()));
    await tab.goto('file://' + path.resolve(page), { waitUntil: 'load', timeout: 20000 });
    try {
      await tab.waitForFunction(() => window.mobtoolViewer && (window.mobtoolViewer.ready || window.mobtoolViewer.error), null, { timeout: 20000 });
    } catch (e) {
      errors.push('the page never reported the model drawn: ' + e.message.split('\n')[0]);
    }
    const status = await tab.evaluate(() => window.mobtoolViewer || {});
    ready = !!status.ready;
    objects = status.objects || 0;
    if (status.error) errors.push('viewer: ' + status.error);
    notes = await tab.evaluate(() => (document.getElementById('texture-notes') || {}).innerText || '');
    await tab.screenshot({ path: shot });
    if (ready) {
      const frames = () => tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await tab.check('#wireframe');
      await frames();
      await tab.screenshot({ path: shot.replace(/\.png$/, '') + '.wireframe.png' });
      await tab.uncheck('#wireframe');
      for (const box of await tab.$$('#objects input[type=checkbox]')) await box.uncheck();
      await frames();
      await tab.screenshot({ path: shot.replace(/\.png$/, '') + '.hidden.png' });
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(JSON.stringify({ ready, objects, notes, errors }));
}

main().catch((e) => {
  console.error('Error: ' + (e && e.stack ? e.stack : e));
  process.exit(2);
});
