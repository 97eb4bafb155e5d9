// The console of `vexil-report serve --console` over what the demo agent and
// the library's own sends delivered: every kind with its count, a filter,
// an issue's backtrace and hosts, a core dump's bytes, a regression.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const DEMO_UUID = '6f1c2a9e-0d3b-4c57-9a18-3e5d00000001';
// What the demo agent sends: one error, a last-log report on its own and
// one after the kill-self cache's replay, a crash, two kill-self reports of
// two reasons, a core dump and a memory map.
const DEMO_KINDS = { error: 1, 'last-log': 2, crash: 1, 'kill-self': 2, 'core-dump': 1, 'memory-map': 1 };

let server;
let agent;
let agentOutput;
let browser;

before(async () => {
  server = await h.startServer();
  agent = h.agentDir(server);
  agentOutput = await h.runDemoAgent(agent);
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

function countsByKind(list) {
  const counts = {};
  for (const row of list) counts[row.kind] = (counts[row.kind] || 0) + row.count;
  return counts;
}

async function download(page, selector) {
  const dir = h.tempDir('vexil-downloads-');
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
  const done = new Promise((resolve) => session.on('Browser.downloadProgress', (e) => { if (e.state === 'completed') resolve(); }));
  await page.click(selector);
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('no download in 60 s')), 60000); });
  await Promise.race([done, late]).finally(() => clearTimeout(timer));
  await session.detach();
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1, files.join(' '));
  return { name: files[0], content: fs.readFileSync(path.join(dir, files[0])) };
}

test('the issue list shows the demo\'s kinds with their counts, and a filter narrows it', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  const all = await rows(page);
  assert.deepEqual(countsByKind(all), DEMO_KINDS);
  assert.equal(await page.$eval('form.logout', (f) => f.hidden), true, 'no login to end without a token');
  // The query command reads the same store the same way.
  const cli = await h.run(h.REPORT_BIN, ['issues', '--out', server.out, '--json']);
  assert.equal(cli.code, 0, cli.stderr);
  assert.deepEqual(countsByKind(JSON.parse(cli.stdout).issues), DEMO_KINDS);
  await h.screenshot(page, 'console-issues.png');
  await page.setViewport({ width: 400, height: 800 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the list fits 400 px');
  await h.screenshot(page, 'console-issues-400px.png');
  await page.setViewport({ width: 1400, height: 1000 });

  await page.select('select[name=kind]', 'kill-self');
  await page.click('#filters button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#summary').textContent === '2 issues');
  const killSelf = await rows(page);
  assert.deepEqual(killSelf.map((r) => r.kind), ['kill-self', 'kill-self']);
  assert.deepEqual(killSelf.map((r) => r.title).sort(), ['kill-self reason 3: demo: watchdog expired', 'kill-self reason 5: demo: restarting for an upgrade']);
  assert.deepEqual(page.problems, []);
});

test('the demo\'s log tails and memory map are filed under its program, titled by it, not by their first text', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  const listed = await page.$$eval('#issues tbody tr[data-id]', (trs) => trs.map((tr) => ({
    kind: tr.dataset.kind,
    app: tr.cells[1].textContent,
    title: tr.querySelector('.title a').textContent,
    count: Number(tr.querySelector('.count').textContent),
  })).filter((r) => r.kind === 'last-log' || r.kind === 'memory-map'));
  assert.deepEqual(listed.sort((a, b) => a.kind.localeCompare(b.kind)), [
    { kind: 'last-log', app: 'demo-agent', title: 'log tail of demo-agent', count: 2 },
    { kind: 'memory-map', app: 'demo-agent', title: 'memory map of demo-agent', count: 1 },
  ]);
  assert.deepEqual(page.problems, []);
});

