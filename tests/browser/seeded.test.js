// The console over a seeded store: list, filters, sorting, paging, the
// processed core dump, the memory summary, downloads, hostile texts.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// The seeded issues and the fixtures' issues, as the store counts them.
let ISSUES;
let server;
let ids;
let browser;

before(async () => {
  const store = h.tempDir('vexil-seeded-');
  await h.seed(store, ['--issues', '120', '--events', '3000']);
  ids = await h.seed(store, ['--fixtures']);
  server = await h.startConsoleOnly(store);
  ISSUES = (await (await fetch(server.url + '/api/issues?status=all&limit=1')).json()).total;
  assert.ok(ISSUES > 120, `${ISSUES} issues`);
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

async function rows(page) {
  return page.$$eval('#issues tbody tr[data-id]', (trs) => trs.map((tr) => ({
    id: Number(tr.dataset.id),
    kind: tr.dataset.kind,
    count: Number(tr.querySelector('.count').textContent),
    title: tr.querySelector('.title a').textContent,
  })));
}

test('the issue list filters, sorts and pages', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), `${ISSUES} issues`);
  const first = await rows(page);
  assert.equal(first.length, 50);
  assert.equal(await page.$$eval('#issues tbody tr svg.trend', (s) => s.length), 50);

  await page.select('select[name=kind]', 'core-dump');
  await Promise.all([page.waitForFunction(() => location.search.includes('kind=core-dump')), page.click('#filters button[type=submit]')]);
  await page.waitForFunction((all) => document.querySelector('#summary').textContent !== `${all} issues`, {}, ISSUES);
  const dumps = await rows(page);
  assert.ok(dumps.length > 0 && dumps.length < 50, `${dumps.length} core-dump issues`);
  assert.ok(dumps.every((r) => r.kind === 'core-dump'));
  assert.equal(await page.$eval('#summary', (e) => e.textContent), `${dumps.length} issues`);

  await page.type('input[name=text]', 'Parser');
  await page.click('#filters button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#summary').textContent === '1 issue');
  assert.deepEqual((await rows(page)).map((r) => r.title), ['SIGSEGV in Parser::Read']);

  // A time range counts the events in it.
  await h.open(page, server.url + '/?since=1h', 'issues');
  assert.equal(await page.$eval('th button[data-sort=count]', (b) => b.textContent), 'In range');
  const recent = await rows(page);
  assert.ok(recent.length >= 4 && recent.every((r) => r.count >= 1), 'the fixtures of the last minutes');
  const api = await (await fetch(server.url + '/api/issues?since=1h')).json();
  assert.deepEqual(recent.map((r) => r.count), api.issues.map((i) => i.range_count));

  await h.open(page, server.url + '/', 'issues');
  await page.click('th button[data-sort=count]');
  await page.waitForFunction(() => location.search.includes('sort=count'));
  await page.waitForSelector('th button.sorted[data-sort=count]');
  const byCount = await rows(page);
  for (let i = 1; i < byCount.length; i += 1) assert.ok(byCount[i - 1].count >= byCount[i].count, 'descending counts');
  await page.click('#next');
  await page.waitForFunction(() => document.querySelector('#position').textContent.startsWith('51–100'));
  const second = await rows(page);
  assert.equal(second.length, 50);
  assert.ok(second[0].count <= byCount[49].count);
  assert.equal(new Set([...byCount, ...second].map((r) => r.id)).size, 100, 'no issue on both pages');
  await page.goBack();
  await page.waitForFunction(() => document.querySelector('#position').textContent.startsWith('1–50'));
  assert.deepEqual(page.problems, []);
});

