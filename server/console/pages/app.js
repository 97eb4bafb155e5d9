// The console's pages. Every text that came from an agent reaches the page
// through textContent or an attribute set by setAttribute, never as markup;
// links carry only numbers and encodeURIComponent'd keys after a fixed path.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;
const MINUTE = 60 * 1000;

// el('td', {class: 'num'}, 'text', childNode, ...)
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attributes, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function link(path, text) {
  return el('a', { href: path }, text);
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

function showError(message) {
  const box = document.getElementById('error');
  if (!box) return;
  box.textContent = message;
  box.hidden = !message;
}

function pad(n) {
  return String(n).padStart(2, '0');
}

// UTC, to the minute: "2026-12-24 02:41".
function time(ms) {
  if (!ms) return '-';
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}

function bytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// The kind is an attribute, not a class: a kind named like one of the
// page's own classes ("error") must not take its style.
function kindBadge(kind) {
  return el('span', { class: 'kind', 'data-kind': kind }, kind);
}

// A table wider than the window scrolls in a box of its own, not the page.
function scrollBox(table) {
  return el('div', { class: 'scroll' }, table);
}

function hostLink(key) {
  return link('/host?key=' + encodeURIComponent(key), key);
}

// The session a login started, kept in this origin's storage and sent in a
// header: never a cookie, which the browser would send to every port of
// this host.
const SESSION_KEY = 'vexil-console-session';
const SESSION_HEADER = 'X-Console-Session';

function sessionHeaders() {
  const session = localStorage.getItem(SESSION_KEY);
  return session ? { [SESSION_HEADER]: session } : {};
}

async function api(path, init) {
  const options = Object.assign({ credentials: 'omit' }, init || {});
  options.headers = Object.assign({ Accept: 'application/json' }, sessionHeaders());
  if (options.contentType) options.headers['Content-Type'] = options.contentType;
  delete options.contentType;
  const response = await fetch(path, options);
  const logout = document.querySelector('form.logout');
  if (logout) logout.hidden = response.headers.get('X-Console-Auth') === 'none';
  if (response.status === 401) {
    localStorage.removeItem(SESSION_KEY);
    location.assign('/login?next=' + encodeURIComponent(location.pathname + location.search));
    throw new Error('a login is needed');
  }
  let body = {};
  try {
    body = await response.json();
  } catch (ignored) {
    body = {};
  }
  if (!response.ok) throw new Error(body.error || `the server answered ${response.status}`);
  return body;
}

// A POST of form fields (URL-encoded), as the triage routes take them.
function postForm(path, fields) {
  return api(path, {
    method: 'POST',
    body: new URLSearchParams(fields).toString(),
    contentType: 'application/x-www-form-urlencoded',
  });
}

// The status badge of a list row or an issue: resolved, ignored, snoozed.
function statusBadge(issue) {
  if (issue.status === 'open') return null;
  return el('span', { class: `badge ${issue.status}` }, issue.status);
}

// The pager under a long list that the API hands out in pages of limit
// rows from offset: "first–last of total", Previous, Next. move(offset)
// loads that page; the returned function shows where a loaded page is.
function pager(nav, move) {
  const prev = el('button', { type: 'button', class: 'prev' }, '\u2190 Previous');
  const position = el('span', { class: 'position' });
  const next = el('button', { type: 'button', class: 'next' }, 'Next \u2192');
  clear(nav).append(prev, position, next);
  let at = { offset: 0, limit: 50 };
  prev.addEventListener('click', () => move(Math.max(0, at.offset - at.limit)));
  next.addEventListener('click', () => move(at.offset + at.limit));
  return function show(offset, limit, shown, total) {
    at = { offset, limit };
    const last = offset + shown;
    position.textContent = `${total && shown ? offset + 1 : 0}\u2013${last} of ${total}`;
    prev.disabled = offset === 0;
    next.disabled = last >= total;
    nav.hidden = offset === 0 && last >= total;
  };
}

// A link cannot carry the session header: with a session, the click asks
// for a ticket good for this one download and follows the ticket's address.
function downloadLink(path, text) {
  const a = el('a', { href: path, download: '', class: 'download' }, text);
  a.addEventListener('click', (e) => {
    if (!localStorage.getItem(SESSION_KEY)) return;
    e.preventDefault();
    api(path + '-ticket', { method: 'POST' })
      .then((answer) => location.assign(answer.url))
      .catch((error) => showError(error.message));
  });
  return a;
}

function param(name) {
  return new URLSearchParams(location.search).get(name) || '';
}

// ---- charts: SVG drawn here from the API's numbers ----

function buckets(counts) {
  return counts.map((b) => ({ start: b.start_ms, count: b.count }));
}

// Bars for counts at fixed steps from `from` to `to`; buckets the store left
// out (no events) count 0.
function barChart(points, from, to, step, options) {
  const opts = Object.assign({ width: 760, height: 140, label: (ms) => time(ms) }, options || {});
  const byStart = new Map(points.map((b) => [b.start, b.count]));
  const starts = [];
  for (let t = from - (from % step); t < to && starts.length < 2000; t += step) starts.push(t);
  const counts = starts.map((t) => byStart.get(t) || 0);
  const max = Math.max(1, ...counts);
  const left = 34;
  const bottom = 18;
  const plotW = opts.width - left - 4;
  const plotH = opts.height - bottom - 6;
  const barW = plotW / Math.max(1, starts.length);
  const chart = svg('svg', { width: opts.width, height: opts.height, viewBox: `0 0 ${opts.width} ${opts.height}`, role: 'img' });
  chart.append(svg('line', { class: 'axis', x1: left, y1: 6 + plotH, x2: left + plotW, y2: 6 + plotH }));
  chart.append(svg('text', { x: left - 4, y: 14, 'text-anchor': 'end' }, String(max)));
  chart.append(svg('text', { x: left - 4, y: 6 + plotH, 'text-anchor': 'end' }, '0'));
  counts.forEach((count, i) => {
    if (count === 0) return;
    const h = Math.max(1, (count / max) * plotH);
    const bar = svg('rect', { class: opts.barClass || 'bar', x: (left + i * barW + 0.5).toFixed(1), y: (6 + plotH - h).toFixed(1), width: Math.max(1, barW - 1).toFixed(1), height: h.toFixed(1) });
    bar.append(svg('title', {}, `${opts.label(starts[i])}: ${count}`));
    chart.append(bar);
  });
  if (starts.length) {
    chart.append(svg('text', { x: left, y: opts.height - 4 }, opts.label(starts[0])));
    chart.append(svg('text', { x: left + plotW, y: opts.height - 4, 'text-anchor': 'end' }, opts.label(starts[starts.length - 1])));
  }
  chart.dataset.total = String(counts.reduce((a, b) => a + b, 0));
  return chart;
}

// A chart as wide as its box, within reason.
function chartWidth(box) {
  return Math.max(240, Math.min(2000, Math.floor(box.clientWidth || 760)));
}

// Calls redraw once the window's width settles after a change.
function watchWidth(redraw) {
  let width = window.innerWidth;
  let pending = 0;
  window.addEventListener('resize', () => {
    if (window.innerWidth === width) return;
    width = window.innerWidth;
    cancelAnimationFrame(pending);
    pending = requestAnimationFrame(redraw);
  });
}

// The 14-day trend of a list row: one small bar a day, oldest first.
function trendChart(values) {
  const width = 84;
  const height = 20;
  const max = Math.max(1, ...values);
  const barW = width / Math.max(1, values.length);
  const chart = svg('svg', { class: 'trend', width, height, viewBox: `0 0 ${width} ${height}`, role: 'img' });
  values.forEach((count, i) => {
    const h = count ? Math.max(2, (count / max) * (height - 2)) : 1;
    chart.append(svg('rect', { class: count ? 'bar' : 'zero', x: (i * barW).toFixed(1), y: (height - h).toFixed(1), width: Math.max(1, barW - 1).toFixed(1), height: h.toFixed(1) }));
  });
  chart.append(svg('title', {}, `last ${values.length} days: ${values.join(' ')}`));
  return chart;
}

// ---- one event, member by member ----

const LONG_MEMBERS = new Set(['logdata', 'backtrace_info', 'crash_info', 'kill_info']);

// What the numbers of error and kill-self reports mean, as far as this
// side knows: the agent defines the rest, and they are shown as its own.
const CODE_MEANINGS = {
  error: { 2: 'last-log: the log tail' },
  'last-log': { 2: 'last-log: the log tail' },
  'kill-self': { 0: 'unspecified' },
};

// "2 (last-log: the log tail)", "3 (the agent's own reason; ...)".
function codeText(kind, code) {
  if (code === undefined || code === null || code === '') return '';
  const known = (CODE_MEANINGS[kind] || {})[code];
  if (known) return `${code} (${known})`;
  return `${code} (the agent's own ${kind === 'kill-self' ? 'reason' : 'error number'}; no meaning known here)`;
}

function fields(pairs) {
  const list = el('dl', { class: 'fields' });
  for (const [name, value] of pairs) {
    if (value === undefined || value === null || value === '') continue;
    list.append(el('dt', {}, name), el('dd', {}, value));
  }
  return list;
}

function decodeBase64Text(text) {
  try {
    const binary = atob(text);
    const raw = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) raw[i] = binary.charCodeAt(i);
    return new TextDecoder('utf-8', { fatal: false }).decode(raw);
  } catch (ignored) {
    return null;
  }
}

