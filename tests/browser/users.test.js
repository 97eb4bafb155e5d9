// Users in the browser: the login form by name and password, a viewer held
// to reading, an admin reading the audit log of what was done.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let store;
let server;
let browser;
const passwords = {};

async function addUser(name, role) {
  const result = await h.run(h.REPORT_BIN, ['user', 'add', name, '--role', role, '--out', store]);
  assert.equal(result.code, 0, result.stderr);
  passwords[name] = result.stdout.trim().split('\n').pop();
  assert.match(passwords[name], /^[0-9a-f]{32}$/);
}

async function logIn(page, name, password, loaded) {
  await h.open(page, server.url + '/login', 'login');
  await page.type('form.password input[name=name]', name);
  await page.type('form.password input[name=password]', password);
  await page.click('form.password button[type=submit]');
  await page.waitForSelector(`body[data-loaded="${loaded}"]`, { timeout: 30000 });
}

before(async () => {
  store = h.tempDir('vexil-users-');
  await h.seed(store, ['--issues', '2', '--events', '4']);
  await addUser('ann', 'admin');
  await addUser('bob', 'viewer');
  // No console_token: the users alone make the console ask for a login.
  server = await h.startConsoleOnly(store, {});
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

test('a viewer logs in by name and password, reads, and may not resolve', { timeout: 60000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await logIn(page, 'bob', 'not the password', 'login-failed');
  assert.equal(await page.$eval('#failed', (e) => e.textContent), "That name and password are not a user's.");
  assert.equal(await page.$eval('form.password input[name=password]', (e) => e.value), '');

  await page.type('form.password input[name=password]', passwords.bob);
  await Promise.all([page.waitForNavigation(), page.click('form.password button[type=submit]')]);
  await page.waitForSelector('body[data-loaded="issues"]');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), '2 issues');
  const id = await page.$eval('#issues tbody tr[data-id]', (tr) => tr.dataset.id);
  const answer = await page.evaluate(async (issue) => {
    const response = await fetch(`/api/issues/${issue}/resolve`, { method: 'POST', headers: { 'X-Console-Session': localStorage.getItem('vexil-console-session') } });
    return { status: response.status, body: await response.json() };
  }, id);
  assert.equal(answer.status, 403);
  assert.equal(answer.body.error, 'a viewer may not do that');

  await page.goto(server.url + '/audit', { waitUntil: 'load' });
  await page.waitForSelector('body[data-loaded="failed"]');
  assert.equal(await page.$eval('#error', (e) => e.textContent), 'a viewer may not do that');
  const expected = (p) => p.includes('status of 401') || p.includes('status of 403');
  assert.deepEqual(page.problems.filter((p) => !expected(p)), []);
});

test("an admin reads the audit log: the users added, the refused login, by name", { timeout: 60000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await logIn(page, 'ann', passwords.ann, 'issues');
  await h.open(page, server.url + '/audit', 'audit');
  const rows = await page.$$eval('#audit tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1, 4).map((td) => td.textContent)));
  assert.deepEqual(rows.find((r) => r[1] === 'login failed'), ['bob', 'login failed', 'bob']);
  assert.deepEqual(rows.filter((r) => r[1] === 'user add').map((r) => r[2]).sort(), ['ann as admin', 'bob as viewer']);
  assert.ok(rows.every((r) => r.every((text) => !text.includes(passwords.ann) && !text.includes(passwords.bob))));
  assert.deepEqual(page.problems, []);
});