test('the host list comes a page at a time with a pager', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/hosts', 'hosts');
  const all = await (await fetch(server.url + '/api/hosts?limit=1000')).json();
  assert.ok(all.total > 100, `${all.total} seeded hosts`);
  assert.equal(await page.$eval('#summary', (e) => e.textContent), `${all.total} hosts`);
  const keys = () => page.$$eval('#hosts tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
  assert.deepEqual(await keys(), all.hosts.slice(0, 50).map((host) => host.key));
  assert.equal(await page.$eval('#pager .position', (e) => e.textContent), `1\u201350 of ${all.total}`);
  assert.equal(await page.$eval('#pager .prev', (b) => b.disabled), true);

  await page.click('#pager .next');
  await page.waitForFunction(() => document.querySelector('#pager .position').textContent.startsWith('51\u2013'));
  assert.equal(await page.evaluate(() => location.search), '?offset=50');
  assert.deepEqual(await keys(), all.hosts.slice(50, 100).map((host) => host.key));
  await h.screenshot(page, 'console-hosts-pager.png');

  // The address keeps the page: a reload, and back, show the same rows.
  const last = Math.floor((all.total - 1) / 50) * 50;
  await h.open(page, `${server.url}/hosts?offset=${last}`, 'hosts');
  assert.deepEqual(await keys(), all.hosts.slice(last).map((host) => host.key));
  assert.equal(await page.$eval('#pager .next', (b) => b.disabled), true);
  await page.click('#pager .prev');
  await page.waitForFunction((at) => document.querySelector('#pager .position').textContent.startsWith(`${at + 1}\u2013`), {}, last - 50);

  // A host's reports say how many there are in all.
  const busiest = all.hosts.reduce((a, b) => (Object.values(a.counts).reduce((x, y) => x + y, 0) >= Object.values(b.counts).reduce((x, y) => x + y, 0) ? a : b));
  const reports = Object.values(busiest.counts).reduce((x, y) => x + y, 0);
  await h.open(page, `${server.url}/host?key=${encodeURIComponent(busiest.key)}`, 'host');
  const shown = await page.$$eval('#events tbody tr', (trs) => trs.length);
  assert.equal(await page.$eval('#shown', (e) => e.textContent), `${shown} of ${reports} shown`);
  assert.deepEqual(page.problems, []);
});

test('a processed core dump shows its threads, frames and a download of its bytes', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/issue?id=${ids.dump_issue}`, 'issue');
  const text = await page.$eval('#latest', (e) => e.innerText);
  assert.match(text, /SIGSEGV \(11\)/);
  assert.match(text, /seed-agent --rules \/etc\/vexil/);
  const crashing = await page.$eval('.thread.crashing', (e) => e.innerText);
  assert.match(crashing, /Thread 4243 parser \(crashing\)/);
  assert.match(crashing, /Parser::Read\(\)\s+parser\.cpp:42\s+seed-agent \+ 0x1234/);
  assert.match(crashing, /main\s+main\.cpp:7/);

  const downloads = h.tempDir('vexil-downloads-');
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const done = new Promise((resolve) => session.on('Browser.downloadProgress', (e) => { if (e.state === 'completed') resolve(e); }));
  await page.click('a.download');
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('no download in 30 s')), 30000); });
  await Promise.race([done, late]).finally(() => clearTimeout(timer));
  const files = fs.readdirSync(downloads);
  assert.deepEqual(files, ['seed-agent_b1797897600_g3f2c9e1_core.4242']);
  const content = fs.readFileSync(path.join(downloads, files[0]));
  assert.deepEqual(content, Buffer.from('\x7fELF seeded core\0\x01\x02\xff', 'latin1'));
  await h.screenshot(page, 'console-core-dump.png');
  assert.deepEqual(page.problems, []);
});

test('a frame shows the lines of source around it as text, its own line marked', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await h.open(page, `${server.url}/event?id=${ids.dump}`, 'event');
  const blocks = await page.$$eval('.thread.crashing pre.source', (pres) => pres.map((pre) => ({
    lines: [...pre.querySelectorAll('.line')].map((l) => l.textContent),
    marked: [...pre.querySelectorAll('.line.at')].map((l) => l.textContent),
    elements: pre.querySelectorAll('script, img').length,
  })));
  assert.equal(blocks.length, 1, 'only the frame with context has a block');
  assert.deepEqual(blocks[0].lines, [
    '    40  void Parser::Read() {',
    "    41      // <script>alert('source')</script>",
    "    42      *cursor = '\\0'; <img src=x onerror=alert('line')>",
    '    43  }',
  ]);
  assert.deepEqual(blocks[0].marked, [blocks[0].lines[2]], 'line 42, the frame\'s, is marked');
  assert.equal(blocks[0].elements, 0, 'markup in a source line stays text');
  // The block sits under its own frame: the row before it is Parser::Read's.
  const above = await page.$eval('.thread.crashing tr.context', (tr) => tr.previousElementSibling.innerText);
  assert.match(above, /Parser::Read\(\)\s+parser\.cpp:42/);
  assert.deepEqual(dialogs, []);
  await h.screenshot(page, 'console-core-dump-source.png');
  assert.deepEqual(page.problems, []);
});

test('a memory map shows its summary and a log tail its lines', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/event?id=${ids.map}`, 'event');
  const map = await page.$eval('#event', (e) => e.innerText);
  assert.match(map, /Rss\s+48213 kB/);
  assert.match(map, /Anonymous Rss\s+30001 kB/);
  assert.match(map, /\[heap\]\s+65536\s+28000/);
  await h.open(page, `${server.url}/event?id=${ids.tail}`, 'event');
  const tail = await page.$eval('#event', (e) => e.innerText);
  assert.match(tail, /Log tail\s+3 lines/);
  assert.equal(await page.$eval('pre.logtail', (e) => e.textContent), 'line one\nline two\nline three\n');
  assert.deepEqual(page.problems, []);
});

