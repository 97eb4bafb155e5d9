// The server page of a console that runs alone over a store, next to the
// one of the server that receives the reports: what one process cannot
// know it says so, rather than showing a default or an empty count.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;

before(async () => {
  browser = await h.launchBrowser();
});

after(() => h.cleanup());

async function serverPage(url) {
  const page = await h.watchedPage(browser, url);
  await h.open(page, url + '/server', 'server');
  const fields = await page.$$eval('#store dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  const refused = await page.$$eval('#refused tbody tr', (trs) => trs.map((tr) => tr.textContent));
  const minutes = await page.$eval('#minutes', (e) => ({ text: e.textContent, charts: e.querySelectorAll('svg').length }));
  assert.deepEqual(page.problems, []);
  return { fields, refused, minutes };
}

const NOT_HERE_RETENTION = 'not known here: set by the server that prunes this store (its retain_days and max_store_bytes)';
const NOT_HERE_INTAKE = 'Not known here: this console receives no reports. The server that does counts them (its /metrics and its own console).';

test('the console alone shows the retention its settings give, or says it cannot know it, and no refusal count it does not have', { timeout: 120000 }, async () => {
  const store = h.tempDir('vexil-server-page-');
  await h.seed(store, ['--issues', '1', '--events', '2']);
  const cases = [
    { settings: '', kept: NOT_HERE_RETENTION, bound: NOT_HERE_RETENTION },
    { settings: 'retain_days = 30\n', kept: '30 days', bound: 'none' },
    { settings: 'retain_days = 0\nmax_store_bytes = 2G\n', kept: 'ever', bound: '2.0 GiB' },
  ];
  for (const c of cases) {
    const consoleOnly = await h.startConsoleOnly(store, { settings: c.settings });
    const shown = await serverPage(consoleOnly.url);
    assert.equal(shown.fields['Kept for'], c.kept, c.settings);
    assert.equal(shown.fields['Size bound'], c.bound, c.settings);
    assert.deepEqual(shown.refused, [NOT_HERE_INTAKE]);
    assert.deepEqual(shown.minutes, { text: NOT_HERE_INTAKE, charts: 0 });
  }
});

test('the server that receives the reports shows its own retention, refusals and minutes', { timeout: 120000 }, async () => {
  const server = await h.startServer({ settings: 'retain_days = 12\n' });
  const shown = await serverPage(server.url);
  assert.equal(shown.fields['Kept for'], '12 days');
  assert.deepEqual(shown.refused, ['None refused.']);
  assert.equal(shown.minutes.charts, 2);
});