test('clicking the crash shows its backtrace and the host it came from', { timeout: 120000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/', 'issues');
  const crash = (await rows(page)).find((r) => r.kind === 'crash');
  await Promise.all([page.waitForNavigation(), page.click(`#issues tr[data-id="${crash.id}"] .title a`)]);
  await page.waitForSelector('body[data-loaded="issue"]');
  await page.waitForSelector('#latest pre.backtrace');
  assert.equal(await page.$eval('#title', (e) => e.textContent), 'demo: SIGSEGV in scanner thread at Scanner::Run');
  const backtrace = await page.$eval('#latest pre.backtrace', (e) => e.textContent);
  assert.ok(backtrace.startsWith('#0 0x00005555 in Scanner::Run()\n#1 0x00007fff in start_thread\n'), backtrace);
  assert.match(backtrace, /Host Ip List:/);
  assert.deepEqual(await page.$$eval('#hosts tbody tr', (trs) => trs.map((tr) => tr.innerText.split('\t'))), [[DEMO_UUID, '1']]);
  assert.deepEqual(await page.$$eval('#versions li', (lis) => lis.map((li) => li.textContent)), ['5.2.1-demo']);
  await page.waitForSelector('#chart svg rect.bar');
  await h.screenshot(page, 'console-issue.png');

  await Promise.all([page.waitForNavigation(), page.click('#hosts tbody a')]);
  await page.waitForSelector('body[data-loaded="host"]');
  const kinds = await page.$$eval('#events tbody tr', (trs) => trs.map((tr) => tr.className));
  assert.equal(kinds.length, Object.values(DEMO_KINDS).reduce((a, b) => a + b, 0));
  assert.equal(kinds.filter((k) => k === 'kind-kill-self').length, 2, 'kill-self reports marked');
  assert.equal(await page.$$eval('#events tr.kind-kill-self td', (tds) => getComputedStyle(tds[0]).backgroundColor), 'rgb(255, 250, 234)');
  assert.deepEqual(page.problems, []);
});