function downloadLabel(event) {
  if (event.kind === 'core-dump') return 'Download the core dump';
  if (event.kind === 'memory-map') return 'Download the memory map';
  if (event.kind === 'last-log') return 'Download the log tail';
  return 'Download the content';
}

// A function's signature on one line, cut with an ellipsis; the whole text
// on hover and, by a click or Enter, in place.
function signature(text) {
  const span = el('span', { class: 'signature', title: text, tabindex: 0, role: 'button', 'aria-expanded': 'false' }, text);
  const toggle = () => span.setAttribute('aria-expanded', String(span.classList.toggle('expanded')));
  span.addEventListener('click', toggle);
  span.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    toggle();
  });
  return span;
}

// The lines of source around a frame, numbered, the frame's own line
// marked: text nodes only, whatever the file held.
function sourceContext(frame) {
  const context = frame.context;
  if (!context || !Array.isArray(context.lines) || !context.lines.length || !Number.isInteger(context.first_line)) return null;
  const block = el('pre', { class: 'source', title: context.origin === 'debuginfod' ? 'from the debuginfod servers' : 'from the source trees' });
  context.lines.forEach((line, i) => {
    const number = context.first_line + i;
    const at = number === frame.line;
    block.append(el('span', { class: at ? 'line at' : 'line' }, el('span', { class: 'number' }, String(number).padStart(6, ' ')), `  ${String(line)}`), '\n');
  });
  return block;
}

function renderAnalysis(container, analysis) {
  if (!analysis || typeof analysis !== 'object') return;
  if (Array.isArray(analysis.threads)) {
    container.append(el('h3', {}, 'Backtrace of the core dump'));
    container.append(fields([
      ['Signal', analysis.signal_name ? `${analysis.signal_name} (${analysis.signal})` : analysis.signal],
      ['Fault address', analysis.fault_address],
      ['Program', analysis.program],
      ['Arguments', analysis.args],
      ['Executable', analysis.executable],
    ]));
    // The crashing thread first: it is the one read first.
    const threads = analysis.threads.map((thread, index) => ({ thread, crashing: index === analysis.crashing_thread }));
    threads.sort((a, b) => Number(b.crashing) - Number(a.crashing));
    for (const { thread, crashing } of threads) {
      const box = el('div', { class: crashing ? 'thread crashing' : 'thread' });
      box.append(el('h3', {}, `Thread ${thread.tid}${thread.name ? ' ' + thread.name : ''}${crashing ? ' (crashing)' : ''}`));
      // One fixed layout for every thread's table, so their columns line up.
      const columns = el('colgroup', {}, ...['n', 'function', 'source', 'where', 'pc'].map((name) => el('col', { class: name })));
      const table = el('table', { class: 'list frames' }, columns, el('thead', {}, el('tr', {}, el('th', {}, '#'), el('th', {}, 'Function'), el('th', {}, 'Source'), el('th', {}, 'Module + offset'), el('th', {}, 'PC'))));
      const body = el('tbody');
      (thread.frames || []).forEach((frame, n) => {
        const source = frame.file ? `${frame.file}${frame.line ? ':' + frame.line : ''}` : '';
        const where = frame.module ? `${frame.module}${frame.offset ? ' + ' + frame.offset : ''}` : '';
        body.append(el('tr', {}, el('td', {}, String(n)), el('td', {}, signature(frame.function || '??')), el('td', {}, source), el('td', {}, where), el('td', {}, frame.pc || '')));
        const context = sourceContext(frame);
        if (context) body.append(el('tr', { class: 'context' }, el('td'), el('td', { colspan: 4 }, context)));
      });
      table.append(body);
      box.append(scrollBox(table));
      if (thread.unwind_error) box.append(el('p', { class: 'meta' }, `the walk stopped: ${thread.unwind_error}`));
      container.append(box);
    }
  } else if (analysis.rss_kb !== undefined) {
    container.append(el('h3', {}, 'Memory summary'));
    container.append(fields([
      ['Rss', `${analysis.rss_kb} kB`],
      ['Pss', analysis.pss_kb !== undefined ? `${analysis.pss_kb} kB` : ''],
      ['Swap', analysis.swap_kb !== undefined ? `${analysis.swap_kb} kB` : ''],
      ['Anonymous Rss', analysis.anon_rss_kb !== undefined ? `${analysis.anon_rss_kb} kB` : ''],
      ['File-backed Rss', analysis.file_rss_kb !== undefined ? `${analysis.file_rss_kb} kB` : ''],
    ]));
    if (Array.isArray(analysis.largest) && analysis.largest.length) {
      const table = el('table', { class: 'list' }, el('thead', {}, el('tr', {}, el('th', {}, 'Largest mappings'), el('th', { class: 'num' }, 'Size kB'), el('th', { class: 'num' }, 'Rss kB'))));
      const body = el('tbody');
      for (const mapping of analysis.largest) body.append(el('tr', {}, el('td', { class: 'mono' }, mapping.name || '[anonymous]'), el('td', { class: 'num' }, mapping.size_kb), el('td', { class: 'num' }, mapping.rss_kb)));
      table.append(body);
      container.append(scrollBox(table));
    }
  } else if (analysis.lines !== undefined) {
    container.append(fields([['Log tail', `${analysis.lines} lines`]]));
  }
}

