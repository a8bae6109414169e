// The browser interface end to end: Debian's Chromium, headless, driven by playwright-core against
// `vexo runHttp` and the reference server. Arguments come from the environment (CTest sets them):
// VEXO_BIN, VEXO_REFSERVER_BIN, CHROMIUM (default /usr/bin/chromium), SCREENSHOT_DIR.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const vexo = process.env.VEXO_BIN;
const refserver = process.env.VEXO_REFSERVER_BIN || path.join(path.dirname(vexo), 'tools/refserver/vexo-refserver');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const shots = process.env.SCREENSHOT_DIR || path.join(path.dirname(vexo), 'screenshots');
if (!fs.existsSync(browserPath)) {
  console.log(`SKIP: no Chromium at ${browserPath} (scripts/install-deps.sh installs it)`);
  process.exit(77);
}
fs.mkdirSync(shots, { recursive: true });

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vexo-ui-'));
const src = path.join(root, 'src');
const dest = path.join(root, 'restored');
fs.mkdirSync(path.join(src, 'docs'), { recursive: true });
fs.mkdirSync(dest);
fs.writeFileSync(path.join(src, 'docs', 'hello.txt'), 'hello from the browser test\n');
fs.writeFileSync(path.join(src, 'big.bin'), Buffer.alloc(300000, 7));
for (const d of ['data', 'cron', 'server']) fs.mkdirSync(path.join(root, d));
const env = { ...process.env, VEXO_CONFIG_FILE: path.join(root, 'vexo.conf'), VEXO_ALT_DATADIR: path.join(root, 'data'),
  VEXO_CRON_DIR: path.join(root, 'cron') };
delete env.LOG_LEVEL;
delete env.V_RUN_GUI;

