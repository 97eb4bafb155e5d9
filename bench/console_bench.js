#!/usr/bin/env node
// The console's speed over a large store: the issue list's API and the
// issue list page rendered in headless Chromium.
//
//   node bench/console_bench.js [--build-dir DIR] [--issues N] [--events M] [--keep DIR]
//
// Seeds a fresh SQLite store (N issues, M events over 14 days, 500 hosts),
// starts `vexil-report console` over it on a loopback port, and prints a
// Markdown table of medians and 95th percentiles. A benchmark, not a test:
// it asserts nothing and its figures depend on the machine.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(option('--build-dir', path.join(root, 'build')));
process.env.VEXIL_BUILD_DIR = buildDir;
const h = require(path.join(root, 'tests', 'browser', 'harness'));

const ISSUES = Number(option('--issues', 10000));
const EVENTS = Number(option('--events', 1000000));
const API_RUNS = 40;
const PAGE_RUNS = 15;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function figures(values) {
  return `${percentile(values, 50).toFixed(1)} | ${percentile(values, 95).toFixed(1)}`;
}

async function timeApi(url) {
  const times = [];
  let bytes = 0;
  // One unmeasured request: the first read of a page of the database.
  await (await fetch(url)).text();
  for (let i = 0; i < API_RUNS; i += 1) {
    const start = process.hrtime.bigint();
    const response = await fetch(url);
    const body = await response.text();
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (response.status !== 200) throw new Error(`${url}: ${response.status} ${body}`);
    bytes = body.length;
  }
  return { times, bytes };
}

async function main() {
  const keep = option('--keep', '');
  const store = keep || h.tempDir('vexil-console-bench-');
  const machine = `${os.cpus().length} CPUs (${os.cpus()[0].model.trim()}), ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB, load ${os.loadavg()[0].toFixed(1)}`;
  let seedSeconds = 0;
  if (!fs.existsSync(path.join(store, 'reports.db'))) {
    const start = Date.now();
    await h.seed(store, ['--issues', String(ISSUES), '--events', String(EVENTS)]);
    seedSeconds = (Date.now() - start) / 1000;
  }
  const dbBytes = fs.statSync(path.join(store, 'reports.db')).size;
  const server = await h.startConsoleOnly(store);

  const queries = [
    ['default: newest 50', '/api/issues'],
    ['sorted by count', '/api/issues?sort=count'],
    ['kind = crash', '/api/issues?kind=crash'],
    ['last 7 days', '/api/issues?since=7d'],
    ['title search', '/api/issues?text=problem%20777'],
    ['host filter', '/api/issues?host=5eed0000-0000-4000-8000-000000000042'],
    ['page 101 (offset 5000)', '/api/issues?offset=5000'],
  ];
  const rows = [];
  for (const [name, query] of queries) {
    const result = await timeApi(server.url + query);
    rows.push(`| API ${name} | ${figures(result.times)} | ${result.bytes} bytes |`);
  }

  const browser = await h.launchBrowser();
  const page = await browser.newPage();
  const renders = [];
  await page.goto(server.url + '/', { waitUntil: 'load' });
  for (let i = 0; i < PAGE_RUNS; i += 1) {
    await page.goto(server.url + '/?reload=' + i, { waitUntil: 'load' });
    await page.waitForSelector('body[data-loaded="issues"]', { timeout: 30000 });
    // From the start of the navigation to the table filled and drawn.
    const ms = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now()))));
    renders.push(ms);
  }
  const rendered = await page.$$eval('#issues tbody tr[data-id]', (trs) => trs.length);
  rows.push(`| page: issue list rendered (${rendered} rows with trends) | ${figures(renders)} | |`);

  const issuePage = [];
  for (let i = 0; i < PAGE_RUNS; i += 1) {
    await page.goto(`${server.url}/issue?id=${1 + i}`, { waitUntil: 'load' });
    await page.waitForSelector('body[data-loaded="issue"]', { timeout: 30000 });
    await page.waitForSelector('#chart svg', { timeout: 30000 });
    issuePage.push(await page.evaluate(() => performance.now()));
  }
  rows.push(`| page: one issue with its chart, hosts and events | ${figures(issuePage)} | |`);

  console.log(`Machine: ${machine}`);
  console.log(`Store: ${ISSUES} issues, ${EVENTS} events, reports.db ${(dbBytes / 2 ** 20).toFixed(0)} MiB${seedSeconds ? `, seeded in ${seedSeconds.toFixed(0)} s` : ''}`);
  console.log('');
  console.log('| what | median ms | 95th percentile ms | answer |');
  console.log('|---|---|---|---|');
  for (const row of rows) console.log(row);
  await h.cleanup();
}

main().catch(async (error) => {
  console.error(error);
  await h.cleanup();
  process.exit(1);
});
