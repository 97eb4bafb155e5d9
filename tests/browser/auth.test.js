// Who gets in: the console token as a bearer header or through the login
// form's session cookie, and no console off loopback without a token.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const token = h.randomText(40);
let store;
let server;
let browser;

before(async () => {
  store = h.tempDir('vexil-auth-');
  await h.seed(store, ['--issues', '3', '--events', '10']);
  server = await h.startConsoleOnly(store, { token });
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

test('a wrong or missing token gets 401, the right one the issues', { timeout: 60000 }, async () => {
  for (const authorization of [undefined, 'Bearer ' + token.slice(1), 'Bearer ' + token + 'x', 'Basic ' + token, 'Bearer ']) {
    const response = await fetch(server.url + '/api/issues', { headers: authorization ? { Authorization: authorization } : {} });
    assert.equal(response.status, 401, String(authorization));
    assert.match(response.headers.get('www-authenticate'), /^Bearer/);
    assert.deepEqual(Object.keys(await response.json()), ['error']);
  }
  const response = await fetch(server.url + '/api/issues', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal(response.status, 200);
  assert.equal((await response.json()).total, 3);
});

test('the login form lets in with the token only, and a session cannot be used cross-site', { timeout: 60000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await page.goto(server.url + '/', { waitUntil: 'load' });
  assert.equal(new URL(page.url()).pathname, '/login');

  await page.type('input[name=token]', 'not the token at all, but long enough');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/login?failed=1');
  assert.equal(await page.$eval('#failed', (e) => e.hidden), false);
  assert.equal((await page.cookies()).length, 0);

  await page.type('input[name=token]', token);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  await page.waitForSelector('body[data-loaded="issues"]');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), '3 issues');
  assert.equal(await page.$eval('form.logout', (f) => f.hidden), false);
  const [cookie] = await page.cookies();
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.ok(!cookie.value.includes(token));

  // The page's own POST carries the cookie and its origin.
  const id = await page.$eval('#issues tbody tr[data-id]', (tr) => tr.dataset.id);
  const status = await page.evaluate(async (issue) => (await fetch(`/api/issues/${issue}/resolve`, { method: 'POST' })).status, id);
  assert.equal(status, 200);
  // The same cookie from another origin is refused.
  const forged = await fetch(`${server.url}/api/issues/${id}/reopen`, { method: 'POST', headers: { Cookie: `${cookie.name}=${cookie.value}`, Origin: 'http://attacker.example' } });
  assert.equal(forged.status, 403);
  const check = await fetch(`${server.url}/api/issues/${id}`, { headers: { Authorization: 'Bearer ' + token } });
  assert.equal((await check.json()).issue.status, 'resolved');

  await Promise.all([page.waitForNavigation(), page.click('form.logout button')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  const after = await fetch(server.url + '/api/issues', { headers: { Cookie: `${cookie.name}=${cookie.value}` } });
  assert.equal(after.status, 401);
  assert.deepEqual(page.problems, []);
});

test('a console on a non-loopback address without a usable token refuses to start', { timeout: 60000 }, async () => {
  const dir = h.tempDir('vexil-refuse-');
  for (const [address, tokenLine] of [['0.0.0.0:0', ''], ['[::]:0', ''], ['0.0.0.0:0', 'console_token = short-token\n']]) {
    const conf = `${dir}/refuse.conf`;
    require('node:fs').writeFileSync(conf, `payload_key = abcdefgh\n${tokenLine}`, { mode: 0o600 });
    const result = await h.run(h.REPORT_BIN, ['console', '--conf', conf, '--out', store, '--console', address], { timeout: 20000 });
    assert.equal(result.code, 1, `${address} ${tokenLine}: ${result.stdout}`);
    assert.match(result.stderr, /console_token/);
    assert.doesNotMatch(result.stdout, /console on/);
    assert.doesNotMatch(result.stderr, /short-token/);
  }
});