function renderEvent(container, event) {
  clear(container);
  container.append(fields([
    ['Event', event.id],
    ['Received (UTC)', time(event.received_ms)],
    ['Kind', kindBadge(event.kind)],
    ['App', event.app],
    ['Host UUID', event.host_uuid ? hostLink(event.host_uuid) : ''],
    ['Identity IP', event.host_ip],
    ['Client version', event.client_version],
    [event.kind === 'kill-self' ? 'Kill reason' : 'Error number', codeText(event.kind, event.code)],
    ['Sent from', event.peer],
    ['Body', bytes(event.body_size || 0)],
    ['Analysis', event.analysis_status],
    ['Linked event', event.linked_event_id ? link('/event?id=' + Number(event.linked_event_id), `event ${Number(event.linked_event_id)}`) : ''],
  ]));
  if (event.blob_sha256 || event.kind === 'last-log') {
    const size = event.blob_sha256 ? ` (${bytes(event.blob_size)})` : '';
    container.append(el('p', { class: 'downloads' }, downloadLink(`/api/events/${Number(event.id)}/download`, downloadLabel(event) + size)));
  }
  renderAnalysis(container, event.analysis);
  const record = event.record;
  if (typeof record === 'string' && record) {
    container.append(el('h3', {}, 'The record as kept (not a JSON object of valid UTF-8)'));
    container.append(el('pre', {}, record));
  }
  if (record && typeof record === 'object') {
    if (typeof record.backtrace_info === 'string' && record.backtrace_info) {
      container.append(el('h3', {}, 'Backtrace and threads'));
      container.append(el('pre', { class: 'backtrace' }, record.backtrace_info));
    }
    let decodedLog = false;
    if (event.kind === 'last-log' && typeof record.logdata === 'string') {
      const text = decodeBase64Text(record.logdata);
      if (text !== null) {
        decodedLog = true;
        container.append(el('h3', {}, 'Log tail'));
        const tail = el('pre', { class: 'logtail' }, text);
        container.append(tail);
        // The newest lines are the last: they are what the box shows first.
        tail.scrollTop = tail.scrollHeight;
      }
    }
    container.append(el('h3', {}, 'The record as sent'));
    const table = el('table', { class: 'list record' });
    const body = el('tbody');
    for (const [name, value] of Object.entries(record)) {
      if (decodedLog && name === 'logdata') {
        body.append(el('tr', {}, el('td', { class: 'member' }, name), el('td', { class: 'value meta' }, `${value.length} characters of Base64: the log tail above, and its download`)));
        continue;
      }
      if ((name === 'kill_reason' || name === 'error_no') && typeof value === 'number') {
        body.append(el('tr', {}, el('td', { class: 'member' }, name), el('td', { class: 'value' }, codeText(event.kind, value))));
        continue;
      }
      const text = typeof value === 'string' ? value : JSON.stringify(value);
      const shown = LONG_MEMBERS.has(name) || text.includes('\n') || text.length > 200 ? el('pre', {}, text.length > 20000 ? text.slice(0, 20000) + ' …' : text) : text;
      body.append(el('tr', {}, el('td', { class: 'member' }, name), el('td', { class: 'value' }, shown)));
    }
    table.append(body);
    container.append(scrollBox(table));
  }
}

// ---- pages ----

const pages = {};

// The sortable columns' headings without and with a time range.
const SORT_LABELS = {
  count: ['Count', 'In range'],
  hosts: ['Hosts', 'Hosts, all time'],
  first_seen: ['First seen', 'First seen, all time'],
  last_seen: ['Last seen', 'Last seen, all time'],
};

