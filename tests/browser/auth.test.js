// Who gets in: the console token as a bearer header or through the login
// form's session, carried in a header, and no console off loopback without a token.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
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

// A server on another port of 127.0.0.1 that records the cookies it is sent.
async function otherLocalServer() {
  const seen = [];
  const other = http.createServer((request, response) => {
    seen.push(request.headers.cookie || '');
    response.end('<!doctype html><title>other</title><p>another local server</p>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${other.address().port}/`, seen, close: () => new Promise((resolve) => { other.close(resolve); other.closeAllConnections(); }) };
}

test('the login form lets in with the token only, and the session reaches no other local port', { timeout: 60000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await page.goto(server.url + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => location.pathname === '/login' && document.body.dataset.loaded === 'login', { timeout: 30000 });

  // The form fits a 400 px window.
  await page.setViewport({ width: 400, height: 800 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'login at 400 px');
  await page.setViewport({ width: 1400, height: 1000 });
  await page.type('form.token input[name=token]', 'not the token at all, but long enough');
  await page.click('form.token button[type=submit]');
  await page.waitForSelector('body[data-loaded="login-failed"]', { timeout: 30000 });
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.$eval('#failed', (e) => e.hidden), false);
  assert.equal((await page.cookies()).length, 0);

  await page.type('form.token input[name=token]', token);
  await Promise.all([page.waitForNavigation(), page.click('form.token button[type=submit]')]);
  await page.waitForSelector('body[data-loaded="issues"]');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), '3 issues');
  assert.equal(await page.$eval('form.logout', (f) => f.hidden), false);
  // No cookie at all: the session is in this origin's storage, sent in a header.
  assert.deepEqual(await page.cookies(), []);
  const session = await page.evaluate(() => localStorage.getItem('vexil-console-session'));
  assert.match(session, /^[0-9a-f]{64}$/);
  assert.ok(!session.includes(token));

  // The page's own POST carries the session and its origin.
  const id = await page.$eval('#issues tbody tr[data-id]', (tr) => tr.dataset.id);
  const status = await page.evaluate(async (issue) => (await fetch(`/api/issues/${issue}/resolve`, {
    method: 'POST', headers: { 'X-Console-Session': localStorage.getItem('vexil-console-session') } })).status, id);
  assert.equal(status, 200);
  // The same session from another origin is refused.
  const forged = await fetch(`${server.url}/api/issues/${id}/reopen`, { method: 'POST', headers: { 'X-Console-Session': session, Origin: 'http://attacker.example' } });
  assert.equal(forged.status, 403);
  const check = await fetch(`${server.url}/api/issues/${id}`, { headers: { Authorization: 'Bearer ' + token } });
  assert.equal((await check.json()).issue.status, 'resolved');

  // Logged in, the operator opens a page of another local server: it gets nothing of the session.
  const other = await otherLocalServer();
  const otherOrigin = other.url.replace(/\/$/, '');
  try {
    await page.goto(other.url, { waitUntil: 'load' });
    assert.equal(await page.$eval('p', (e) => e.textContent), 'another local server');
    assert.ok(other.seen.length >= 1, 'the other server was visited');
    for (const cookie of other.seen) assert.ok(!cookie.includes(session), `sent: ${cookie}`);
    assert.equal(await page.evaluate(() => localStorage.getItem('vexil-console-session')), null, "that origin's storage is its own");
  } finally {
    await other.close();
  }

  await h.open(page, server.url + '/', 'issues');
  await Promise.all([page.waitForNavigation(), page.click('form.logout button')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.evaluate(() => localStorage.getItem('vexil-console-session')), null);
  const after = await fetch(server.url + '/api/issues', { headers: { 'X-Console-Session': session } });
  assert.equal(after.status, 401);
  // The 401s that sent the page to the login and refused the wrong token,
  // and the visit elsewhere, are this test's own doing.
  const expected = (p) => p.includes('the server responded with a status of 401') || p.startsWith(`request elsewhere: ${otherOrigin}/`);
  assert.deepEqual(page.problems.filter((p) => !expected(p)), []);
});

test('a link that needs a login goes on to its page after it, and only to a page of the console', { timeout: 90000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const id = (await (await fetch(server.url + '/api/issues', { headers: { Authorization: 'Bearer ' + token } })).json()).issues[0].id;
  const cases = [
    [`/issue?id=${id}`, `/issue?id=${id}`],
    ['/hosts?offset=0', '/hosts?offset=0'],
    ['/login?next=//attacker.example/', '/'],
    ['/login?next=' + encodeURIComponent('https://attacker.example/issue?id=1'), '/'],
    ['/login?next=' + encodeURIComponent('/\\attacker.example/'), '/'],
    ['/login?next=' + encodeURIComponent('/login?next=/hosts'), '/'],
  ];
  for (const [asked, landed] of cases) {
    // The login page asks nothing of the API: a quiet place to log out.
    await page.goto(server.url + '/login', { waitUntil: 'load' });
    await page.evaluate(() => localStorage.clear());
    await page.goto(server.url + asked, { waitUntil: 'load' });
    await page.waitForFunction(() => location.pathname === '/login' && document.body.dataset.loaded === 'login', { timeout: 30000 });
    await page.type('form.token input[name=token]', token);
    await Promise.all([page.waitForNavigation(), page.click('form.token button[type=submit]')]);
    await page.waitForFunction(() => document.body.dataset.loaded && document.body.dataset.loaded !== 'login', { timeout: 30000 });
    const url = new URL(page.url());
    assert.equal(url.origin, server.url, asked);
    assert.equal(url.pathname + url.search, landed, asked);
    assert.notEqual(await page.evaluate(() => document.body.dataset.loaded), 'failed', asked);
  }
  assert.deepEqual(page.problems.filter((p) => !p.includes('the server responded with a status of 401')), []);
});

test('a console on a non-loopback address in clear text, with an unusable token, or with nobody to log in refuses to start', { timeout: 60000 }, async () => {
  const dir = h.tempDir('vexil-refuse-');
  const cases = [
    ['0.0.0.0:0', '', /in clear text/],
    ['[::]:0', '', /in clear text/],
    ['0.0.0.0:0', 'console_token = short-token\n', /console_token is shorter/],
    // TLS from a proxy, but no user in the store and no token.
    ['0.0.0.0:0', 'console_behind_proxy = yes\n', /nobody would have to log in/],
  ];
  for (const [address, tokenLine, refusal] of cases) {
    const conf = `${dir}/refuse.conf`;
    require('node:fs').writeFileSync(conf, `payload_key = abcdefgh\n${tokenLine}`, { mode: 0o600 });
    const result = await h.run(h.REPORT_BIN, ['console', '--conf', conf, '--out', store, '--console', address], { timeout: 20000 });
    assert.equal(result.code, 1, `${address} ${tokenLine}: ${result.stdout}`);
    assert.match(result.stderr, refusal);
    assert.doesNotMatch(result.stdout, /console on/);
    assert.doesNotMatch(result.stderr, /short-token/);
  }
});
