// The console over PostgreSQL: the same issues as over SQLite for the same
// reports, a core dump's frames and bytes, markup shown as text.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

// 40 seeded issues and the fixtures' 8.
const ISSUES = 48;
let sqlite;
let postgres;
let ids;
let sqliteIds;
let browser;

before(async () => {
  const url = await h.startPostgres();
  const blobs = h.tempDir('vexil-pg-blobs-');
  const pgStore = ['--store', url, '--blobs', blobs];
  const dir = h.tempDir('vexil-sqlite-');
  await h.seed(pgStore, ['--issues', '40', '--events', '400']);
  await h.seed(dir, ['--issues', '40', '--events', '400']);
  ids = await h.seed(pgStore, ['--fixtures']);
  sqliteIds = await h.seed(dir, ['--fixtures']);
  postgres = await h.startConsoleOnly(pgStore);
  sqlite = await h.startConsoleOnly(dir);
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

async function byTitle(server) {
  const answer = await (await fetch(`${server.url}/api/issues?limit=1000`)).json();
  return new Map(answer.issues.map((i) => [i.title, { kind: i.kind, app: i.app, count: i.count, hosts: i.hosts, trend: i.trend.reduce((a, b) => a + b, 0) }]));
}

test('both backends give the console the same issues', { timeout: 120000 }, async () => {
  const [fromPostgres, fromSqlite] = [await byTitle(postgres), await byTitle(sqlite)];
  assert.equal(fromPostgres.size, ISSUES);
  assert.deepEqual([...fromPostgres.entries()].sort(), [...fromSqlite.entries()].sort());
  // The same tags and shares, and the same issues for a query.
  const facets = async (server, id) => (await (await fetch(`${server.url}/api/issues/${id}/facets`)).json()).facets;
  assert.deepEqual(await facets(postgres, ids.described_issue), await facets(sqlite, sqliteIds.described_issue));
  const titles = async (server, query) => (await (await fetch(`${server.url}/api/issues?limit=1000&query=${encodeURIComponent(query)}`)).json()).issues.map((i) => i.title);
  for (const query of ['os:debian cpus:8', 'kind:crash,core-dump app:SEED*', 'Parser::Read', 'version:>=5.1 is:unresolved']) {
    const [p, q] = [await titles(postgres, query), await titles(sqlite, query)];
    assert.ok(p.length > 0, query);
    assert.deepEqual(p, q, query);
  }
});

test('over PostgreSQL a core dump shows its frames and downloads its bytes, and markup stays text', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, postgres.url);
  await h.open(page, postgres.url + '/', 'issues');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), `${ISSUES} issues`);
  await h.open(page, `${postgres.url}/issue?id=${ids.dump_issue}`, 'issue');
  assert.match(await page.$eval('.thread.crashing', (e) => e.innerText), /Parser::Read\(\)\s+parser\.cpp:42/);
  const bytes = await page.evaluate(async (id) => Array.from(new Uint8Array(await (await fetch(`/api/events/${id}/download`)).arrayBuffer())), ids.dump);
  assert.deepEqual(Buffer.from(bytes), Buffer.from('\x7fELF seeded core\0\x01\x02\xff', 'latin1'));
  await h.open(page, `${postgres.url}/issue?id=${ids.hostile_issue}`, 'issue');
  assert.equal(await page.$eval('#title', (e) => e.textContent), "<script>alert('title')</script><img src=x onerror=alert('title')>");
  assert.equal(await page.$$eval('main img, main script', (list) => list.length), 0);
  assert.deepEqual(page.problems, []);
});