pages.issues = async function () {
  const form = document.getElementById('filters');
  const names = ['query', 'kind', 'app', 'host', 'since', 'status', 'text'];
  const queryError = document.getElementById('query-error');
  const state = () => new URLSearchParams(location.search);
  const fill = () => {
    const p = state();
    for (const name of names) form.elements[name].value = p.get(name) || '';
  };
  const go = (changes) => {
    const p = state();
    for (const [name, value] of Object.entries(changes)) {
      if (value === '' || value === null || value === undefined) p.delete(name);
      else p.set(name, value);
    }
    history.pushState(null, '', '/' + (p.toString() ? '?' + p.toString() : ''));
    load();
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const changes = { offset: '' };
    for (const name of names) changes[name] = form.elements[name].value.trim();
    go(changes);
  });
  for (const button of document.querySelectorAll('th button[data-sort]')) {
    button.addEventListener('click', () => {
      const p = state();
      const sort = button.dataset.sort;
      const same = (p.get('sort') || 'last_seen') === sort;
      const order = same && (p.get('order') || 'desc') === 'desc' ? 'asc' : 'desc';
      go({ sort, order, offset: '' });
    });
  }
  document.getElementById('prev').addEventListener('click', () => {
    const p = state();
    const limit = Number(p.get('limit') || 50);
    go({ offset: Math.max(0, Number(p.get('offset') || 0) - limit) || '' });
  });
  document.getElementById('next').addEventListener('click', () => {
    const p = state();
    const limit = Number(p.get('limit') || 50);
    go({ offset: Number(p.get('offset') || 0) + limit });
  });
  window.addEventListener('popstate', load);

  // Bulk changes: the rows ticked, or every issue of the filter the list
  // shows (its own query, sent to the server as the list sends it).
  let listQuery = new URLSearchParams();
  const bulk = document.getElementById('bulk');
  const picks = () => [...document.querySelectorAll('#issues tbody input.pick:checked')].map((c) => c.value);
  const picked = () => {
    const n = picks().length;
    document.getElementById('selected-count').textContent = String(n);
    document.getElementById('bulk-selected').disabled = n === 0;
  };
  document.querySelector('#issues tbody').addEventListener('change', picked);
  document.getElementById('select-page').addEventListener('change', (e) => {
    for (const c of document.querySelectorAll('#issues tbody input.pick')) c.checked = e.target.checked;
    picked();
  });
  const bulkFields = () => {
    const action = bulk.elements.action.value;
    const fields = { action };
    if (action === 'snooze') fields.until = '24h';
    return fields;
  };
  const applied = (result) => {
    document.getElementById('bulk-result').textContent = `${result.changed} issue${result.changed === 1 ? '' : 's'} changed.`;
    return load();
  };
  document.getElementById('bulk-selected').addEventListener('click', () => {
    postForm('/api/triage', Object.assign(bulkFields(), { ids: picks().join(',') }))
      .then(applied).catch((e) => showError(e.message));
  });
  document.getElementById('bulk-matching').addEventListener('click', () => {
    const filter = new URLSearchParams(listQuery);
    for (const name of ['sort', 'order', 'offset', 'limit']) filter.delete(name);
    postForm('/api/triage?' + filter.toString(), Object.assign(bulkFields(), { all: '1' }))
      .then(applied).catch((e) => showError(e.message));
  });

  async function load() {
    fill();
    const p = state();
    const query = new URLSearchParams();
    for (const name of [...names, 'sort', 'order', 'offset', 'limit']) if (p.get(name)) query.set(name, p.get(name));
    // What is still to be dealt with, unless the address asks otherwise.
    if (!query.has('status')) query.set('status', 'open');
    let data;
    try {
      data = await api('/api/issues?' + query.toString());
      queryError.hidden = true;
    } catch (e) {
      // A wrong query says where beside the box; the rest of the page stays.
      if (!p.get('query')) throw e;
      queryError.textContent = e.message;
      queryError.hidden = false;
      data = { issues: [], total: 0, offset: 0, sort: '', order: 'desc' };
    }
    // The answer says how it is sorted: free text ranks by relevance.
    const sort = data.sort;
    const descending = data.order === 'desc';
    for (const button of document.querySelectorAll('th button[data-sort]')) {
      const sorted = button.dataset.sort === sort;
      button.classList.toggle('sorted', sorted);
      button.title = sorted ? (descending ? 'descending' : 'ascending') : 'sort';
      button.parentNode.querySelector('.arrow').textContent = sorted ? (descending ? '\u2193' : '\u2191') : '';
    }
    // With a time range the count is of the events in it, as the sort is;
    // the store keeps hosts and first and last seen for all time only, so
    // those columns say so rather than pass for the range's.
    const ranged = Boolean(p.get('since') || p.get('until'));
    for (const [sortName, [plain, inRange]] of Object.entries(SORT_LABELS)) {
      document.querySelector(`th button[data-sort=${sortName}]`).textContent = ranged ? inRange : plain;
    }
    document.getElementById('range-note').hidden = !ranged;
    const body = clear(document.querySelector('#issues tbody'));
    for (const issue of data.issues) {
      const title = el('td', { class: 'title' }, link('/issue?id=' + Number(issue.id), issue.title || '(no title)'));
      title.append(statusBadge(issue) || '');
      if (issue.regression) title.append(el('span', { class: 'badge regression' }, 'regression'));
      const pick = el('input', { type: 'checkbox', class: 'pick', value: Number(issue.id), 'aria-label': 'select' });
      body.append(el('tr', { 'data-id': issue.id, 'data-kind': issue.kind },
        el('td', { class: 'kind-cell' }, pick, kindBadge(issue.kind)),
        el('td', {}, issue.app),
        title,
        ranged
          ? el('td', { class: 'num count', title: `${issue.count} in all` }, issue.range_count)
          : el('td', { class: 'num count' }, issue.count),
        el('td', { class: 'num hosts' }, issue.hosts),
        el('td', { class: 'time' }, time(issue.first_seen_ms)),
        el('td', { class: 'time' }, time(issue.last_seen_ms)),
        el('td', {}, trendChart(issue.trend || []))));
    }
    if (!data.issues.length) body.append(el('tr', {}, el('td', { colspan: 8, class: 'empty' }, 'No issue matches.')));
    listQuery = query;
    document.getElementById('select-page').checked = false;
    picked();
    const first = data.offset + 1;
    const last = data.offset + data.issues.length;
    document.getElementById('summary').textContent = data.total
      ? `${data.total} issue${data.total === 1 ? '' : 's'}${sort === 'relevance' ? ', best match first' : ''}`
      : 'No issues: none matches the filters.';
    document.getElementById('position').textContent = data.issues.length ? `${first}–${last} of ${data.total}` : '';
    document.getElementById('prev').disabled = data.offset === 0;
    document.getElementById('next').disabled = last >= data.total;
    // One page, or none: nothing to turn.
    document.querySelector('nav.pager').hidden = data.offset === 0 && last >= data.total;
    document.body.dataset.loaded = 'issues';
  }
  await load();
};

// The query that lists the issues with a tag's value, or null for a value
// the query language cannot quote.
function facetQuery(tag, value) {
  if (!value || value.includes('"')) return null;
  if (tag === 'version') return /^[0-9A-Za-z._+~-]+$/.test(value) ? `version:${value}` : null;
  return `${tag}:"${value}"`;
}

// Each tag's values with their share of the issue's events, most first.
function renderFacets(box, data) {
  clear(box);
  const percent = (share) => `${(share * 100).toFixed(share < 0.1 ? 1 : 0)}%`;
  for (const facet of data.facets) {
    if (!facet.values.length) continue;
    const rows = el('tbody');
    for (const value of facet.values) {
      const query = facetQuery(facet.tag, value.value);
      const shown = value.value || '(none sent)';
      rows.append(el('tr', {},
        el('td', { class: 'value' }, query ? link('/?query=' + encodeURIComponent(query), shown) : shown),
        el('td', { class: 'share' }, el('meter', { min: '0', max: '1', value: String(value.share) })),
        el('td', { class: 'num' }, percent(value.share)),
        el('td', { class: 'num' }, value.events)));
    }
    const rest = [['other values', facet.other], ['not given', facet.unknown]];
    for (const [label, events] of rest) {
      if (!events) continue;
      const share = data.events ? events / data.events : 0;
      rows.append(el('tr', { class: 'rest' }, el('td', { class: 'value' }, label),
        el('td', { class: 'share' }, el('meter', { min: '0', max: '1', value: String(share) })),
        el('td', { class: 'num' }, percent(share)), el('td', { class: 'num' }, events)));
    }
    box.append(el('div', { class: 'facet', 'data-tag': facet.tag }, el('h3', {}, facet.tag),
      el('table', { class: 'list facet-values' }, rows)));
  }
  if (!box.children.length) box.append(el('p', { class: 'meta' }, 'No tags.'));
}

