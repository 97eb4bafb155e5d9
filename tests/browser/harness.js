// What the console's browser tests share: servers on loopback ports they
// start themselves, Debian's Chromium, a page that fails the test on any
// dialog, script error or console error.
'use strict';

const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const BUILD = process.env.VEXIL_BUILD_DIR || path.resolve(__dirname, '../../build');
const REPORT_BIN = process.env.VEXIL_REPORT_BIN || path.join(BUILD, 'bin', 'vexil-report');
const AGENT_TOOL_BIN = process.env.VEXIL_AGENT_TOOL_BIN || path.join(BUILD, 'bin', 'vexil-agent-tool');
const SEED_BIN = process.env.CONSOLE_SEED_BIN || path.join(BUILD, 'tests', 'browser', 'console-seed');
const AGENT_BIN = process.env.DEMO_AGENT_BIN || path.join(BUILD, 'examples', 'demo-agent', 'demo-agent');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = process.env.CONSOLE_SCREENSHOT_DIR || path.join(BUILD, 'tests', 'browser', 'screenshots');
const START_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 15000;
const KEY_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

const cleanups = [];

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function randomText(length) {
  const bytes = crypto.randomBytes(length);
  return Array.from(bytes, (b) => KEY_ALPHABET[b % KEY_ALPHABET.length]).join('');
}

function writePrivate(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode: 0o600 });
}

function run(binary, args, options) {
  return new Promise((resolve) => {
    execFile(binary, args, Object.assign({ timeout: 120000, maxBuffer: 16 << 20 }, options || {}), (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

// Starts a process and waits for every pattern to appear on its standard
// output; gives the process and each pattern's first match.
function startProcess(binary, args, patterns, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: Object.assign({}, process.env, env || {}), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`${path.basename(binary)} ${args[0]} did not start: ${out} ${err}`)), START_TIMEOUT_MS);
    function fail(error) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    }
    function check() {
      const found = patterns.map((p) => out.match(p));
      if (found.every(Boolean)) {
        clearTimeout(timer);
        resolve({ child, matches: found, output: () => out, errors: () => err });
      }
    }
    child.stdout.on('data', (d) => { out += d; check(); });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => fail(new Error(`${path.basename(binary)} ${args[0]} exited with ${code}: ${err}`)));
    cleanups.push(() => stopProcess(child));
  });
}