test('a core dump downloads as the bytes the agent sent', { timeout: 180000 }, async () => {
  const page = await h.watchedPage(browser, server.url);
  // The demo's dump: its size as the agent printed it (the library removes it).
  const size = Number(agentOutput.match(/core dump: \S+ \((\d+) bytes\)/)[1]);
  await h.open(page, server.url + '/?kind=core-dump', 'issues');
  const [dumpIssue] = await rows(page);
  await h.open(page, `${server.url}/issue?id=${dumpIssue.id}`, 'issue');
  await page.waitForSelector('#latest a.download');
  const demoDump = await download(page, '#latest a.download');
  assert.equal(demoDump.content.length, size);
  assert.match(demoDump.name, /^demo-agent_.*core\.\d+$/);

  // The server reads the dump in the background: its threads once done.
  const eventId = await page.$eval('#events tbody a', (a) => Number(new URL(a.href).searchParams.get('id')));
  let status = 'pending';
  for (let i = 0; i < 120 && (status === 'pending' || status === ''); i += 1) {
    status = (await (await fetch(`${server.url}/api/events/${eventId}`)).json()).event.analysis_status;
    if (status === 'pending' || status === '') await new Promise((resolve) => setTimeout(resolve, 500));
  }
  await h.open(page, `${server.url}/event?id=${eventId}`, 'event');
  if (status === 'done') {
    assert.ok(await page.$$eval('.thread table.frames tbody tr', (trs) => trs.length) > 0, 'frames shown');
    await page.evaluate(() => document.querySelector('.thread').scrollIntoView());
    await h.screenshot(page, 'console-core-dump-backtrace.png');
    // A real dump's paths and signatures fit a 400 px window: its tables scroll in their boxes.
    await page.setViewport({ width: 400, height: 800 });
    const sizes = await page.evaluate(() => ({ document: document.documentElement.scrollWidth, window: window.innerWidth }));
    assert.ok(sizes.document <= sizes.window, `the dump page is ${sizes.document} px wide in a ${sizes.window} px window`);
    await page.setViewport({ width: 1400, height: 1000 });
  } else {
    assert.match(await page.$eval('#event', (e) => e.innerText), new RegExp(`Analysis\\s+${status.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  }

  // A dump of known bytes through the library, a copy kept to compare.
  const bytes = crypto.randomBytes(300000);
  const file = path.join(agent, 'core.31337');
  fs.writeFileSync(file, bytes);
  await h.send(agent, ['dump', file, 'byte-check']);
  await h.open(page, server.url + '/?kind=core-dump&app=byte-check', 'issues');
  const [ownIssue] = await rows(page);
  await h.open(page, `${server.url}/issue?id=${ownIssue.id}`, 'issue');
  await page.waitForSelector('#latest a.download');
  const own = await download(page, '#latest a.download');
  assert.ok(own.content.equals(bytes), 'downloaded bytes equal the dump sent');
  assert.deepEqual(page.problems, []);
});

test('a resolved issue that gets a new event opens again as a regression', { timeout: 120000 }, async () => {
  const text = 'rules cache unreadable at /var/lib/vexil/rules.db';
  await h.send(agent, ['error', '--errno', '29', text]);
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/?text=rules%20cache', 'issues');
  const [issue] = await rows(page);
  assert.equal(issue.count, 1);
  await h.open(page, `${server.url}/issue?id=${issue.id}`, 'issue');
  await page.click('#resolve');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'resolved');
  assert.equal(await page.$eval('#reopen', (e) => e.hidden), false);

  // Another process: the library's repeat gate is per process.
  await h.send(agent, ['error', '--errno', '29', text]);
  await h.open(page, `${server.url}/issue?id=${issue.id}`, 'issue');
  assert.equal(await page.$eval('#status', (e) => e.textContent), 'open');
  assert.match(await page.$eval('#regression', (e) => e.textContent), /regression/);
  assert.match(await page.$eval('#meta', (e) => e.textContent), /2 events/);
  await h.open(page, server.url + '/?text=rules%20cache', 'issues');
  assert.equal(await page.$eval(`#issues tr[data-id="${issue.id}"] .badge.regression`, (e) => e.textContent), 'regression');
  assert.deepEqual(page.problems, []);
});

test('markup sent through the library shows as text and runs nothing', { timeout: 120000 }, async () => {
  const hostile = h.agentDir(server, { machine_uuid: '<img src=x onerror=alert(1)>', client_version: 'javascript:alert(2)', identity_ip: '"><script>alert(3)</script>' });
  await h.send(hostile, ['error', '--errno', '7', '<script>alert(4)</script><img src=x onerror=alert(5)>']);
  await h.send(hostile, ['crash', '<a href="javascript:alert(6)">crash</a>', '<svg onload=alert(7)>\njavascript:alert(8)\n']);
  await h.send(hostile, ['killself', '--reason', '9', '<iframe src="javascript:alert(9)"></iframe>']);
  const page = await h.watchedPage(browser, server.url);
  await h.open(page, server.url + '/?host=' + encodeURIComponent('<img src=x onerror=alert(1)>'), 'issues');
  const issues = await rows(page);
  assert.deepEqual(issues.map((r) => r.kind).sort(), ['crash', 'error', 'kill-self']);
  const visits = [['/hosts', 'hosts'], [`/host?key=${encodeURIComponent('<img src=x onerror=alert(1)>')}`, 'host']];
  for (const issue of issues) visits.push([`/issue?id=${issue.id}`, 'issue']);
  for (const [where, loaded] of visits) {
    await h.open(page, server.url + where, loaded);
    const found = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      injected: document.querySelectorAll('main img, main iframe, main svg:not([role]), main a[href^="javascript:"]').length,
      handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
    }));
    assert.deepEqual(found, { scripts: ['/static/app.js'], injected: 0, handlers: 0 }, where);
  }
  await h.open(page, `${server.url}/issue?id=${issues.find((r) => r.kind === 'crash').id}`, 'issue');
  const shown = await page.$eval('main', (e) => e.innerText);
  for (const text of ['<img src=x onerror=alert(1)>', 'javascript:alert(2)', '<svg onload=alert(7)>\njavascript:alert(8)', '<a href="javascript:alert(6)">crash</a>']) {
    assert.ok(shown.includes(text), `shown as text: ${text}`);
  }
  assert.deepEqual(page.problems, []);
});

test('serve refuses a console on a non-loopback address in clear text, or where nobody would log in', { timeout: 60000 }, async () => {
  const cases = [
    { settings: '', refusal: /in clear text/ },
    // Behind a TLS proxy, but no user and no console_token.
    { settings: 'console_behind_proxy = yes\n', refusal: /nobody would have to log in: add a user/ },
  ];
  for (const c of cases) {
    const dir = h.tempDir('vexil-serve-refuse-');
    const settings = h.settingsFile(dir, '', c.settings);
    const result = await h.run(h.REPORT_BIN, ['serve', '--listen', '127.0.0.1:0', '--conf', settings.file, '--out', path.join(dir, 'out'), '--console', '0.0.0.0:0'], { timeout: 20000 });
    assert.equal(result.code, 1, result.stdout);
    assert.match(result.stderr, c.refusal);
    assert.doesNotMatch(result.stdout, /listening on/);
  }
});
