// Drives headless Chromium (Debian's, never a downloaded one) for the browser tests: one JSON command a line on
// standard input, one JSON answer a line on standard output ({"id", "value"} or {"id", "error"}). The tests in
// Python hold the logic; this only reaches into the browser. See browser.py for the commands.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { chromium } from 'playwright-core';

// The machine is offline: without these flags Chromium keeps trying its own background connections.
const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rigd-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.RIGD_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: FLAGS,
  viewport: { width: 1400, height: 900 },
});
context.setDefaultTimeout(Number(process.env.RIGD_BROWSER_TIMEOUT_MS || 20000));

let page = null;
let base = '';
let errors = [];
let foreign = [];

// A function's source from the tests, as a function Playwright sends to the page (it sends its source text).
const pageFunction = (source) => new Function(`return (${source});`)();

const commands = {
  // A fresh page on the service at `base`; what the page does wrong from now on is collected.
  async open({ base: url }) {
    if (page) await page.close();
    base = url;
    errors = [];
    foreign = [];
    page = await context.newPage();
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('request', (request) => {
      const target = request.url();
      if (!target.startsWith(base) && !target.startsWith(base.replace(/^http/, 'ws')) && !/^(data|blob):/.test(target)) {
        foreign.push(target);
      }
    });
  },
  goto: ({ path: where }) => page.goto(base + where, { waitUntil: 'domcontentloaded' }).then(() => null),
  click: ({ selector }) => page.locator(selector).first().click(),
  fill: ({ selector, value }) => page.locator(selector).first().fill(value),
  select: ({ selector, value }) => page.locator(selector).first().selectOption(value).then(() => null),
  check: ({ selector, checked }) => page.locator(selector).first().setChecked(checked),
  text: ({ selector }) => page.locator(selector).first().innerText(),
  count: ({ selector }) => page.locator(selector).count(),
  wait: ({ selector, state, timeout }) => page.locator(selector).first().waitFor({ state, timeout }),
  // Waits until the expression (a function's source) answers something truthy, and answers that.
  wait_for: async ({ expression, arg, timeout }) =>
    (await page.waitForFunction(pageFunction(expression), arg, { timeout, polling: 100 })).jsonValue(),
  evaluate: ({ expression, arg }) => page.evaluate(pageFunction(expression), arg),
  // The whole page from its top, so the sticky header sits where it belongs.
  screenshot: async ({ file }) => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: file, fullPage: true });
  },
  problems: () => ({ errors, foreign }),
};

async function quit() {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}

const input = readline.createInterface({ input: process.stdin });
for await (const line of input) {
  const { id, op, args } = JSON.parse(line);
  if (op === 'quit') break;
  try {
    const command = commands[op];
    if (!command) throw new Error(`unknown command ${op}`);
    const value = await command(args ?? {});
    process.stdout.write(JSON.stringify({ id, value: value ?? null }) + '\n');
  } catch (error) {
    process.stdout.write(JSON.stringify({ id, error: String(error?.message ?? error) }) + '\n');
  }
}
await quit();
