// What each role sees, and an admin managing the team in the console: the
// pages show only what the caller's role may do; a new password or token is
// shown once and works at once.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let store;
let server;
let browser;
let issue;
const passwords = {};

async function addUser(name, role) {
  const result = await h.run(h.REPORT_BIN, ['user', 'add', name, '--role', role, '--out', store]);
  assert.equal(result.code, 0, result.stderr);
  passwords[name] = result.stdout.trim().split('\n').pop();
}

// A page of a browser context of its own: its own storage, so its own login.
async function loggedIn(name, password) {
  const context = await browser.createBrowserContext();
  const page = await h.watchedPage(context, server.url);
  await h.open(page, server.url + '/login', 'login');
  await page.type('form.password input[name=name]', name);
  await page.type('form.password input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('form.password button[type=submit]')]);
  await page.waitForSelector('body[data-loaded="issues"]', { timeout: 30000 });
  return page;
}

function shown(page, selector) {
  return page.$eval(selector, (e) => e.getClientRects().length > 0);
}

before(async () => {
  store = h.tempDir('vexil-roles-');
  await h.seed(store, ['--issues', '2', '--events', '4']);
  await addUser('ann', 'admin');
  await addUser('max', 'member');
  await addUser('vic', 'viewer');
  server = await h.startConsoleOnly(store, {});
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

test('each role sees only what it may do', { timeout: 120000 }, async () => {
  const cases = [
    { name: 'vic', resolve: false, admin: false },
    { name: 'max', resolve: true, admin: false },
    { name: 'ann', resolve: true, admin: true },
  ];
  for (const c of cases) {
    const page = await loggedIn(c.name, passwords[c.name]);
    issue = issue || await page.$eval('#issues tbody tr[data-id]', (tr) => tr.dataset.id);
    assert.equal(await shown(page, 'header nav a[data-nav="users"]'), c.admin, `${c.name}: Users link`);
    assert.equal(await shown(page, 'header nav a[data-nav="audit"]'), c.admin, `${c.name}: Audit link`);
    assert.equal(await shown(page, 'header nav a[data-nav="alerts"]'), true, `${c.name}: Alerts link`);
    await h.open(page, `${server.url}/issue?id=${issue}`, 'issue');
    assert.equal(await shown(page, '#resolve'), c.resolve, `${c.name}: resolve button`);
    assert.equal(await shown(page, '#reopen'), false, `${c.name}: reopen of an open issue`);
    await page.goto(server.url + '/users', { waitUntil: 'load' });
    await page.waitForSelector(`body[data-loaded="${c.admin ? 'users' : 'failed'}"]`, { timeout: 30000 });
    if (!c.admin) assert.equal(await page.$eval('#error', (e) => e.textContent), `a ${c.name === 'vic' ? 'viewer' : 'member'} may not do that`);
    const refused = (p) => !c.admin && p.includes('status of 403');
    assert.deepEqual(page.problems.filter((p) => !refused(p)), [], c.name);
    await page.browserContext().close();
  }
});

test('an admin adds a user, who logs in with the password shown once; a new role, a token, its revocation', { timeout: 120000 }, async () => {
  const page = await loggedIn('ann', passwords.ann);
  await h.open(page, server.url + '/users', 'users');
  assert.deepEqual(await page.$$eval('#users tbody tr', (trs) => trs.map((tr) => tr.dataset.user)), ['ann', 'max', 'vic']);
  // Not oneself: the admin's own role and removal are not offered.
  assert.equal(await page.$eval('tr[data-user="ann"] select.role', (e) => e.disabled), true);
  assert.equal(await page.$eval('tr[data-user="ann"] button.remove', (e) => e.disabled), true);

  await page.type('#add input[name=name]', 'eve');
  await page.select('#add select[name=role]', 'member');
  await page.click('#add button[type=submit]');
  await page.waitForSelector('tr[data-user="eve"]', { timeout: 30000 });
  assert.equal(await page.$eval('#secret-what', (e) => e.textContent), 'The password of eve, member');
  const password = await page.$eval('#secret-value', (e) => e.textContent);
  assert.match(password, /^[0-9a-f]{32}$/);

  const eve = await loggedIn('eve', password);
  await h.open(eve, `${server.url}/issue?id=${issue}`, 'issue');
  assert.equal(await shown(eve, '#resolve'), true);

  // Made a viewer: the session already open loses the button on its next load.
  await page.select('tr[data-user="eve"] select.role', 'viewer');
  await page.waitForFunction(() => document.querySelector('tr[data-user="eve"] select.role').value === 'viewer');
  await h.open(eve, `${server.url}/issue?id=${issue}`, 'issue');
  assert.equal(await shown(eve, '#resolve'), false);

  await page.select('tr[data-user="eve"] select.scope', 'read');
  await page.click('tr[data-user="eve"] button.create-token');
  await page.waitForSelector('tr[data-user="eve"] .token', { timeout: 30000 });
  const token = await page.$eval('#secret-value', (e) => e.textContent);
  assert.match(token, /^vxt_/);
  const asToken = () => eve.evaluate(async (secret) => (await fetch('/api/me', { headers: { Authorization: `Bearer ${secret}` } })).status, token);
  assert.equal(await asToken(), 200);
  assert.ok(!(await page.$eval('#users', (e) => e.textContent)).includes(token), 'the list never shows a token');
  await h.screenshot(page, 'users.png');

  await page.click('tr[data-user="eve"] button.revoke');
  await page.waitForFunction(() => !document.querySelector('tr[data-user="eve"] .token'));
  assert.equal(await asToken(), 401);

  await page.click('tr[data-user="eve"] button.remove');
  await page.waitForFunction(() => !document.querySelector('tr[data-user="eve"]'));

  await h.open(page, server.url + '/audit', 'audit');
  const rows = await page.$$eval('#audit tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1, 3).map((td) => td.textContent).join(' ')));
  for (const action of ['user add', 'user role', 'token create', 'token revoke', 'user remove']) {
    assert.ok(rows.includes(`ann ${action}`), `${action} by ann in ${rows}`);
  }
  const text = await page.$eval('#audit', (e) => e.textContent);
  assert.ok(!text.includes(password) && !text.includes(token));
  await h.screenshot(page, 'audit.png');
  const expected = (p) => p.includes('status of 401');
  assert.deepEqual(page.problems, []);
  assert.deepEqual(eve.problems.filter((p) => !expected(p)), []);
});

test('off loopback behind a TLS proxy, named users alone are the logins, without console_token', { timeout: 60000 }, async () => {
  const dir = h.tempDir('vexil-roles-proxy-');
  const out = require('node:path').join(dir, 'out');
  const added = await h.run(h.REPORT_BIN, ['user', 'add', 'ann', '--role', 'admin', '--out', out]);
  assert.equal(added.code, 0, added.stderr);
  const password = added.stdout.trim().split('\n').pop();
  const settings = h.settingsFile(dir, '', 'console_behind_proxy = yes\n');
  const started = await h.startProcess(h.REPORT_BIN, ['serve', '--listen', '127.0.0.1:0', '--conf', settings.file, '--out', out, '--console', '0.0.0.0:0'],
    [/console on http:\/\/0\.0\.0\.0:(\d+)\//]);
  assert.doesNotMatch(started.errors(), /console_token/);
  const origin = `http://127.0.0.1:${started.matches[0][1]}`;
  // The proxy speaks HTTPS to the browser: the page's origin is https.
  const tls = { Origin: `https://127.0.0.1:${started.matches[0][1]}` };
  assert.equal((await fetch(origin + '/api/me')).status, 401);
  const login = await fetch(origin + '/login', {
    method: 'POST',
    headers: Object.assign({ 'Content-Type': 'application/x-www-form-urlencoded' }, tls),
    body: new URLSearchParams({ name: 'ann', password }).toString(),
  });
  assert.equal(login.status, 200);
  const { session } = await login.json();
  const me = await fetch(origin + '/api/me', { headers: { 'X-Console-Session': session } });
  assert.deepEqual(await me.json(), { user: 'ann', role: 'admin' });
});