pages.issue = async function () {
  const id = Number(param('id'));
  if (!Number.isInteger(id) || id <= 0) throw new Error('no issue id in the address');
  let bucket = param('bucket') === 'day' ? 'day' : 'hour';
  let next = null;
  let hostOffset = 0;
  let lastSeen = 0;
  const hostPager = pager(document.getElementById('hosts-pager'), (offset) => {
    hostOffset = offset;
    load().catch((e) => showError(e.message));
  });

  // The last 48 hours (30 days); for an issue quiet since, the 48 hours
  // (30 days) up to its last event, so the chart shows the events it had.
  async function chart() {
    for (const b of document.querySelectorAll('.toggle button')) b.classList.toggle('current', b.dataset.bucket === bucket);
    const step = bucket === 'hour' ? HOUR : DAY;
    const span = bucket === 'hour' ? 48 * HOUR : 30 * DAY;
    const quiet = lastSeen > 0 && lastSeen < Date.now() - span;
    let range = `since=${bucket === 'hour' ? '48h' : '30d'}`;
    if (quiet) {
      const until = lastSeen - (lastSeen % step) + step;
      range = `since=${new Date(until - span).toISOString()}&until=${new Date(until).toISOString()}`;
    }
    const data = await api(`/api/issues/${id}/counts?bucket=${bucket}&${range}`);
    const label = bucket === 'hour' ? time : (ms) => time(ms).slice(0, 10);
    const note = document.getElementById('chart-note');
    note.textContent = quiet ? `No events in the last ${bucket === 'hour' ? '48 hours' : '30 days'}: these are the ${bucket === 'hour' ? '48 hours' : '30 days'} up to the last event, ${time(lastSeen)} UTC.` : '';
    note.hidden = !quiet;
    const box = document.getElementById('chart');
    const draw = () => clear(box).append(barChart(buckets(data.counts), data.since_ms, data.until_ms, step, { label, width: chartWidth(box) }));
    draw();
    redraw = draw;
  }
  let redraw = null;
  watchWidth(() => redraw && redraw());

  async function events() {
    const data = await api(`/api/issues/${id}/events?limit=50${next ? '&before=' + next : ''}`);
    const body = document.querySelector('#events tbody');
    for (const event of data.events) {
      body.append(el('tr', {},
        el('td', {}, link('/event?id=' + Number(event.id), `#${Number(event.id)}`)),
        el('td', { class: 'time' }, time(event.received_ms)),
        el('td', {}, event.host_uuid ? hostLink(event.host_uuid) : event.host_ip),
        el('td', {}, event.client_version),
        el('td', { class: 'title' }, event.title),
        el('td', {}, el('button', { type: 'button', class: 'split', 'data-event': Number(event.id), title: 'into an issue of its own' }, 'Split off'))));
    }
    next = data.next_before;
    document.getElementById('more').hidden = !next;
    document.getElementById('shown').textContent = `${body.rows.length} of ${data.total} shown`;
  }

  async function load() {
    const data = await api(`/api/issues/${id}?offset=${hostOffset}`);
    const issue = data.issue;
    lastSeen = issue.last_seen_ms;
    document.title = `${issue.title} · vexil-report`;
    document.getElementById('title').textContent = issue.title || '(no title)';
    const meta = clear(document.getElementById('meta'));
    meta.append(kindBadge(issue.kind), ` ${issue.app} · ${issue.count} event${issue.count === 1 ? '' : 's'} on ${issue.hosts} host${issue.hosts === 1 ? '' : 's'} · first seen ${time(issue.first_seen_ms)} · last seen ${time(issue.last_seen_ms)} UTC`);
    meta.append(el('span', { class: `badge ${issue.status}`, id: 'status' }, issue.status));
    if (issue.regression) meta.append(el('span', { class: 'badge regression', id: 'regression' }, issue.regressed_in_version ? `regression: reopened by an event of ${issue.regressed_in_version}` : 'regression: new events after it was resolved'));
    document.getElementById('resolve').hidden = issue.status === 'resolved';
    document.getElementById('reopen').hidden = issue.status === 'open';
    triageState(issue);
    await loadHistory();

    const hosts = clear(document.querySelector('#hosts tbody'));
    for (const host of data.hosts) hosts.append(el('tr', {}, el('td', {}, hostLink(host.host)), el('td', { class: 'num' }, host.events)));
    hostPager(data.offset, data.limit, data.hosts.length, data.hosts_total);
    renderFacets(document.getElementById('facets'), await api(`/api/issues/${id}/facets`));
    if (data.events && data.events.length) {
      // The list's events come without their records; the latest in full.
      const latest = await api(`/api/events/${Number(data.events[0].id)}`);
      renderEvent(document.getElementById('latest'), latest.event);
    }
  }

  // Through the triage route, so that the change is in the history too.
  async function change(action) {
    await postForm(`/api/issues/${id}/triage`, { action });
    await load();
  }

  // What the issue's triage holds, in words.
  function triageState(issue) {
    const parts = [];
    if (issue.status === 'resolved' && issue.resolved_in_version) parts.push(`Resolved in ${issue.resolved_in_version}: events of earlier versions leave it resolved.`);
    if (issue.status === 'ignored' || issue.status === 'snoozed') {
      const bounds = [];
      if (issue.until_ms) bounds.push(`until ${time(issue.until_ms)} UTC`);
      if (issue.until_events !== null) bounds.push(`until ${issue.until_events} more event${issue.until_events === 1 ? '' : 's'}`);
      parts.push(`${issue.status === 'ignored' ? 'Ignored' : 'Snoozed'} ${bounds.length ? bounds.join(' or ') : 'for good'}.`);
    }
    parts.push(issue.assignee ? `Assigned to ${issue.assignee}.` : 'Assigned to nobody.');
    document.getElementById('triage-state').textContent = parts.join(' ');
    document.getElementById('triage').elements.assignee.value = issue.assignee || '';
  }

  // The triage history, oldest first, and the events per client version.
  async function loadHistory() {
    const data = await api(`/api/issues/${id}/history`);
    const list = clear(document.getElementById('history'));
    for (const row of data.history) {
      const item = el('li', {}, el('span', { class: 'time' }, time(row.at_ms)), ' ', el('span', { class: 'who' }, row.actor || 'an event'), ' ');
      if (row.action === 'comment') item.append('commented', el('p', { class: 'comment-text' }, row.detail));
      else item.append(row.action, row.detail ? ` ${row.detail}` : '');
      list.append(item);
    }
    if (!data.history.length) list.append(el('li', { class: 'meta' }, 'No changes yet.'));
    // The events of each version as a note beside it (style.css), the
    // item's text being the version alone.
    const versions = clear(document.getElementById('versions'));
    for (const v of data.versions) versions.append(el('li', { 'data-events': `${v.events} event${v.events === 1 ? '' : 's'}` }, v.version || '(none sent)'));
    document.getElementById('version-span').textContent = data.versions.length
      ? `First seen in ${data.first_version || '(none sent)'}, last seen in ${data.last_version || '(none sent)'}.`
      : 'No client version sent.';
  }

  async function triage(fields) {
    await postForm(`/api/issues/${id}/triage`, fields);
    await load();
  }

  const triageForm = document.getElementById('triage');
  for (const button of triageForm.querySelectorAll('button[data-action]')) {
    button.addEventListener('click', () => {
      const f = triageForm.elements;
      const action = button.dataset.action;
      const fields = { action };
      if (action === 'resolve' && f.version.value.trim()) fields.version = f.version.value.trim();
      if (action === 'ignore') {
        if (f.ignore.value) fields.until = f.ignore.value;
        if (f.events.value.trim()) fields.events = f.events.value.trim();
      }
      if (action === 'snooze') fields.until = f.snooze.value;
      if (action === 'assign') fields.assignee = f.assignee.value.trim();
      triage(fields).catch((e) => showError(e.message));
    });
  }
  // A merged issue is gone: its events are the target's, and so is the page.
  document.getElementById('merge').addEventListener('click', () => {
    const into = triageForm.elements.into.value.trim();
    postForm(`/api/issues/${id}/merge`, { into })
      .then((data) => location.assign('/issue?id=' + Number(data.issue.id)))
      .catch((e) => showError(e.message));
  });
  document.querySelector('#events tbody').addEventListener('click', (e) => {
    const button = e.target.closest('button.split');
    if (!button) return;
    postForm(`/api/events/${Number(button.dataset.event)}/split`, {})
      .then((data) => location.assign('/issue?id=' + Number(data.issue.id)))
      .catch((err) => showError(err.message));
  });
  document.getElementById('comment').addEventListener('submit', (e) => {
    e.preventDefault();
    const box = document.getElementById('comment-text');
    triage({ action: 'comment', text: box.value }).then(() => { box.value = ''; }).catch((err) => showError(err.message));
  });

  document.getElementById('resolve').addEventListener('click', () => change('resolve').catch((e) => showError(e.message)));
  document.getElementById('reopen').addEventListener('click', () => change('reopen').catch((e) => showError(e.message)));
  for (const b of document.querySelectorAll('.toggle button')) {
    b.addEventListener('click', () => {
      bucket = b.dataset.bucket;
      // The choice is in the address, so a reload or a link keeps it.
      const p = new URLSearchParams(location.search);
      if (bucket === 'day') p.set('bucket', 'day');
      else p.delete('bucket');
      history.replaceState(null, '', '/issue?' + p.toString());
      chart().catch((e) => showError(e.message));
    });
  }
  document.getElementById('more').addEventListener('click', () => events().catch((e) => showError(e.message)));
  await load();
  await Promise.all([chart(), events()]);
  document.body.dataset.loaded = 'issue';
};