test('texts that are markup show as text and run nothing', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const visits = [
    ['/', 'issues'],
    [`/issue?id=${ids.hostile_issue}`, 'issue'],
    [`/event?id=${ids.hostile}`, 'event'],
    ['/hosts', 'hosts'],
    [`/host?key=${encodeURIComponent("<img src=x onerror=alert('uuid')>")}`, 'host'],
    ['/server', 'server'],
  ];
  for (const [where, loaded] of visits) {
    await h.open(page, server.url + where, loaded);
    const found = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      images: document.querySelectorAll('img').length,
      svgInjected: document.querySelectorAll('main svg[onload], main svg:not([role])').length,
      handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
      scriptLinks: [...document.querySelectorAll('a[href]')].filter((a) => !a.getAttribute('href').startsWith('/')).map((a) => a.getAttribute('href')),
      bold: document.querySelectorAll('main b').length,
    }));
    assert.deepEqual(found, { scripts: ['/static/app.js'], images: 0, svgInjected: 0, handlers: 0, scriptLinks: [], bold: 0 }, where);
  }
  await h.open(page, `${server.url}/issue?id=${ids.hostile_issue}`, 'issue');
  assert.equal(await page.$eval('#title', (e) => e.textContent), "<script>alert('title')</script><img src=x onerror=alert('title')>");
  const shown = await page.$eval('#latest', (e) => e.innerText);
  for (const text of ["<img src=x onerror=alert('uuid')>", "javascript:alert('version')", "<svg onload=alert('name')>",
    "<a href=\"javascript:alert('info')\">click</a>", "<script>alert('bt')</script>", '<b>SIGABRT</b> (6)',
    "<img src=x onerror=alert('thread')>", "<script>alert('frame')</script>", "javascript:alert('file')"]) {
    assert.ok(shown.includes(text), `shown as text: ${text}`);
  }
  // The host link carries the hostile UUID only as an encoded query value.
  const hrefs = await page.$$eval('#hosts a', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(hrefs, ['/host?key=' + encodeURIComponent("<img src=x onerror=alert('uuid')>")]);
  assert.deepEqual(page.problems, []);
});