function stopProcess(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.removeAllListeners('exit');
    child.on('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// A settings file with a fresh payload key, and the console token when given.
function settingsFile(dir, token, more) {
  const key = randomText(8);
  const file = path.join(dir, 'server.conf');
  writePrivate(file, `payload_key = ${key}\n${token ? `console_token = ${token}\n` : ''}${more || ''}`);
  return { file, key };
}

// The console alone over a store: a directory, or the arguments that name one.
async function startConsoleOnly(storeDir, options) {
  const opts = options || {};
  const dir = tempDir('vexil-console-');
  const settings = settingsFile(dir, opts.token, opts.settings);
  const where = Array.isArray(storeDir) ? storeDir : ['--out', storeDir];
  const started = await startProcess(REPORT_BIN, ['console', '--conf', settings.file, ...where, '--console', opts.address || '127.0.0.1:0'],
    [/console on (http:\/\/[^\s]+\/)/]);
  return { url: started.matches[0][1].replace(/\/$/, ''), process: started.child };
}

// The whole server: agents' listener, store, console.
async function startServer(options) {
  const opts = options || {};
  const dir = tempDir('vexil-serve-');
  const settings = settingsFile(dir, opts.token, opts.settings);
  const out = path.join(dir, 'out');
  const started = await startProcess(REPORT_BIN, ['serve', '--listen', '127.0.0.1:0', '--conf', settings.file, '--out', out, '--console', opts.console || '127.0.0.1:0'],
    [/listening on 127\.0\.0\.1:(\d+)/, /console on (http:\/\/[^\s]+\/)/]);
  return { port: Number(started.matches[0][1]), url: started.matches[1][1].replace(/\/$/, ''), key: settings.key, out, dir, process: started.child };
}

function seed(storeDir, args) {
  const where = Array.isArray(storeDir) ? storeDir : ['--out', storeDir];
  return run(SEED_BIN, [...where, ...args]).then((result) => {
    if (result.code !== 0) throw new Error(`console-seed failed: ${result.stderr}`);
    return JSON.parse(result.stdout.trim().split('\n').pop());
  });
}

// An agent's application directory whose reports go to the server.
function agentDir(server, values) {
  const dir = tempDir('vexil-agent-');
  writePrivate(path.join(dir, 'conf', 'report.conf'), `server = 127.0.0.1:${server.port}\npayload_key = ${server.key}\n`);
  const conf = Object.assign({ identity_ip: '192.0.2.10', machine_uuid: '6f1c2a9e-0d3b-4c57-9a18-3e5d00000001', client_version: '5.2.1-demo' }, values || {});
  writePrivate(path.join(dir, 'conf', 'agent.conf'), Object.entries(conf).map(([k, v]) => `${k} = ${v}\n`).join(''));
  return dir;
}

function agentEnv(dir) {
  const env = Object.assign({}, process.env, { VEXIL_APP_DIR: dir });
  delete env.VEXIL_REPORT_CONF;
  delete env.VEXIL_AGENT_CONF;
  return env;
}

// One report through the library: vexil-agent-tool send KIND ...
async function send(dir, args) {
  const result = await run(AGENT_TOOL_BIN, ['send', ...args], { env: agentEnv(dir), cwd: dir });
  if (result.code !== 0) throw new Error(`send ${args[0]} failed: ${result.stdout} ${result.stderr}`);
  return result;
}

async function runDemoAgent(dir) {
  const result = await run(AGENT_BIN, [], { env: agentEnv(dir), cwd: dir, timeout: 300000 });
  if (result.code !== 0) throw new Error(`demo-agent failed: ${result.stdout} ${result.stderr}`);
  return result.stdout;
}

const POSTGRES_BIN = process.env.CONSOLE_POSTGRES_BIN || path.join(BUILD, 'tests', 'browser', 'console-postgres');

// A PostgreSQL server of the test's own; it stops when its standard input
// closes. Gives its URL.
function startPostgres() {
  return new Promise((resolve, reject) => {
    const child = spawn(POSTGRES_BIN, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`PostgreSQL did not start: ${err}`)); }, 90000);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.match(/^(postgresql:\/\/\S+)\n/);
      if (line) { clearTimeout(timer); resolve(line[1]); }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`console-postgres exited with ${code}: ${err}`)); });
    cleanups.push(() => new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      const kill = setTimeout(() => child.kill('SIGKILL'), 60000);
      child.removeAllListeners('exit');
      child.on('exit', () => { clearTimeout(kill); done(); });
      child.stdin.end();
    }));
  });
}

// extraArgs: more of Chromium's switches (a test's own certificate, say).
async function launchBrowser(extraArgs) {
  const args = [...(extraArgs || []), '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--window-size=1400,1000'];
  // Chromium's sandbox needs user namespaces that root may not get.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, defaultViewport: { width: 1400, height: 1000 } });
  cleanups.push(() => browser.close());
  return browser;
}

// A page that records what a test must never see: a dialog (an injected
// alert), an uncaught script error, a console error (a CSP violation is
// one), a request to anywhere but the console.
async function watchedPage(browser, origin) {
  const page = await browser.newPage();
  const problems = [];
  page.on('dialog', async (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(origin + '/') && url !== origin) problems.push(`request elsewhere: ${url}`);
  });
  page.problems = problems;
  return page;
}

async function open(page, url, loaded) {
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  await page.waitForSelector(`body[data-loaded="${loaded}"]`, { timeout: 30000 });
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name), fullPage: false });
}

async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (ignored) {
      // Best effort: one failed cleanup must not keep the others from running.
    }
  }
}

module.exports = { REPORT_BIN, startConsoleOnly, startPostgres, startServer, seed, agentDir, send, runDemoAgent, launchBrowser, watchedPage, open, screenshot, tempDir, cleanup, run, settingsFile, startProcess, randomText };