pages.versions = async function () {
  const form = document.getElementById('range');
  const since = ['7d', '30d', '90d'].includes(param('since')) ? param('since') : '30d';
  form.elements.since.value = since;
  form.elements.since.addEventListener('change', () => {
    location.assign('/versions?since=' + encodeURIComponent(form.elements.since.value));
  });
  const data = await api('/api/versions?since=' + since);
  const byVersion = new Map();
  for (const day of data.days) {
    if (!byVersion.has(day.version)) byVersion.set(day.version, []);
    byVersion.get(day.version).push({ start: day.day_ms, count: day.events });
  }
  const label = (ms) => time(ms).slice(0, 10);
  const body = clear(document.querySelector('#versions tbody'));
  // Newest version first: what was just released is what is looked for.
  for (const row of [...data.versions].reverse()) {
    const days = byVersion.get(row.version) || [];
    const chart = barChart(days, data.since_ms, data.until_ms, DAY, { label, width: 300, height: 56 });
    body.append(el('tr', { 'data-version': row.version },
      el('td', { class: 'version' }, row.version || '(none sent)'),
      el('td', { class: 'num events' }, row.events),
      el('td', { class: 'num new' }, row.new_issues),
      el('td', { class: 'num regressed' }, row.regressed_issues),
      el('td', { class: 'spark' }, chart)));
  }
  if (!data.versions.length) body.append(el('tr', {}, el('td', { colspan: 5, class: 'empty' }, 'No client version yet.')));
  document.getElementById('summary').textContent = `${data.versions.length} version${data.versions.length === 1 ? '' : 's'}; events per day from ${label(data.since_ms)} to ${label(data.until_ms)} (UTC).`;
  document.body.dataset.loaded = 'versions';
};

pages.event = async function () {
  const id = Number(param('id'));
  if (!Number.isInteger(id) || id <= 0) throw new Error('no event id in the address');
  const data = await api(`/api/events/${id}`);
  const event = data.event;
  document.getElementById('title').textContent = event.title || `Event ${id}`;
  if (event.issue_id) clear(document.getElementById('back')).append(link('/issue?id=' + Number(event.issue_id), '← Its issue'));
  renderEvent(document.getElementById('event'), event);
  document.body.dataset.loaded = 'event';
};

function countsText(counts) {
  return Object.entries(counts).map(([kind, n]) => `${kind} ${n}`).join(' · ');
}

// Issues with an event from the host (the issue list's host filter).
function hostIssuesLink(key, text) {
  return link('/?' + new URLSearchParams({ host: key, status: 'all' }).toString(), text);
}

// The hosts a page at a time, searched and sorted; all of it in the address.
pages.hosts = async function () {
  const state = () => new URLSearchParams(location.search);
  const go = (changes) => {
    const p = state();
    for (const [name, value] of Object.entries(changes)) {
      if (value === '' || value === null || value === undefined) p.delete(name);
      else p.set(name, String(value));
    }
    history.pushState(null, '', '/hosts' + (p.toString() ? '?' + p.toString() : ''));
    load().catch((e) => showError(e.message));
  };
  const show = pager(document.getElementById('pager'), (offset) => go({ offset: offset || '' }));
  window.addEventListener('popstate', () => load().catch((e) => showError(e.message)));
  const form = document.getElementById('search');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    go({ q: form.elements.q.value.trim(), offset: '' });
  });
  document.getElementById('clear').addEventListener('click', () => go({ q: '', offset: '' }));
  for (const button of document.querySelectorAll('th button[data-sort]')) {
    button.addEventListener('click', () => {
      const p = state();
      const sort = button.dataset.sort;
      const same = (p.get('sort') || 'last_seen') === sort;
      // Names and addresses read A to Z first, times newest first.
      const first = sort === 'host' || sort === 'ip' ? 'asc' : 'desc';
      const current = p.get('order') || (same ? 'desc' : first);
      go({ sort, order: same ? (current === 'desc' ? 'asc' : 'desc') : first, offset: '' });
    });
  }

  async function load() {
    const p = state();
    form.elements.q.value = p.get('q') || '';
    const query = new URLSearchParams();
    for (const name of ['q', 'sort', 'order']) if (p.get(name)) query.set(name, p.get(name));
    query.set('offset', String(Math.max(0, Math.floor(Number(p.get('offset')) || 0))));
    const data = await api('/api/hosts?' + query.toString());
    const sort = p.get('sort') || 'last_seen';
    const descending = (p.get('order') || 'desc') === 'desc';
    for (const button of document.querySelectorAll('th button[data-sort]')) {
      const on = button.dataset.sort === sort;
      button.classList.toggle('sorted', on);
      button.nextElementSibling.textContent = on ? (descending ? '\u2193' : '\u2191') : '';
      button.setAttribute('aria-sort', on ? (descending ? 'descending' : 'ascending') : 'none');
    }
    show(data.offset, data.limit, data.hosts.length, data.total);
    fillHosts(data, p.get('q') || '');
  }
  await load();
  document.body.dataset.loaded = 'hosts';
};

function fillHosts(data, searched) {
  const body = clear(document.querySelector('#hosts tbody'));
  for (const host of data.hosts) {
    body.append(el('tr', { 'data-key': host.key },
      el('td', {}, hostLink(host.key)),
      el('td', {}, host.last_ip),
      el('td', {}, host.versions.join(', ')),
      el('td', { class: 'time' }, time(host.first_seen_ms)),
      el('td', { class: 'time' }, time(host.last_seen_ms)),
      el('td', {}, countsText(host.counts)),
      el('td', {}, hostIssuesLink(host.key, 'Issues'))));
  }
  if (!data.hosts.length) body.append(el('tr', {}, el('td', { colspan: 7, class: 'empty' }, searched ? 'No host matches.' : 'No host has reported yet.')));
  const matching = searched ? ` matching \u201c${searched}\u201d` : '';
  document.getElementById('summary').textContent = `${data.total} host${data.total === 1 ? '' : 's'}${matching}`;
}