// Resolves an issue from the page, as its button does, and reopens it when done.
async function withResolved(page, id, body) {
  const post = (action) => page.evaluate(async (issue, what) => (await fetch(`/api/issues/${issue}/${what}`, { method: 'POST' })).status, id, action);
  assert.equal(await post('resolve'), 200);
  try {
    await body();
  } finally {
    assert.equal(await post('reopen'), 200);
  }
}

test('the list shows unresolved issues unless the status filter asks for others', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  await withResolved(page, ids.map_issue, async () => {
    const cases = [
      ['/', 'unresolved', ISSUES - 1, false],
      ['/?status=all', 'all', ISSUES, true],
      ['/?status=resolved', 'resolved', 1, true],
    ];
    for (const [where, shown, total, listed] of cases) {
      await h.open(page, server.url + where, 'issues');
      const select = await page.$eval('select[name=status]', (s) => s.options[s.selectedIndex].textContent);
      assert.equal(select, shown, where);
      assert.equal(await page.$eval('#summary', (e) => e.textContent), `${total} issue${total === 1 ? '' : 's'}`, where);
      const found = await page.$(`#issues tr[data-id="${ids.map_issue}"]`);
      assert.equal(Boolean(found), listed, where);
    }
    // Choosing "all" in the form puts it in the address; Reset goes back to unresolved.
    await h.open(page, server.url + '/', 'issues');
    await page.select('select[name=status]', 'all');
    await Promise.all([page.waitForFunction(() => location.search.includes('status=all')), page.click('#filters button[type=submit]')]);
    await page.waitForFunction((all) => document.querySelector('#summary').textContent === `${all} issues`, {}, ISSUES);
  });
  assert.deepEqual(page.problems, []);
});

test('with a time range the columns that are of all time say so', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const headings = () => page.$$eval('#issues thead th', (ths) => ths.map((th) => th.querySelector('button') ? th.querySelector('button').textContent : th.textContent));
  const cases = [
    ['/', ['Kind', 'App', 'Title', 'Count', 'Hosts', 'First seen', 'Last seen', 'Last 14 days'], true],
    ['/?since=7d', ['Kind', 'App', 'Title', 'In range', 'Hosts, all time', 'First seen, all time', 'Last seen, all time', 'Last 14 days'], false],
  ];
  for (const [where, expected, noteHidden] of cases) {
    await h.open(page, server.url + where, 'issues');
    assert.deepEqual(await headings(), expected, where);
    assert.equal(await page.$eval('#range-note', (e) => e.hidden), noteHidden, where);
  }
  // The ranged row's hosts are the issue's all-time hosts, as the heading says.
  const api = await (await fetch(server.url + '/api/issues?since=7d&status=open&limit=1&sort=hosts')).json();
  const [top] = api.issues;
  await h.open(page, server.url + '/?since=7d&sort=hosts', 'issues');
  assert.equal(await page.$eval(`#issues tr[data-id="${top.id}"] .hosts`, (e) => Number(e.textContent)), top.hosts);
  assert.deepEqual(page.problems, []);
});

test('an issue\'s latest event and its events go by the time received, not by id', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/issue?id=${ids.late_issue}`, 'issue');
  const latest = await page.$eval('#latest', (e) => e.innerText);
  assert.match(latest, new RegExp(`Event\\s+${ids.late_newest}\\n`));
  assert.match(latest, /Client version\s+newest/);
  const listed = await page.$$eval('#events tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
  assert.deepEqual(listed, [`#${ids.late_newest}`, `#${ids.late_imported}`]);
  // A page of one, then the next past it: each event once, newest first.
  const first = await (await fetch(`${server.url}/api/issues/${ids.late_issue}/events?limit=1`)).json();
  const second = await (await fetch(`${server.url}/api/issues/${ids.late_issue}/events?limit=1&before=${first.next_before}`)).json();
  assert.deepEqual([...first.events, ...second.events].map((e) => e.id), [ids.late_newest, ids.late_imported]);
  assert.deepEqual(page.problems, []);
});