const children = [];
// Starts a program and resolves with the first match of re in its output (bounded wait).
function start(exe, args, re) {
  return new Promise((resolve, reject) => {
    const p = spawn(exe, args, { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(p);
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${exe} did not start: ${out}`)), 30000);
    const on = (b) => {
      out += b;
      const m = out.match(re);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    p.stdout.on('data', on);
    p.stderr.on('data', on);
    p.on('exit', (code) => reject(new Error(`${exe} ended (${code}): ${out}`)));
  });
}
function cleanup() {
  for (const c of children) c.kill('SIGTERM');
  fs.rmSync(root, { recursive: true, force: true });
}
function check(cond, msg) { if (!cond) throw new Error('check failed: ' + msg); }
async function until(what, fn, ms = 120000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('timed out waiting for ' + what);
}
function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { const f = findFile(p, name); if (f) return f; } else if (e.name === name) return p;
  }
  return null;
}

let browser;
try {
  const serverUrl = await start(refserver, ['--data', path.join(root, 'server'), '--listen', '127.0.0.1:0', '--admin'], /listening on (\S+)/);
  const base = await start(vexo, ['runHttp', '--privileged', '-v', '--listen', '127.0.0.1:0'], /Running on (http:\/\/\S+)/);
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on('dialog', (d) => d.accept());
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });

  // No user yet: the interface opens; create the administrator, then log in as them.
  await page.goto(base + '/#/users');
  await page.fill('#user-name', 'admin');
  await page.fill('#user-pass', 'admin-pw');
  for (const k of ['allow_config', 'allow_restore', 'allow_admin']) await page.check('#user-' + k);
  await page.click('#user-save');
  // From now on the API wants a token: the interface asks for a login.
  await page.waitForSelector('#login-user');
  await page.fill('#login-user', 'admin');
  await page.fill('#login-pass', 'wrong');
  await page.click('#login-submit');
  await page.waitForSelector('#login-error:has-text("don\'t match")');
  await page.fill('#login-pass', 'admin-pw');
  await shot('login');
  await page.click('#login-submit');
  await page.waitForSelector('#jobs');

  // A new job, registered with the server.
  await page.fill('#new-job-id', 'web1');
  await page.fill('#new-job-label', 'Web job');
  await page.click('#add-job');
  await page.waitForSelector('[data-job="web1"]');
  await shot('jobs');
  await page.goto(base + '/#/job/web1/register');
  await page.fill('#reg-server', serverUrl);
  await page.fill('#reg-name', 'ui-machine');
  await page.fill('#reg-key', 'demo');
  await page.click('#reg-submit');
  await page.waitForSelector('#reg-result:has-text("Registered")');

  // Select the source folder by opening the tree down to it and ticking its box.
  await page.goto(base + '/#/job/web1/selection');
  await page.waitForSelector('#sel-tree [data-node="/"]');
  const parts = src.split('/').filter(Boolean);
  let p = '';
  await page.click('#sel-tree [data-node="/"] .toggle');
  for (const part of parts.slice(0, -1)) {
    p += '/' + part;
    await page.waitForSelector(`#sel-tree [data-node="${p}"]`);
    await page.click(`#sel-tree [data-node="${p}"] .toggle`);
  }
  await page.waitForSelector(`#sel-tree [data-node="${src}"]`);
  await page.check(`#sel-tree [data-node="${src}"] input`);
  await page.waitForSelector(`#sel-tree [data-node="${src}"][data-state="selected"]`);
  await page.waitForSelector(`#sel-list li:has-text("${src}")`);
  await page.waitForSelector(`#sel-tree [data-node="${path.dirname(src)}"][data-state="contains"]`);
  check(await page.$eval(`#sel-tree [data-node="${path.dirname(src)}"] input`, (b) => b.indeterminate), 'parent box is indeterminate');
  await shot('selection');

  // Schedule: save a time and read it back.
  await page.goto(base + '/#/job/web1/schedule');
  await page.fill('#sch-hour', '22');
  await page.fill('#sch-min', '30');
  await page.click('#save-schedule');
  await page.waitForSelector('#toast:has-text("Saved")');
  await page.reload();
  check((await page.inputValue('#sch-hour')) === '22', 'hour saved');

  // Back up now, and watch the bar reach the end.
  await page.goto(base + '/#/job/web1/run');
  await page.click('#run-backup');
  await page.waitForSelector('#progress[data-operation="backup"][data-end="1"]', { timeout: 180000 });
  await page.waitForSelector('#progress-pct:has-text("100%")');
  check((await page.textContent('#progress-label')).includes('Backup OK'), 'backup ended OK');
  await shot('backup-progress');

  await page.goto(base + '/#/job/web1/history');
  await page.waitForSelector('#stats tr:nth-child(2)');
  await shot('history');

  // Find the file in the restore tree and restore it into a folder.
  await page.goto(base + '/#/job/web1/restore');
  await page.waitForSelector('#resto-tree .node');
  await page.click('#resto-tree .node .toggle');
  let file = null;
  for (let i = 0; i < 40 && !file; i++) {
    file = await page.$('#resto-tree [data-name="hello.txt"]');
    if (file) break;
    const closed = await page.$$('#resto-tree .toggle:text-is("▸")');
    if (!closed.length) await page.waitForTimeout(200); else await closed[0].click();
    await page.waitForTimeout(150);
  }
  check(file, 'hello.txt in the restore tree');
  await file.$eval('input', (b) => b.click());
  await file.$eval('.name', (n) => n.click());
  await page.waitForSelector('#versions tr:nth-child(2)');
  await page.fill('#resto-dest', dest);
  await shot('restore');
  await page.click('#resto-go');
  const restored = await until('the restored file', () => {
    const f = findFile(dest, 'hello.txt');
    return f && fs.readFileSync(f, 'utf8') === 'hello from the browser test\n' ? f : null;
  });
  console.log('restored', restored);

  // A user who may only restore: configuration controls are disabled and refused.
  await page.goto(base + '/#/users');
  await page.fill('#user-name', 'rest');
  await page.fill('#user-pass', 'rest-pw');
  await page.check('#user-allow_restore');
  await page.click('#user-save');
  await page.waitForSelector('[data-user="rest"]');
  await shot('users');
  await page.click('#logout');
  await page.fill('#login-user', 'rest');
  await page.fill('#login-pass', 'rest-pw');
  await page.click('#login-submit');
  await page.waitForSelector('#jobs');
  check(await page.isHidden('#nav-users'), 'users screen hidden');
  check(await page.isDisabled('#add-job'), 'add job disabled');
  await page.goto(base + '/#/job/web1/run');
  await page.waitForSelector('#run-backup');
  check(await page.isDisabled('#run-backup'), 'backup button disabled');
  await page.goto(base + '/#/job/web1/restore');
  await page.waitForSelector('#resto-go');
  check(!(await page.isDisabled('#resto-go')), 'restore allowed');
  const refused = await page.evaluate(async () => {
    const t = sessionStorage.getItem('vexo.token');
    const r = await fetch('/jobs/web1/run_backup', { headers: { Authorization: 'Bearer ' + t } });
    const u = await fetch('/credentials', { headers: { Authorization: 'Bearer ' + t } });
    return [r.status, u.status];
  });
  check(refused[0] === 403 && refused[1] === 403, 'configuration refused: ' + refused);
  await shot('restore-only-user');
  console.log('browser test passed; screenshots in', shots);
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  cleanup();
}