pages.host = async function () {
  const key = param('key');
  if (!key) throw new Error('no host in the address');
  let next = null;
  async function load() {
    const data = await api(`/api/hosts/${encodeURIComponent(key)}?limit=100${next ? '&before=' + next : ''}`);
    const host = data.host;
    document.getElementById('title').textContent = host.uuid || host.key;
    clear(document.getElementById('issues-link')).append(hostIssuesLink(host.key, 'Its issues \u2192'));
    clear(document.getElementById('meta')).append(`last IP ${host.last_ip} · versions ${host.versions.join(', ') || '-'} · first seen ${time(host.first_seen_ms)} · last seen ${time(host.last_seen_ms)} UTC · ${countsText(host.counts)}`);
    const body = document.querySelector('#events tbody');
    for (const event of data.events) {
      body.append(el('tr', { class: `kind-${event.kind}` },
        el('td', { class: 'time' }, link('/event?id=' + Number(event.id), time(event.received_ms))),
        el('td', {}, kindBadge(event.kind)),
        el('td', {}, event.app),
        el('td', { class: 'title' }, event.title),
        el('td', {}, event.issue_id ? link('/issue?id=' + Number(event.issue_id), `issue ${Number(event.issue_id)}`) : '')));
    }
    next = data.next_before;
    document.getElementById('more').hidden = !next;
    document.getElementById('shown').textContent = `${body.rows.length} of ${data.total} shown`;
  }
  document.getElementById('more').addEventListener('click', () => load().catch((e) => showError(e.message)));
  await load();
  document.body.dataset.loaded = 'host';
};

const NOT_HERE_RETENTION = 'not known here: set by the server that prunes this store (its retain_days and max_store_bytes)';
const NOT_HERE_INTAKE = 'Not known here: this console receives no reports. The server that does counts them (its /metrics and its own console).';

pages.server = async function () {
  const data = await api('/api/server');
  const store = data.store;
  const retention = data.retention;
  clear(document.getElementById('store')).append(...fields([
    ['Events', store.events],
    ['Issues', store.issues],
    ['Hosts', store.hosts],
    ['Database', bytes(store.database_bytes)],
    ['Contents (dumps, maps, logs)', bytes(store.blob_bytes)],
    ['Oldest event (UTC)', time(store.oldest_event_ms)],
    ['Kept for', !retention ? NOT_HERE_RETENTION : retention.retain_days ? `${retention.retain_days} days` : 'ever'],
    ['Size bound', !retention ? NOT_HERE_RETENTION : retention.max_store_bytes ? bytes(retention.max_store_bytes) : 'none'],
    ['Serving since (UTC)', data.intake ? time(data.intake.started_ms) : 'not here: this console serves no agents'],
    ['Received since then', data.intake ? data.intake.received : ''],
    ['Accepted (200)', data.intake ? data.intake.accepted : ''],
  ]).childNodes);
  const refused = clear(document.querySelector('#refused tbody'));
  if (data.intake) {
    for (const entry of data.intake.refused_by_status) refused.append(el('tr', {}, el('td', {}, `HTTP ${entry.status}`), el('td', { class: 'num' }, entry.count)));
    for (const entry of data.intake.refused_by_reason) refused.append(el('tr', {}, el('td', { class: 'mono' }, entry.reason), el('td', { class: 'num' }, entry.count)));
    const minutes = data.intake.per_minute.map((m) => ({ start: m.start_ms, count: m.received }));
    const refusedMinutes = data.intake.per_minute.map((m) => ({ start: m.start_ms, count: m.refused }));
    const from = data.now_ms - 59 * MINUTE;
    const box = clear(document.getElementById('minutes'));
    box.append(barChart(minutes, from, data.now_ms + 1, MINUTE, { label: (ms) => time(ms).slice(11), height: 110, width: chartWidth(box) }));
    box.append(el('p', { class: 'meta' }, 'refused'));
    box.append(barChart(refusedMinutes, from, data.now_ms + 1, MINUTE, { label: (ms) => time(ms).slice(11), height: 70, barClass: 'bar refused', width: chartWidth(box) }));
  }
  if (!data.intake) {
    // Counted in memory by the server that receives the reports: another
    // process, whose /metrics and own console have them.
    refused.append(el('tr', {}, el('td', { colspan: 2, class: 'empty' }, NOT_HERE_INTAKE)));
    clear(document.getElementById('minutes')).append(el('p', { class: 'meta not-here' }, NOT_HERE_INTAKE));
  }
  if (!refused.firstChild) refused.append(el('tr', {}, el('td', { colspan: 2, class: 'empty' }, 'None refused.')));
  const hours = await api('/api/counts?bucket=hour&since=48h');
  const hoursBox = document.getElementById('hours');
  clear(hoursBox).append(barChart(buckets(hours.counts), hours.since_ms, hours.until_ms, HOUR, { width: chartWidth(hoursBox) }));
  document.body.dataset.loaded = 'server';
};

// Delivered, waiting for another attempt, or given up.
function deliveryText(alert) {
  if (alert.status === 'sent') return `delivered ${time(alert.sent_ms)}`;
  if (alert.status === 'failed') return 'given up';
  if (alert.status === 'sending') return 'being sent';
  return alert.attempts ? `next attempt ${time(alert.next_attempt_ms)}` : 'queued';
}

pages.alerts = async function () {
  const before = param('before');
  const data = await api('/api/alerts?limit=100' + (before ? '&before=' + encodeURIComponent(before) : ''));
  const rules = clear(document.getElementById('rules'));
  for (const rule of data.rules) rules.append(el('li', {}, rule));
  if (!data.rules.length) rules.append(el('li', { class: 'empty' }, 'No alert_rule in the settings file.'));
  const channels = clear(document.getElementById('channels'));
  for (const channel of data.channels) channels.append(el('li', {}, channel));
  if (!data.channels.length) channels.append(el('li', { class: 'empty' }, 'None set up.'));
  const rows = clear(document.querySelector('#alerts tbody'));
  for (const alert of data.alerts) {
    rows.append(el('tr', { class: `alert ${alert.status}` },
      el('td', {}, time(alert.fired_ms)),
      el('td', { class: 'mono' }, alert.rule),
      el('td', {}, alert.trigger),
      el('td', { class: 'title' }, link('/issue?id=' + Number(alert.issue), `${Number(alert.issue)}: ${alert.title || '(no title)'}`)),
      el('td', {}, alert.channel),
      el('td', {}, deliveryText(alert)),
      el('td', { class: 'num' }, alert.attempts),
      el('td', { class: 'mono' }, alert.error)));
  }
  if (!data.alerts.length) rows.append(el('tr', {}, el('td', { colspan: 8, class: 'empty' }, 'No alert has fired.')));
  const more = clear(document.getElementById('more'));
  if (data.next_before) more.append(link('/alerts?before=' + Number(data.next_before), 'Older alerts'));
  document.body.dataset.loaded = 'alerts';
};

// Where a login goes on to: the page that asked for it, when that is a path
// of this console; anything else (another site, "//host", the login) is /.
function afterLogin() {
  const next = param('next');
  if (!next.startsWith('/') || next.startsWith('//') || next.startsWith('/\\')) return '/';
  let url;
  try {
    url = new URL(next, location.origin);
  } catch (ignored) {
    return '/';
  }
  if (url.origin !== location.origin || url.pathname === '/login') return '/';
  return url.pathname + url.search + url.hash;
}

