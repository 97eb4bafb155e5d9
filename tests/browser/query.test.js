// The issue list's query box over a seeded store: terms narrow the list as
// the store's whole list says they should, free text ranks, and a wrong
// query says where beside the box.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let server;
let browser;
let everyOpenIssue;
let ids;

before(async () => {
  const store = h.tempDir('vexil-query-');
  await h.seed(store, ['--issues', '120', '--events', '3000']);
  ids = await h.seed(store, ['--fixtures']);
  server = await h.startConsoleOnly(store);
  everyOpenIssue = (await (await fetch(server.url + '/api/issues?status=open&limit=1000')).json()).issues;
  assert.ok(everyOpenIssue.length > 120, `${everyOpenIssue.length} issues`);
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

async function rows(page) {
  return page.$$eval('#issues tbody tr[data-id]', (trs) => trs.map((tr) => ({
    id: Number(tr.dataset.id),
    kind: tr.dataset.kind,
    app: tr.children[1].textContent,
    title: tr.querySelector('.title a').textContent,
  })));
}

async function search(page, text) {
  await page.$eval('input[name=query]', (input) => { input.value = ''; });
  await page.type('input[name=query]', text);
  // The marker of the answer before: waited for anew, so that the rows read
  // are this query's.
  await page.$eval('body', (body) => { delete body.dataset.loaded; });
  await Promise.all([
    page.waitForFunction((q) => new URLSearchParams(location.search).get('query') === q, {}, text),
    page.click('#filters button[type=submit]'),
  ]);
  await page.waitForFunction(() => document.body.dataset.loaded === 'issues');
}

test('terms narrow the list to the issues the whole list says they should', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  const cases = [
    { query: 'kind:crash,core-dump app:AGENT-1*', keep: (i) => ['crash', 'core-dump'].includes(i.kind) && /^agent-1/i.test(i.app) },
    { query: 'kind:error app:agent-6', keep: (i) => i.kind === 'error' && i.app === 'agent-6' },
    { query: 'last-seen:<1h', keep: (i) => i.last_seen_ms >= Date.now() - 3600 * 1000 - 60000 },
  ];
  for (const c of cases) {
    await search(page, c.query);
    const expected = everyOpenIssue.filter(c.keep).map((i) => i.id).sort((a, b) => a - b);
    assert.ok(expected.length > 0, `${c.query}: the seed has matches`);
    await page.waitForFunction((n) => document.querySelector('#summary').textContent.startsWith(`${n} issue`), {}, expected.length);
    assert.deepEqual((await rows(page)).map((r) => r.id).sort((a, b) => a - b), expected.slice(0, 50), c.query);
    // The box keeps the query after the answer, as the address does.
    assert.equal(await page.$eval('input[name=query]', (i) => i.value), c.query);
    if (c === cases[0]) await h.screenshot(page, 'console-issues-query.png');
  }
  assert.deepEqual(page.problems, []);
});

test('free text finds titles and record members, best match first', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/?query=' + encodeURIComponent('Parser::Read'), 'issues');
  const found = await rows(page);
  assert.equal(found[0].title, 'SIGSEGV in Parser::Read');
  assert.match(await page.$eval('#summary', (e) => e.textContent), /best match first$/);
  // A word of every seeded issue's record, with a kind: ranked, and every
  // row of that kind.
  await search(page, 'kind:last-log seeded problem');
  const logs = await rows(page);
  assert.ok(logs.length > 0 && logs.every((r) => r.kind === 'last-log'));
  // Markup in a query is text: it finds nothing and runs nothing.
  await search(page, '<img src=x onerror=alert(1)>');
  await page.waitForFunction(() => document.querySelector('#summary').textContent.startsWith('No issues'));
  assert.deepEqual(page.problems, []);
});

test('a wrong query says where and what was expected, beside the box', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  await search(page, 'kind:crash version:>=');
  await page.waitForSelector('#query-error:not([hidden])');
  assert.equal(await page.$eval('#query-error', (e) => e.textContent), 'query: at 22: expected a version (digits, letters and . - _ + ~), not ""');
  assert.equal(await page.$eval('#error', (e) => e.hidden), true, 'the page itself did not fail');
  assert.equal(await page.$$eval('#issues tbody tr[data-id]', (r) => r.length), 0);
  // A state the store does not keep is refused by name.
  await search(page, 'is:frozen');
  await page.waitForFunction(() => document.querySelector('#query-error').textContent.includes('cannot filter by is:frozen'));
  // Mended, the list comes back and the message goes.
  await search(page, 'kind:crash');
  await page.waitForSelector('#query-error[hidden]');
  assert.ok((await rows(page)).length > 0);
  // The browser logs each refused request; nothing else went wrong.
  assert.deepEqual(page.problems.filter((p) => !/status of 400/.test(p)), []);
});

test('an issue shows its events by tag, and a value lists the issues that have it', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/issue?id=${ids.described_issue}`, 'issue');
  await page.waitForSelector('#facets .facet');
  const facets = await page.$$eval('#facets .facet', (boxes) => Object.fromEntries(boxes.map((box) => [
    box.dataset.tag,
    [...box.querySelectorAll('tr')].map((tr) => [...tr.children].filter((td) => !td.classList.contains('share')).map((td) => td.textContent).join(' ')),
  ])));
  // Five events: two from one Debian host, one from another, one Ubuntu,
  // one whose description is markup (shown as text).
  assert.deepEqual(facets.distribution, [
    'Debian GNU/Linux 12 (bookworm) 60% 3',
    "<img src=x onerror=alert('distribution')> 20% 1",
    'Ubuntu 22.04.3 LTS 20% 1',
  ]);
  assert.deepEqual(facets.cpus, ['4 40% 2', '8 40% 2', '2 20% 1']);
  assert.deepEqual(facets.arch, ['x86_64 80% 4', 'aarch64 20% 1']);
  assert.deepEqual(facets.app, ['seed-agent 100% 5']);
  assert.deepEqual(page.problems, []);
  await h.screenshot(page, 'console-issue-facets.png');

  // A value is a query of the issue list that finds this issue.
  await Promise.all([page.waitForNavigation(), page.click('#facets .facet[data-tag=distribution] a')]);
  await page.waitForSelector('body[data-loaded="issues"]');
  assert.equal(await page.$eval('input[name=query]', (i) => i.value), 'distribution:"Debian GNU/Linux 12 (bookworm)"');
  // Those of the two Debian hosts, as the host filter lists them.
  const expected = new Set();
  for (const host of [10, 11]) {
    const uuid = `5eed0000-0000-4000-8000-${String(host).padStart(12, '0')}`;
    const answer = await (await fetch(`${server.url}/api/issues?status=open&limit=1000&host=${uuid}`)).json();
    for (const issue of answer.issues) expected.add(issue.id);
  }
  assert.ok(expected.has(ids.described_issue));
  await page.waitForFunction((n) => document.querySelector('#summary').textContent.startsWith(`${n} issue`), {}, expected.size);
  const listed = (await rows(page)).map((r) => r.id).sort((a, b) => a - b);
  assert.deepEqual(listed, [...expected].sort((a, b) => a - b).slice(0, 50));
  assert.deepEqual(page.problems, []);
});