test('kind badges have a style of their own, whatever the kind is called', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  const badges = await page.$$eval('#issues tbody .kind', (spans) => Object.fromEntries(spans.map((s) => {
    const style = getComputedStyle(s);
    return [s.textContent, { color: style.color, padding: style.padding, radius: style.borderRadius, font: style.fontSize }];
  })));
  assert.deepEqual(Object.keys(badges).sort(), ['core-dump', 'crash', 'error', 'kill-self', 'last-log', 'memory-map']);
  const alert = await page.$eval('#error', (e) => getComputedStyle(e).color);
  for (const [kind, style] of Object.entries(badges)) {
    assert.deepEqual(style, badges['last-log'], kind);
    assert.notEqual(style.color, alert, kind);
  }
  assert.deepEqual(page.problems, []);
});

// The parts of main that a reader sees.
function visibleParts(page) {
  return page.$$eval('main > *', (parts) => parts.filter((p) => p.getClientRects().length > 0).map((p) => p.id || p.className || p.tagName));
}

test('a missing issue or event shows its error alone', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  for (const [where, message] of [['/issue?id=999999', /no issue 999999/], ['/event?id=999999', /no event 999999/], ['/issue?id=x', /no issue id/]]) {
    await h.open(page, server.url + where, 'failed');
    assert.match(await page.$eval('#error', (e) => e.textContent), message, where);
    assert.deepEqual(await visibleParts(page), ['error', 'back'], where);
  }
  // The 404s are what the test asked for.
  assert.deepEqual(page.problems.filter((p) => !p.includes('status of 404')), []);
});

test('an empty list says none and shows no pager; one page shows none either', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/?text=' + encodeURIComponent('no title has this'), 'issues');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), 'No issues: none matches the filters.');
  assert.equal(await page.$eval('#issues tbody', (e) => e.innerText.trim()), 'No issue matches.');
  assert.equal(await page.$eval('nav.pager', (e) => e.getClientRects().length), 0);
  assert.doesNotMatch(await page.$eval('main', (e) => e.innerText), /0\u20130|of 0/);
  await h.open(page, server.url + '/?text=Parser', 'issues');
  assert.equal(await page.$eval('#summary', (e) => e.textContent), '1 issue');
  assert.equal(await page.$eval('nav.pager', (e) => e.getClientRects().length), 0);
  await h.open(page, server.url + '/', 'issues');
  assert.equal(await page.$eval('nav.pager', (e) => e.getClientRects().length), 1);
  assert.deepEqual(page.problems, []);
});

test('the sorted column shows its direction with an arrow', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const arrows = () => page.$$eval('#issues th', (ths) => ths.filter((th) => th.querySelector('.arrow')).map((th) => [th.querySelector('button').dataset.sort, th.querySelector('.arrow').textContent]));
  await h.open(page, server.url + '/', 'issues');
  assert.deepEqual(await arrows(), [['count', ''], ['hosts', ''], ['first_seen', ''], ['last_seen', '\u2193']]);
  await page.click('th button[data-sort=count]');
  await page.waitForFunction(() => location.search.includes('order=desc') && document.querySelector('th button[data-sort=count] + .arrow').textContent !== '');
  assert.deepEqual(await arrows(), [['count', '\u2193'], ['hosts', ''], ['first_seen', ''], ['last_seen', '']]);
  await page.click('th button[data-sort=count]');
  await page.waitForFunction(() => location.search.includes('order=asc') && document.querySelector('th button[data-sort=count] + .arrow').textContent === '\u2191');
  assert.deepEqual(await arrows(), [['count', '\u2191'], ['hosts', ''], ['first_seen', ''], ['last_seen', '']]);
  assert.deepEqual(page.problems, []);
});