pages.login = async function () {
  const failed = document.getElementById('failed');
  for (const form of document.querySelectorAll('main.login form')) {
    const byToken = form.classList.contains('token');
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const fields = byToken ? { token: form.elements.token.value } : { name: form.elements.name.value, password: form.elements.password.value };
      const response = await fetch('/login', {
        method: 'POST',
        credentials: 'omit',
        headers: { Accept: 'application/json', 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(fields).toString(),
      });
      let body = {};
      try {
        body = await response.json();
      } catch (ignored) {
        body = {};
      }
      if (response.ok && body.session) {
        localStorage.setItem(SESSION_KEY, body.session);
        location.assign(afterLogin());
        return;
      }
      form.elements[byToken ? 'token' : 'password'].value = '';
      const refused = byToken ? "That token is not the console's token." : "That name and password are not a user's.";
      failed.textContent = response.status === 401 ? refused : (body.error || `the server answered ${response.status}`);
      failed.hidden = false;
      document.body.dataset.loaded = 'login-failed';
    });
  }
  document.body.dataset.loaded = 'login';
};

// The audit log, newest first, a page at a time (admins only).
pages.audit = async function () {
  const rows = document.querySelector('#audit tbody');
  const more = document.getElementById('more');
  let before = 0;
  async function load() {
    const data = await api('/api/audit?limit=100' + (before ? '&before=' + before : ''));
    for (const entry of data.entries) {
      rows.append(el('tr', {}, el('td', {}, time(entry.at_ms)), el('td', {}, entry.actor), el('td', {}, entry.action), el('td', {}, entry.target), el('td', {}, entry.address)));
    }
    if (!rows.firstChild) rows.append(el('tr', {}, el('td', { colspan: 5, class: 'empty' }, 'Nothing audited yet.')));
    before = data.next_before || 0;
    more.hidden = !before;
  }
  more.addEventListener('click', () => load().catch((e) => showError(e.message)));
  await load();
  document.body.dataset.loaded = 'audit';
};

// The users and their API tokens (admins only). A new password or token
// is shown once, in the box above the list; the server keeps only a hash.
pages.users = async function () {
  const secretBox = document.getElementById('secret');
  function showSecret(what, value) {
    document.getElementById('secret-what').textContent = what;
    document.getElementById('secret-value').textContent = value;
    secretBox.hidden = false;
  }
  async function post(path, fields) {
    return api(path, { method: 'POST', body: new URLSearchParams(fields || {}) });
  }
  function act(work) {
    showError('');
    return work().then(load).catch((e) => showError(e.message));
  }
  function userPath(name) {
    return '/api/users/' + encodeURIComponent(name);
  }

  async function tokenCell(user) {
    const cell = el('td', { class: 'tokens' });
    const data = await api(userPath(user.name) + '/tokens');
    for (const token of data.tokens) {
      const revoke = el('button', { type: 'button', class: 'revoke' }, 'Revoke');
      revoke.addEventListener('click', () => act(() => post(`${userPath(user.name)}/tokens/${Number(token.id)}/revoke`)));
      cell.append(el('div', { class: 'token' }, `#${Number(token.id)} ${token.scope} (${time(token.created_ms).slice(0, 10)}) `, revoke));
    }
    const scope = el('select', { class: 'scope' }, el('option', { value: 'read' }, 'read'), el('option', { value: 'triage' }, 'triage'));
    const create = el('button', { type: 'button', class: 'create-token' }, 'New token');
    create.addEventListener('click', () => act(async () => {
      const answer = await post(userPath(user.name) + '/tokens', { scope: scope.value });
      showSecret(`API token #${Number(answer.id)} of ${user.name}, scope ${answer.scope}`, answer.token);
    }));
    cell.append(el('div', {}, scope, ' ', create));
    return cell;
  }

  async function load() {
    const [who, data] = await Promise.all([me(), api('/api/users')]);
    // Built whole, then swapped in: the list never shows half a load.
    const rows = [];
    for (const user of data.users) {
      const self = who.user === user.name;
      const role = el('select', { class: 'role' });
      for (const name of ['viewer', 'member', 'admin']) role.append(el('option', { value: name }, name));
      role.value = user.role;
      role.disabled = self;
      role.addEventListener('change', () => act(() => post(userPath(user.name) + '/role', { role: role.value })));
      const reset = el('button', { type: 'button', class: 'reset' }, 'New password');
      reset.addEventListener('click', () => act(async () => {
        const answer = await post(userPath(user.name) + '/reset');
        showSecret(`The new password of ${answer.user} (their sessions have ended)`, answer.password);
      }));
      const remove = el('button', { type: 'button', class: 'remove' }, 'Remove');
      remove.disabled = self;
      remove.addEventListener('click', () => act(() => post(userPath(user.name) + '/remove')));
      rows.push(el('tr', { 'data-user': user.name },
        el('td', {}, user.name),
        el('td', {}, role),
        el('td', { class: 'time' }, time(user.created_ms)),
        await tokenCell(user),
        el('td', {}, reset, ' ', remove)));
    }
    if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: 5, class: 'empty' }, 'No users yet.')));
    clear(document.querySelector('#users tbody')).append(...rows);
  }

  const form = document.getElementById('add');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    act(async () => {
      const answer = await post('/api/users', { name: form.elements.name.value, role: form.elements.role.value });
      form.elements.name.value = '';
      showSecret(`The password of ${answer.user}, ${answer.role}`, answer.password);
    }).then(() => { document.body.dataset.loaded = 'users'; });
  });
  await load();
  document.body.dataset.loaded = 'users';
};

// Who the caller is, asked once per page. The page shows only what their
// role may do (the server refuses the rest whatever the page shows).
const ROLE_RANK = { none: 0, viewer: 1, member: 2, admin: 3 };
let whoAmI = null;
function me() {
  if (!whoAmI) whoAmI = api('/api/me');
  return whoAmI;
}

async function showByRole() {
  const who = await me();
  document.body.dataset.role = ROLE_RANK[who.role] ? who.role : 'none';
}

// Ends the session here and at the server, then shows the login.
function watchLogout() {
  const form = document.querySelector('form.logout');
  if (!form) return;
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    fetch('/logout', { method: 'POST', credentials: 'omit', headers: sessionHeaders() })
      .catch(() => {})
      .finally(() => {
        localStorage.removeItem(SESSION_KEY);
        location.assign('/login');
      });
  });
}

document.addEventListener('DOMContentLoaded', () => {
  const page = document.body.dataset.page;
  for (const a of document.querySelectorAll('header nav a')) a.classList.toggle('current', a.dataset.nav === page || (page === 'issue' && a.dataset.nav === 'issues') || (page === 'host' && a.dataset.nav === 'hosts'));
  watchLogout();
  const run = pages[page];
  if (!run) return;
  // The login page asks nobody who they are.
  const role = page === 'login' ? Promise.resolve() : showByRole().catch(() => {});
  role.then(run).catch((e) => {
    showError(e.message);
    // A page that could not load shows the error and the way back, not
    // the empty frame of what is not there.
    for (const part of document.querySelectorAll('main > *')) {
      if (part.id !== 'error' && !part.classList.contains('back')) part.hidden = true;
    }
    document.body.dataset.loaded = 'failed';
  });
});
