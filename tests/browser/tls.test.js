// The console over HTTPS of its own, with a certificate the test makes:
// the token and the session cross only TLS; and a console off loopback
// without TLS refuses to start.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

const token = h.randomText(40);
let dir;
let store;
let cert;
let server;
let ids;

// A self-signed certificate for 127.0.0.1, its key readable by its owner only.
async function makeCertificate(where) {
  const certFile = path.join(where, 'console.crt');
  const keyFile = path.join(where, 'console.key');
  const made = await h.run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', keyFile, '-out', certFile, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  assert.equal(made.code, 0, made.stderr);
  fs.chmodSync(keyFile, 0o600);
  return { certFile, keyFile, pem: fs.readFileSync(certFile) };
}

function settings(name, lines) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `payload_key = ${h.randomText(8)}\nconsole_token = ${token}\n${lines}`, { mode: 0o600 });
  return file;
}

// GET over TLS trusting only the test's certificate: status and headers.
function httpsGet(url, headers) {
  return new Promise((resolve, reject) => {
    const request = https.get(url, { ca: cert.pem, headers, timeout: 10000 }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers }));
    });
    request.on('timeout', () => request.destroy(new Error('no answer in 10 s')));
    request.on('error', reject);
  });
}

// What a plain HTTP request to the TLS port gets back, until it closes or 10 s pass.
function plainAnswer(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => socket.destroy(), 10000);
    socket.on('connect', () => socket.write('GET /api/issues HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ' + token + '\r\n\r\n'));
    socket.on('data', (d) => { got += d.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => { clearTimeout(timer); resolve(got); });
  });
}

before(async () => {
  dir = h.tempDir('vexil-tls-');
  store = path.join(dir, 'out');
  await h.seed(store, ['--issues', '3', '--events', '10']);
  ids = await h.seed(store, ['--fixtures']);
  cert = await makeCertificate(dir);
  const conf = settings('tls.conf', `console_tls_cert = ${cert.certFile}\nconsole_tls_key = ${cert.keyFile}\n`);
  const started = await h.startProcess(h.REPORT_BIN, ['console', '--conf', conf, '--out', store, '--console', '127.0.0.1:0'],
    [/console on (https:\/\/[^\s]+\/)/]);
  server = { url: started.matches[0][1].replace(/\/$/, ''), port: Number(new URL(started.matches[0][1]).port) };
});

after(() => h.cleanup());

test('the API answers over TLS only', { timeout: 60000 }, async () => {
  assert.equal((await httpsGet(server.url + '/api/issues', { Authorization: 'Bearer ' + token })).status, 200);
  assert.equal((await httpsGet(server.url + '/api/issues', {})).status, 401);
  const plain = await plainAnswer(server.port);
  assert.doesNotMatch(plain, /^HTTP\/1\.[01] 200/, 'no answer in clear text');
  assert.ok(!plain.includes('"issues"'), 'no data in clear text');
});

test('the login and the pages work over TLS, the session in no cookie', { timeout: 90000 }, async () => {
  const browser = await h.launchBrowser(['--ignore-certificate-errors']);
  const page = await h.watchedPage(browser, server.url);
  await page.goto(server.url + '/login', { waitUntil: 'load' });
  await page.waitForSelector('body[data-loaded="login"]');
  await page.type('form.token input[name=token]', token);
  await Promise.all([page.waitForNavigation(), page.click('form.token button[type=submit]')]);
  await page.waitForSelector('body[data-loaded="issues"]');
  assert.match(await page.$eval('#summary', (e) => e.textContent), /^\d+ issues$/);
  assert.deepEqual(await page.cookies(), []);
  assert.match(await page.evaluate(() => localStorage.getItem('vexil-console-session')), /^[0-9a-f]{64}$/);
  assert.ok(page.url().startsWith('https://127.0.0.1:'));
  await h.screenshot(page, 'console-tls-issues.png');

  // A download is a link, which carries no session header: the page asks
  // for a ticket good for it alone, once.
  await h.open(page, `${server.url}/issue?id=${ids.dump_issue}`, 'issue');
  const downloads = h.tempDir('vexil-tls-downloads-');
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const done = new Promise((resolve) => cdp.on('Browser.downloadProgress', (e) => { if (e.state === 'completed') resolve(e); }));
  const tickets = [];
  page.on('request', (request) => { if (request.url().includes('?ticket=')) tickets.push(request.url()); });
  await page.click('a.download');
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('no download in 30 s')), 30000); });
  await Promise.race([done, late]).finally(() => clearTimeout(timer));
  assert.deepEqual(fs.readdirSync(downloads), ['seed-agent_b1797897600_g3f2c9e1_core.4242']);
  assert.deepEqual(fs.readFileSync(path.join(downloads, 'seed-agent_b1797897600_g3f2c9e1_core.4242')), Buffer.from('\x7fELF seeded core\0\x01\x02\xff', 'latin1'));
  assert.equal(tickets.length, 1);
  assert.equal((await httpsGet(tickets[0], {})).status, 401, 'a ticket opens its download once');
  assert.deepEqual(page.problems, []);
});

test('off loopback the console needs TLS of its own or a proxy that says it terminates it', { timeout: 60000 }, async () => {
  const plain = settings('plain.conf', '');
  const refused = await h.run(h.REPORT_BIN, ['console', '--conf', plain, '--out', store, '--console', '0.0.0.0:0'], { timeout: 20000 });
  assert.equal(refused.code, 1, refused.stdout);
  assert.match(refused.stderr, /console_tls_cert/);
  assert.doesNotMatch(refused.stderr, new RegExp(token));
  assert.doesNotMatch(refused.stdout, /console on/);

  const readable = path.join(dir, 'readable.key');
  fs.copyFileSync(cert.keyFile, readable);
  fs.chmodSync(readable, 0o644);
  const open = settings('open-key.conf', `console_tls_cert = ${cert.certFile}\nconsole_tls_key = ${readable}\n`);
  const openKey = await h.run(h.REPORT_BIN, ['console', '--conf', open, '--out', store, '--console', '127.0.0.1:0'], { timeout: 20000 });
  assert.equal(openKey.code, 1, openKey.stdout);
  assert.match(openKey.stderr, /readable\.key may be read by others/);
  assert.doesNotMatch(openKey.stderr, /PRIVATE KEY/);

  const proxied = settings('proxied.conf', 'console_behind_proxy = yes\n');
  const started = await h.startProcess(h.REPORT_BIN, ['console', '--conf', proxied, '--out', store, '--console', '0.0.0.0:0'],
    [/console on (http:\/\/[^\s]+\/)/]);
  assert.ok(started.matches[0][1].startsWith('http://0.0.0.0:'));
});