test('the issue chart shows an older issue\'s last events, fits its box and keeps its bucket in the address', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  const bars = () => page.$eval('#chart svg', (svg) => Number(svg.dataset.total));
  const cases = [
    [`/issue?id=${ids.quiet_issue}`, 'hour', 3, /^No events in the last 48 hours: these are the 48 hours up to the last event, .+ UTC\.$/],
    [`/issue?id=${ids.quiet_issue}&bucket=day`, 'day', 3, null],
    [`/issue?id=${ids.late_issue}&bucket=day`, 'day', 2, null],
  ];
  for (const [where, bucket, total, note] of cases) {
    await h.open(page, server.url + where, 'issue');
    assert.equal(await page.$eval('.toggle button.current', (b) => b.dataset.bucket), bucket, where);
    assert.equal(await bars(), total, where);
    const shown = await page.$eval('#chart-note', (e) => (e.hidden ? null : e.textContent));
    if (note) assert.match(shown, note, where);
    else assert.equal(shown, null, where);
  }
  // The chart takes its box's width, at any window width.
  for (const width of [1400, 900]) {
    await page.setViewport({ width, height: 900 });
    await page.waitForFunction(() => Math.abs(document.querySelector('#chart svg').getBoundingClientRect().width - document.querySelector('#chart').clientWidth) <= 1);
  }
  await page.setViewport({ width: 1400, height: 1000 });
  // The choice goes into the address and stays across a reload.
  await h.open(page, `${server.url}/issue?id=${ids.quiet_issue}`, 'issue');
  await page.click('.toggle button[data-bucket=day]');
  await page.waitForFunction(() => location.search.includes('bucket=day') && document.querySelector('.toggle button.current').dataset.bucket === 'day');
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('body[data-loaded="issue"]');
  assert.equal(await page.$eval('.toggle button.current', (b) => b.dataset.bucket), 'day');
  await page.click('.toggle button[data-bucket=hour]');
  await page.waitForFunction(() => !location.search.includes('bucket') && document.querySelector('.toggle button.current').dataset.bucket === 'hour');
  assert.deepEqual(page.problems, []);
});

test('every page is usable in a 400 px window: no page scrolls sideways, tables scroll in their box', { timeout: 180000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await page.setViewport({ width: 400, height: 800 });
  const visits = [
    ['/', 'issues'],
    [`/issue?id=${ids.dump_issue}`, 'issue'],
    [`/issue?id=${ids.hostile_issue}`, 'issue'],
    [`/event?id=${ids.dump}`, 'event'],
    [`/event?id=${ids.map}`, 'event'],
    [`/event?id=${ids.tail}`, 'event'],
    ['/hosts', 'hosts'],
    [`/host?key=${encodeURIComponent('5eed0000-0000-4000-8000-000000000001')}`, 'host'],
    ['/server', 'server'],
  ];
  try {
    for (const [where, loaded] of visits) {
      await h.open(page, server.url + where, loaded);
      const sizes = await page.evaluate(() => ({ document: document.documentElement.scrollWidth, window: window.innerWidth }));
      assert.ok(sizes.document <= sizes.window, `${where}: ${sizes.document} px wide in a ${sizes.window} px window`);
      // Titles break between words, not every few letters: no title cell narrower than a word or two.
      const narrow = await page.$$eval('td.title', (tds) => tds.filter((td) => td.getClientRects().length && td.clientWidth < 120).length);
      assert.equal(narrow, 0, `${where}: title cells under 120 px`);
    }
    await h.open(page, server.url + '/', 'issues');
    await h.screenshot(page, 'console-seeded-issues-400px.png');
  } finally {
    await page.setViewport({ width: 1400, height: 1000 });
  }
  assert.deepEqual(page.problems, []);
});

// Clicks a download link and gives the file's name and bytes.
async function download(page, selector) {
  const dir = h.tempDir('vexil-downloads-');
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
  const done = new Promise((resolve) => session.on('Browser.downloadProgress', (e) => { if (e.state === 'completed') resolve(); }));
  await page.click(selector);
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('no download in 30 s')), 30000); });
  await Promise.race([done, late]).finally(() => clearTimeout(timer));
  await session.detach();
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1, files.join(' '));
  return { name: files[0], content: fs.readFileSync(path.join(dir, files[0])) };
}

