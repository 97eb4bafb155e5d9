// The alerts page: the rules and channels as set, each alert with its
// issue, channel and delivery, an agent's text shown as text.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const h = require('./harness');

let server;
let browser;
let hooks = 0;
let webhook;

// A port nothing listens on: syslog there is refused.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  webhook = http.createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      hooks += 1;
      response.writeHead(204);
      response.end();
    });
  });
  await new Promise((resolve) => webhook.listen(0, '127.0.0.1', resolve));
  const hookPort = webhook.address().port;
  const syslogPort = await closedPort();
  server = await h.startServer({
    settings: 'alert_rule = fresh: new-issue kind=error\n' +
      `alert_webhook_url = http://127.0.0.1:${hookPort}/hooks/secret-part\n` +
      `alert_syslog = tcp://127.0.0.1:${syslogPort}\n` +
      'alert_retry = 60\nalert_timeout = 2\n',
  });
  browser = await h.launchBrowser();
});

after(async () => {
  await h.cleanup();
  if (webhook) await new Promise((resolve) => webhook.close(resolve));
});

test('the alerts page shows what fired and what became of it', { timeout: 120000 }, async () => {
  const agent = h.agentDir(server);
  await h.send(agent, ['error', '--errno', '17', 'scanner: <img src=x onerror="document.title=1"> failed']);
  // Delivered to the webhook; refused by syslog, waiting for its next attempt.
  const page = await h.watchedPage(browser, server.url);
  for (let i = 0; i < 200; i += 1) {
    const data = await (await fetch(server.url + '/api/alerts')).json();
    const byChannel = Object.fromEntries(data.alerts.map((a) => [a.channel, a]));
    if (byChannel.webhook && byChannel.webhook.status === 'sent' && byChannel.syslog && byChannel.syslog.error) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await h.open(page, server.url + '/alerts', 'alerts');
  assert.deepEqual(await page.$$eval('#rules li', (li) => li.map((e) => e.textContent)), ['fresh: new-issue kind=error']);
  const channels = await page.$$eval('#channels li', (li) => li.map((e) => e.textContent));
  assert.deepEqual(channels, ['webhook to http://127.0.0.1:' + channels[0].split(':')[2].split('/')[0] + '/... (JSON body)', channels[1]]);
  assert.ok(!channels.join(' ').includes('secret-part'), channels.join(' '));
  const rows = await page.$$eval('#alerts tbody tr.alert', (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  assert.equal(rows.length, 2);
  const webhookRow = rows.find((r) => r[4] === 'webhook');
  const syslogRow = rows.find((r) => r[4] === 'syslog');
  assert.match(webhookRow[5], /^delivered /, webhookRow.join(' | '));
  assert.match(syslogRow[5], /^next attempt /);
  assert.match(syslogRow[7], /Connection refused/);
  assert.equal(webhookRow[2], 'new-issue');
  assert.match(webhookRow[3], /<img src=x onerror="document.title=1"> failed/);
  assert.equal(await page.$$eval('#alerts img', (imgs) => imgs.length), 0);
  assert.notEqual(await page.title(), '1');
  assert.equal(hooks, 1);
  await h.screenshot(page, 'console-alerts.png');
});

test('the rule view lists every rule and channel as set, with no secret of theirs', { timeout: 120000 }, async () => {
  const rules = [
    'crashes: new-issue kind=crash,core-dump',
    'back-again: regression',
    'flood: spike events=200 minutes=10 channels=webhook',
    'restarts: kill-self-storm hosts=20 minutes=15 channels=syslog,mail',
    'v52: new-issue app=scan* version=5.2.* channels=mail',
  ];
  const set = await h.startServer({
    settings: rules.map((r) => `alert_rule = ${r}\n`).join('') +
      'alert_mail_relay = smtp://127.0.0.1:9\nalert_mail_from = vexil@example.org\nalert_mail_to = oncall@example.org,sec@example.org\n' +
      'alert_mail_user = relay-user\nalert_mail_password = relay-password-not-shown\n' +
      'alert_webhook_url = http://127.0.0.1:9/hooks/token-in-path\nalert_webhook_body = chat\nalert_webhook_token = bearer-not-shown\n' +
      'alert_syslog = udp://127.0.0.1:9\n',
  });
  const page = await h.watchedPage(browser, set.url);
  await h.open(page, set.url + '/alerts', 'alerts');
  assert.deepEqual(await page.$$eval('#rules li', (li) => li.map((e) => e.textContent)), rules);
  const channels = await page.$$eval('#channels li', (li) => li.map((e) => e.textContent));
  assert.equal(channels.length, 3, channels.join(' | '));
  const shown = await page.$eval('main', (e) => e.innerText);
  for (const secret of ['relay-password-not-shown', 'token-in-path', 'bearer-not-shown']) assert.ok(!shown.includes(secret), secret);
  assert.equal(await page.$eval('#alerts tbody', (e) => e.textContent), 'No alert has fired.');
  await h.screenshot(page, 'console-alert-rules.png');
  assert.deepEqual(page.problems, []);
});
