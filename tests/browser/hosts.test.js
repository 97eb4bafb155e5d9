// A fleet's hosts in the console: searched, sorted and paged, each with a
// link to its issues; an issue's affected hosts a page at a time.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let server;
let browser;

before(async () => {
  const store = h.tempDir('vexil-hosts-');
  await h.seed(store, ['--issues', '30', '--events', '2000']);
  server = await h.startConsoleOnly(store, {});
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

const keys = (page) => page.$$eval('#hosts tbody tr[data-key]', (trs) => trs.map((tr) => tr.dataset.key));
const apiHosts = async (query) => (await fetch(`${server.url}/api/hosts?limit=1000&${query}`)).json();

test('the hosts page searches in any case, sorts by each column both ways, and keeps it in the address', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/hosts', 'hosts');
  const all = await apiHosts('');
  assert.ok(all.total > 100, `${all.total} seeded hosts`);

  // Typed in capitals, found in the lower-case UUIDs.
  const needle = '5EED0000-0000-4000-8000-00000000001';
  const wanted = all.hosts.filter((host) => host.key.includes(needle.toLowerCase())).map((host) => host.key);
  assert.ok(wanted.length > 1 && wanted.length < 50, `${wanted.length} hosts match`);
  await page.type('#search input[name=q]', needle);
  await page.click('#search button[type=submit]');
  await page.waitForFunction((n) => document.querySelector('#summary').textContent.startsWith(`${n} host`), {}, wanted.length);
  assert.deepEqual((await keys(page)).sort(), wanted.sort());
  assert.equal(await page.evaluate(() => location.search), `?q=${needle}`);

  // A part of an address finds hosts by their last IP.
  const ip = '198.51.100.7';
  const byIp = await apiHosts(`q=${ip}`);
  assert.ok(byIp.total > 0 && byIp.total < all.total);
  await h.open(page, `${server.url}/hosts?q=${ip}`, 'hosts');
  assert.ok((await page.$eval('#summary', (e) => e.textContent)).startsWith(`${byIp.total} host`));
  const shownIps = await page.$$eval('#hosts tbody tr[data-key]', (trs) => trs.map((tr) => tr.cells[1].textContent));
  assert.equal(shownIps.length, Math.min(50, byIp.total));
  assert.ok(shownIps.every((text) => text.includes(ip)), shownIps.join(' '));
  // Pattern characters are themselves.
  await h.open(page, server.url + '/hosts?q=' + encodeURIComponent('5eed%_'), 'hosts');
  assert.equal(await page.$eval('#hosts tbody', (e) => e.textContent), 'No host matches.');

  const cases = [
    { column: 'host', order: 'asc', key: (x) => x.key },
    { column: 'host', order: 'desc', key: (x) => x.key },
    { column: 'ip', order: 'asc', key: (x) => x.last_ip },
    { column: 'first_seen', order: 'desc', key: (x) => x.first_seen_ms },
    { column: 'last_seen', order: 'asc', key: (x) => x.last_seen_ms },
  ];
  for (const c of cases) {
    await h.open(page, `${server.url}/hosts?sort=${c.column}&order=${c.order}`, 'hosts');
    const expected = all.hosts.slice().sort((a, b) => {
      const [x, y] = c.order === 'asc' ? [c.key(a), c.key(b)] : [c.key(b), c.key(a)];
      return x < y ? -1 : x > y ? 1 : (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
    });
    const shown = (await keys(page)).map((key) => c.key(all.hosts.find((host) => host.key === key)));
    assert.deepEqual(shown, expected.slice(0, 50).map(c.key), `${c.column} ${c.order}`);
    assert.equal(await page.$eval(`th button[data-sort=${c.column}] + .arrow`, (e) => e.textContent), c.order === 'asc' ? '\u2191' : '\u2193');
  }
  // A click on a heading sorts by it, a second click the other way.
  await h.open(page, server.url + '/hosts', 'hosts');
  await page.click('th button[data-sort=host]');
  await page.waitForFunction(() => location.search === '?sort=host&order=asc');
  await page.waitForFunction(() => document.querySelector('th button[data-sort=host] + .arrow').textContent === '\u2191');
  await page.click('th button[data-sort=host]');
  await page.waitForFunction(() => location.search === '?sort=host&order=desc');
  await page.waitForFunction((first) => document.querySelector('#hosts tbody tr').dataset.key === first, {}, all.hosts.map((x) => x.key).sort().pop());
  await h.screenshot(page, 'console-hosts-sorted.png');
  assert.deepEqual(page.problems, []);
});

test('a host links to its issues, and an issue pages its affected hosts', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const all = await apiHosts('');
  const host = all.hosts[0];
  await h.open(page, `${server.url}/host?key=${encodeURIComponent(host.key)}`, 'host');
  await Promise.all([page.waitForNavigation(), page.click('#issues-link a')]);
  await page.waitForSelector('body[data-loaded="issues"]');
  const expected = await (await fetch(`${server.url}/api/issues?host=${encodeURIComponent(host.key)}&status=all&limit=500`)).json();
  assert.ok(expected.total > 0);
  assert.equal(await page.$eval('#summary', (e) => e.textContent), `${expected.total} issue${expected.total === 1 ? '' : 's'}`);
  assert.equal(await page.$eval('input[name=host]', (e) => e.value), host.key);

  // The issue with the most hosts: more than one page of them.
  const issues = await (await fetch(`${server.url}/api/issues?status=all&sort=hosts&limit=1`)).json();
  const issue = issues.issues[0];
  assert.ok(issue.hosts > 50, `${issue.hosts} hosts`);
  await h.open(page, `${server.url}/issue?id=${issue.id}`, 'issue');
  const hostRows = () => page.$$eval('#hosts tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  const first = await hostRows();
  assert.equal(first.length, 50);
  assert.equal(await page.$eval('#hosts-pager .position', (e) => e.textContent), `1\u201350 of ${issue.hosts}`);
  await page.click('#hosts-pager .next');
  await page.waitForFunction(() => document.querySelector('#hosts-pager .position').textContent.startsWith('51\u2013'));
  const second = await hostRows();
  assert.equal(second.length, Math.min(50, issue.hosts - 50));
  assert.equal(new Set([...first, ...second]).size, first.length + second.length, 'no host on both pages');
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight < 6000), 'the page stays short');
  assert.deepEqual(page.problems, []);
});