test('a log tail shows its text decoded, newest line in view; numbers say what they mean; a memory map downloads by host and time', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/event?id=${ids.long_tail}`, 'event');
  const event = (await (await fetch(`${server.url}/api/events/${ids.long_tail}`)).json()).event;
  const shown = await page.$eval('#event', (e) => e.innerText);
  assert.ok(!shown.includes(event.record.logdata.slice(0, 40)), 'no Base64 on the page');
  assert.match(shown, /logdata\s+\d+ characters of Base64: the log tail above/);
  assert.match(shown, /error_no\s+2 \(last-log: the log tail\)/);
  const tail = await page.$eval('pre.logtail', (pre) => {
    const box = pre.getBoundingClientRect();
    const range = document.createRange();
    range.setStart(pre.firstChild, pre.textContent.lastIndexOf('tail line 300'));
    range.setEnd(pre.firstChild, pre.textContent.length - 1);
    const last = range.getBoundingClientRect();
    return { scrolls: pre.scrollHeight > pre.clientHeight, lastInView: last.top >= box.top && last.bottom <= box.bottom + 1, firstLine: pre.textContent.split('\n')[0] };
  });
  assert.deepEqual(tail, { scrolls: true, lastInView: true, firstLine: '2026-12-31 23:10 INFO tail line 1' });
  const raw = await download(page, 'a.download');
  assert.match(raw.content.toString(), /^2026-12-31 23:10 INFO tail line 1\n[^]*tail line 300\n$/);

  // Kill reasons and error numbers with their meaning, known or the agent's own.
  const killSelf = (await (await fetch(`${server.url}/api/issues?kind=kill-self&limit=1`)).json()).issues[0];
  await h.open(page, `${server.url}/issue?id=${killSelf.id}`, 'issue');
  assert.match(await page.$eval('#latest', (e) => e.innerText), /Kill reason\s+17 \(the agent's own reason; no meaning known here\)/);

  await h.open(page, `${server.url}/event?id=${ids.map}`, 'event');
  const map = await download(page, 'a.download');
  assert.match(map.name, /^smaps-5eed0000-0000-4000-8000-000000000001-\d{8}T\d{6}Z$/);
  assert.match(map.content.toString(), /seed-agent\n$/);
  assert.deepEqual(page.problems, []);
});

test('a core dump lists the crashing thread first, every thread in one column layout, long signatures cut', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, `${server.url}/event?id=${ids.dump}`, 'event');
  const threads = await page.$$eval('.thread', (boxes) => boxes.map((box) => ({ crashing: box.classList.contains('crashing'), heading: box.querySelector('h3').textContent })));
  assert.deepEqual(threads, [{ crashing: true, heading: 'Thread 4243 parser (crashing)' }, { crashing: false, heading: 'Thread 4242 seed-agent' }]);
  const columns = await page.$$eval('.thread table.frames', (tables) => tables.map((t) => [...t.querySelectorAll('thead th')].map((th) => Math.round(th.getBoundingClientRect().width))));
  assert.equal(columns.length, 2);
  assert.deepEqual(columns[1], columns[0], 'the same columns in each thread');

  const long = '.thread.crashing .signature[title^="std::_Function_handler"]';
  const cut = await page.$eval(long, (s) => ({ height: s.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(s).lineHeight), full: s.title === s.textContent, truncated: s.scrollWidth > s.clientWidth }));
  assert.ok(cut.height <= cut.lineHeight + 1, `one line: ${cut.height} px`);
  assert.ok(cut.full && cut.truncated, 'cut, with the whole text in its title');
  await h.screenshot(page, 'console-core-dump-threads.png');
  await page.click(long);
  const open = await page.$eval(long, (s) => ({ height: s.getBoundingClientRect().height, expanded: s.getAttribute('aria-expanded') }));
  assert.ok(open.height > 2 * cut.height, `expanded: ${open.height} px`);
  assert.equal(open.expanded, 'true');
  assert.deepEqual(page.problems, []);
});
