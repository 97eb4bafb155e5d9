// Triage in the console over a seeded store: an issue's own changes and
// history, bulk changes on the list (the rows ticked, every issue of the
// filter), and the versions page in version order.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let server;
let browser;

before(async () => {
  const store = h.tempDir('vexil-triage-');
  await h.seed(store, ['--issues', '40', '--events', '800']);
  await h.seed(store, ['--fixtures']);
  server = await h.startConsoleOnly(store);
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

async function apiJson(path) {
  const response = await fetch(server.url + path);
  assert.equal(response.status, 200, path);
  return response.json();
}

const stateText = (page) => page.$eval('#triage-state', (e) => e.textContent);

test('an issue is triaged from its page and keeps its history', { timeout: 120000 }, async () => {
  const id = (await apiJson('/api/issues?status=open&limit=1')).issues[0].id;
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/issue?id=${id}`, 'issue');
  assert.equal(await page.$eval('#history', (e) => e.textContent), 'No changes yet.');
  assert.match(await page.$eval('#version-span', (e) => e.textContent), /^First seen in .+, last seen in .+\.$/);
  const perVersion = await page.$$eval('#versions li', (lis) => lis.map((li) => li.dataset.events));
  assert.ok(perVersion.length > 0 && perVersion.every((n) => /^\d+ events?$/.test(n)), perVersion.join(' '));

  await page.type('#triage input[name=version]', '5.1.0');
  await page.click('#triage button[data-action=resolve]');
  await page.waitForFunction(() => document.querySelector('#triage-state').textContent.startsWith('Resolved in 5.1.0'));
  assert.equal(await page.$eval('#status', (e) => e.textContent), 'resolved');

  // A comment is text, whatever it holds.
  const hostile = '<img src=x onerror=alert(1)> fixed in the next build';
  await page.type('#comment-text', hostile);
  await page.click('#comment button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#history li').length === 2);
  assert.equal(await page.$eval('#history li:last-child .comment-text', (e) => e.textContent), hostile);
  assert.equal(await page.$$eval('#history img', (i) => i.length), 0);
  assert.equal(await page.$eval('#comment-text', (e) => e.value), '');

  await page.type('#triage input[name=events]', '2');
  await page.click('#triage button[data-action=ignore]');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'ignored');
  assert.match(await stateText(page), /^Ignored until 2 more events\./);

  await page.click('#triage input[name=assignee]', { clickCount: 3 });
  await page.type('#triage input[name=assignee]', 'max');
  await page.click('#triage button[data-action=assign]');
  await page.waitForFunction(() => document.querySelector('#triage-state').textContent.endsWith('Assigned to max.'));

  // Kept in the store: a reload shows the same history, oldest first.
  await h.open(page, `${server.url}/issue?id=${id}`, 'issue');
  const entries = await page.$$eval('#history li', (items) => items.map((li) => li.textContent));
  assert.equal(entries.length, 4);
  assert.match(entries[0], /resolve in version 5\.1\.0$/);
  assert.match(entries[1], /commented/);
  assert.match(entries[2], /ignore for 2 more events$/);
  assert.match(entries[3], /assign max$/);
  const audit = await apiJson('/api/audit?limit=20');
  const actions = audit.entries.map((r) => r.action).filter((a) => a.startsWith('triage '));
  assert.deepEqual(actions, ['triage assign', 'triage ignore', 'triage comment', 'triage resolve']);
  assert.deepEqual(page.problems, []);
});

test('the list changes the ticked rows, or every issue its filter matches', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/?kind=error`, 'issues');
  const ticked = await page.$$eval('#issues tbody tr[data-id]', (trs) => trs.slice(0, 2).map((tr) => Number(tr.dataset.id)));
  assert.equal(ticked.length, 2);
  for (const id of ticked) await page.click(`#issues tbody tr[data-id="${id}"] input.pick`);
  assert.equal(await page.$eval('#selected-count', (e) => e.textContent), '2');
  await page.select('#bulk select[name=action]', 'ignore');
  await page.click('#bulk-selected');
  await page.waitForFunction(() => document.querySelector('#bulk-result').textContent === '2 issues changed.');
  // Ignored issues leave the unresolved list, and the ignored list has them.
  await page.waitForFunction((gone) => gone.every((id) => !document.querySelector(`#issues tbody tr[data-id="${id}"]`)), {}, ticked);
  const ignored = (await apiJson('/api/issues?status=ignored&limit=100')).issues.map((i) => i.id);
  for (const id of ticked) assert.ok(ignored.includes(id), `${id} in ${ignored}`);

  // Every issue of the filter, beyond the page shown.
  const matching = (await apiJson('/api/issues?kind=error&status=open&limit=1')).total;
  assert.ok(matching > 2, `${matching} open error issues`);
  await h.open(page, `${server.url}/?kind=error&limit=2`, 'issues');
  await page.select('#bulk select[name=action]', 'resolve');
  await page.click('#bulk-matching');
  await page.waitForFunction((n) => document.querySelector('#bulk-result').textContent === `${n} issues changed.`, {}, matching);
  assert.equal((await apiJson('/api/issues?kind=error&status=open&limit=1')).total, 0);
  assert.ok((await apiJson('/api/issues?status=open&limit=1')).total > 0, 'other kinds are left open');
  assert.deepEqual(page.problems, []);
});

test('the versions page lists versions newest first in version order', { timeout: 120000 }, async () => {
  const data = await apiJson('/api/versions?since=30d');
  const page = await h.watchedPage(browser, server.url);
  await page.setViewport({ width: 1100, height: 700 });
  await h.open(page, `${server.url}/versions`, 'versions');
  const shown = await page.$$eval('#versions tbody tr[data-version]', (trs) => trs.map((tr) => ({
    version: tr.dataset.version,
    text: tr.querySelector('td.version').textContent,
    events: Number(tr.querySelector('td.events').textContent),
    links: tr.querySelectorAll('a').length,
    bars: tr.querySelectorAll('svg rect').length,
  })));
  assert.deepEqual(shown.map((r) => r.version), data.versions.map((v) => v.version).reverse());
  const order = shown.map((r) => r.version);
  assert.ok(order.indexOf('5.2.0') < order.indexOf('5.1.0') && order.indexOf('5.1.0') < order.indexOf('5.0.0'), order.join(' '));
  // An agent's version is text, never a link.
  const hostile = shown.find((r) => r.version.startsWith('javascript:'));
  assert.ok(hostile, order.join(' '));
  assert.equal(hostile.text, hostile.version);
  assert.ok(shown.every((r) => r.links === 0));
  assert.ok(shown.filter((r) => r.events > 0).every((r) => r.bars > 0));
  await h.screenshot(page, 'console-versions.png');
  assert.deepEqual(page.problems, []);
});

test('an issue is merged into another and an event split off', { timeout: 120000 }, async () => {
  const open = (await apiJson('/api/issues?status=open&limit=2')).issues;
  assert.equal(open.length, 2);
  const [from, into] = open;
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/issue?id=${from.id}`, 'issue');
  await page.type('#triage input[name=into]', `i${into.id}`);
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('#merge')]);
  await page.waitForSelector('body[data-loaded="issue"]', { timeout: 30000 });
  assert.equal(new URL(page.url()).searchParams.get('id'), String(into.id));
  const merged = await page.$$eval('#history li', (items) => items.map((li) => li.textContent));
  assert.match(merged[merged.length - 1], new RegExp(`merge i${from.id} `));
  const gone = await fetch(`${server.url}/api/issues/${from.id}`);
  assert.equal(gone.status, 404);
  assert.equal((await apiJson(`/api/issues/${into.id}`)).issue.count, from.count + into.count);

  await page.waitForSelector('#events tbody button.split');
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click('#events tbody button.split')]);
  await page.waitForSelector('body[data-loaded="issue"]', { timeout: 30000 });
  const own = Number(new URL(page.url()).searchParams.get('id'));
  assert.notEqual(own, into.id);
  assert.equal((await apiJson(`/api/issues/${own}`)).issue.count, 1);
  assert.match(await page.$eval('#history li:last-child', (li) => li.textContent), new RegExp(`split e\\d+ from i${into.id}$`));
  assert.deepEqual(page.problems, []);
});
