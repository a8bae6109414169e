// The browser interface of the local web API: plain DOM code, no framework.
'use strict';

const S = {
  token: sessionStorage.getItem('vexo.token') || '',
  perms: JSON.parse(sessionStorage.getItem('vexo.perms') || 'null'),
  poll: null,
};

// ---------- helpers ----------
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (v === true) el.setAttribute(k, '');
    else if (v !== false && v != null) el.setAttribute(k, v);
  }
  for (const kid of kids.flat()) if (kid != null) el.append(kid.nodeType ? kid : document.createTextNode(String(kid)));
  return el;
}
function toast(msg, bad) {
  const t = document.getElementById('toast');
  t.textContent = msg;
  t.className = bad ? 'error' : '';
  t.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => (t.hidden = true), 3500);
}
async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (S.token) opts.headers.Authorization = 'Bearer ' + S.token;
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const r = await fetch(path, opts);
  const text = await r.text();
  if (r.status === 401 && !path.startsWith('/authenticate')) {
    logout();
    throw new Error('Please log in again');
  }
  if (r.status === 403) throw new Error('Not allowed for this user');
  if (!r.ok) throw new Error(text.trim() || r.statusText);
  if (!text) return null;
  try { return JSON.parse(text); } catch { return text; }
}
const can = (p) => !S.perms || S.perms['allow_' + p];
const enc = encodeURIComponent;
function fmtBytes(n) {
  const u = ['B', 'kB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < u.length - 1) { n /= 1000; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + u[i];
}
const main = () => document.getElementById('main');
function stopPolling() { if (S.poll) { clearInterval(S.poll); S.poll = null; } }

// ---------- login ----------
function logout() {
  S.token = '';
  S.perms = null;
  sessionStorage.removeItem('vexo.token');
  sessionStorage.removeItem('vexo.perms');
  location.hash = '#/login';
}
function viewLogin() {
  const user = h('input', { id: 'login-user', autocomplete: 'username' });
  const pass = h('input', { id: 'login-pass', type: 'password', autocomplete: 'current-password' });
  const err = h('p', { class: 'error', id: 'login-error' });
  const go = async (ev) => {
    ev.preventDefault();
    const r = await fetch('/authenticate', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ auth_user: user.value, auth_pass: pass.value }) });
    const a = await r.json().catch(() => ({}));
    if (a.status !== 'ok') { err.textContent = a.error || 'Login failed'; return; }
    S.token = a.token || '';
    S.perms = { allow_config: a.allow_config, allow_restore: a.allow_restore, allow_admin: a.allow_admin };
    sessionStorage.setItem('vexo.token', S.token);
    sessionStorage.setItem('vexo.perms', JSON.stringify(S.perms));
    location.hash = '#/jobs';
  };
  return h('form', { class: 'panel login', onsubmit: go },
    h('h2', {}, 'Log in'),
    h('label', {}, 'User', user), h('label', {}, 'Password', pass),
    h('button', { id: 'login-submit', type: 'submit' }, 'Log in'), err);
}

// ---------- jobs ----------
async function viewJobs() {
  const jobs = await api('GET', '/jobs');
  jobs.sort((a, b) => a.id.localeCompare(b.id));
  const list = h('table', { id: 'jobs' }, h('tr', {}, h('th', {}, 'Job'), h('th', {}, 'Label'), h('th', {}, '')));
  for (const j of jobs) {
    list.append(h('tr', { 'data-job': j.id },
      h('td', {}, h('a', { href: `#/job/${enc(j.id)}/selection` }, j.id)),
      h('td', {}, j.label),
      h('td', {}, h('div', { class: 'row' },
        h('button', { class: 'secondary cfg', onclick: async () => {
          const label = prompt('New label for ' + j.id, j.label);
          if (label == null) return;
          await api('POST', '/rename_job', { jobid: j.id, label });
          route();
        } }, 'Rename'),
        h('button', { class: 'danger cfg', onclick: async () => {
          if (!confirm('Delete job ' + j.id + '?')) return;
          await api('POST', '/del_job', { jobid: j.id });
          route();
        } }, 'Delete')))));
  }
  const id = h('input', { id: 'new-job-id', placeholder: 'job key' });
  const label = h('input', { id: 'new-job-label', placeholder: 'label' });
  const add = h('form', { class: 'row', onsubmit: async (ev) => {
    ev.preventDefault();
    await api('POST', '/add_job', { jobid: id.value, label: label.value });
    route();
  } }, id, label, h('button', { id: 'add-job', class: 'cfg', type: 'submit' }, 'Add job'));
  return h('div', {}, h('div', { class: 'panel' }, h('h2', {}, 'Jobs'), list), h('div', { class: 'panel' }, h('h3', {}, 'New job'), add));
}

// ---------- one job ----------
const TABS = [
  ['selection', 'Selection'], ['schedule', 'Schedule'], ['options', 'Options'], ['disks', 'Remote disks'],
  ['hypervisors', 'Hypervisors'], ['register', 'Register'], ['run', 'Run'], ['history', 'History'], ['restore', 'Restore'],
];
async function viewJob(id, tab) {
  const info = await api('GET', `/jobs/${enc(id)}`);
  const tabs = h('div', { class: 'tabs' }, TABS.map(([k, n]) =>
    h('button', { class: k === tab ? 'active' : '', 'data-tab': k, onclick: () => (location.hash = `#/job/${enc(id)}/${k}`) }, n)));
  const body = await ({ selection: tabSelection, schedule: tabSchedule, options: tabOptions, disks: tabDisks,
    hypervisors: tabHypervisors, register: tabRegister, run: tabRun, history: tabHistory, restore: tabRestore }[tab] || tabSelection)(id, info);
  return h('div', {}, h('h2', {}, 'Job ', h('span', { id: 'job-title' }, id),
    h('span', { class: 'muted', id: 'job-registered' }, info.registered ? ' · registered' : ' · not registered')), tabs, body);
}

// Selection tree: tri-state boxes from the node states the server computes.
function stateBox(box, state) {
  box.checked = state === 'selected' || state === 'included';
  box.indeterminate = state === 'contains';
}
function selectionNode(id, node, reload) {
  const li = h('li', {});
  const box = h('input', { type: 'checkbox', class: 'cfg', 'data-path': node.path, disabled: !node.checkable || !can('config') });
  stateBox(box, node.state);
  const kids = h('ul', { class: 'tree' });
  let open = false;
  const toggle = h('span', { class: 'toggle' }, node.openable ? '▸' : '');
  const div = h('div', { class: 'node state-' + (node.state || 'none'), 'data-node': node.path, 'data-state': node.state || '' },
    toggle, box, h('span', { class: 'icon' }, node.icon === 'file' ? '📄' : '📁'), h('span', { class: 'name' }, node.name));
  div.expand = async () => {
    open = true;
    toggle.textContent = '▾';
    const nodes = await api('GET', `/treenode/${enc(id)}/?path=${enc(node.path)}`);
    kids.replaceChildren(...(nodes || []).map((n) => selectionNode(id, n, reload)));
    applyPermissions(kids);
  };
  toggle.addEventListener('click', async () => {
    if (!node.openable) return;
    if (open) { open = false; toggle.textContent = '▸'; kids.replaceChildren(); } else await div.expand();
  });
  box.addEventListener('change', async () => {
    try { await api('POST', `/jobs/${enc(id)}/check/?path=${enc(node.path)}`); } catch (e) { toast(e.message, true); }
    await reload();
  });
  li.append(div, kids);
  return li;
}
async function tabSelection(id) {
  const tree = h('ul', { class: 'tree top', id: 'sel-tree' });
  const selected = h('ul', { id: 'sel-list' });
  // Rebuilds the tree with the states after a change, reopening the folders that were open.
  const reload = async () => {
    const openPaths = [...tree.querySelectorAll('.node')].filter((d) => d.querySelector('.toggle').textContent === '▾')
      .map((d) => d.dataset.node);
    await build();
    for (const p of openPaths) {
      const d = [...tree.querySelectorAll('.node')].find((x) => x.dataset.node === p);
      if (d) await d.expand();
    }
    tree.dataset.ready = String(Date.now());
  };
  const build = async () => {
    const roots = await api('GET', `/treenode/${enc(id)}/?path=`);
    tree.replaceChildren(...roots.map((n) => selectionNode(id, n, reload)));
    const cfg = await api('GET', `/jobs/${enc(id)}/backup_config`);
    selected.replaceChildren(...cfg.files.include.map((n) => h('li', {}, n.icon === 'warning' ? '⚠ ' : '', n.path)),
      ...cfg.files.exclude.map((n) => h('li', { class: 'muted' }, 'excluded: ' + n.path)));
  };
  await build();
  return h('div', { class: 'grid2' }, h('div', { class: 'panel' }, h('h3', {}, 'Folders and files'), tree),
    h('div', { class: 'panel' }, h('h3', {}, 'Selected'), selected));
}

async function saveKeys(id, keys) {
  try {
    await api('POST', `/jobs/${enc(id)}/backup_config`, keys);
    toast('Saved');
  } catch (e) { toast(e.message, true); }
}
const DAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
async function tabSchedule(id) {
  const c = await api('GET', `/jobs/${enc(id)}/backup_config`);
  const s = c.scheduler;
  const hour = h('input', { id: 'sch-hour', value: s.hour === '<nil>' ? '' : s.hour, size: 3, class: 'cfg' });
  const min = h('input', { id: 'sch-min', value: s.min === '<nil>' ? '' : s.min, size: 3, class: 'cfg' });
  const rep = h('input', { id: 'sch-rep', value: s.repetition_min === '<nil>' ? '' : s.repetition_min, size: 5, class: 'cfg' });
  const missed = h('input', { type: 'checkbox', id: 'sch-missed', checked: s.backup_if_planning_missed, class: 'cfg' });
  const days = DAYS.map((d) => h('input', { type: 'checkbox', id: 'sch-' + d, checked: s[d], class: 'cfg' }));
  const save = () => {
    const keys = { 'scheduler.hour': hour.value, 'scheduler.min': min.value, 'scheduler.repetition_min': rep.value,
      'scheduler.backup_if_planning_missed': missed.checked ? 'true' : 'false' };
    DAYS.forEach((d, i) => (keys['scheduler.' + d] = days[i].checked ? 'true' : 'false'));
    return saveKeys(id, keys);
  };
  return h('div', { class: 'panel' }, h('h3', {}, 'Schedule'),
    h('div', { class: 'row' }, 'At', hour, ':', min),
    h('div', { class: 'row' }, DAYS.map((d, i) => h('label', {}, days[i], ' ', d))),
    h('label', {}, 'Repeat every (minutes, 0 = once) ', rep),
    h('label', {}, missed, ' Back up at start when a planned run was missed'),
    h('button', { id: 'save-schedule', class: 'cfg', onclick: save }, 'Save'));
}
async function tabOptions(id) {
  const c = await api('GET', `/jobs/${enc(id)}/backup_config`);
  const f = (k, v, extra) => h('input', Object.assign({ id: 'opt-' + k, value: v, class: 'cfg' }, extra || {}));
  const recv = f('recv', String(c.security.max_recv_speed));
  const send = f('send', String(c.security.max_send_speed));
  const prio = h('select', { id: 'opt-prio', class: 'cfg' }, ['normal', 'low', 'verylow'].map((p) => h('option', { selected: c.security.io_priority === p }, p)));
  const before = f('before', c.script.before_backup, { size: 50 });
  const after = f('after', c.script.after_backup, { size: 50 });
  const shut = h('input', { type: 'checkbox', id: 'opt-shutdown', checked: c.shutdown_after_backup, class: 'cfg' });
  const inc = h('textarea', { id: 'opt-incpat', class: 'cfg' }, c.files.includepattern);
  const exc = h('textarea', { id: 'opt-excpat', class: 'cfg' }, c.files.excludepattern);
  const expr = f('expr', c.files.expression, { size: 50 });
  const save = () => saveKeys(id, {
    'security.max_recv_speed': recv.value, 'security.max_send_speed': send.value, 'security.io_priority': prio.value,
    'script.before_backup': before.value, 'script.after_backup': after.value,
    shutdown_after_backup: shut.checked ? 'true' : 'false', 'files.includepattern': inc.value,
    'files.excludepattern': exc.value, 'files.expression': expr.value,
  });
  return h('div', { class: 'panel' }, h('h3', {}, 'Limits, scripts and filters'),
    h('label', {}, 'Download limit (bytes/s, 0 = none) ', recv), h('label', {}, 'Upload limit (bytes/s, 0 = none) ', send),
    h('label', {}, 'I/O priority ', prio), h('label', {}, 'Script before backup ', before),
    h('label', {}, 'Script after backup ', after), h('label', {}, shut, ' Shut down after the backup'),
    h('label', {}, 'Include patterns (one per line)', inc), h('label', {}, 'Exclude patterns (one per line)', exc),
    h('label', {}, 'Filter expression ', expr), h('button', { id: 'save-options', class: 'cfg', onclick: save }, 'Save'));
}
function recordEditor(title, idp, fields, rows, onSave) {
  const table = h('table', { id: idp + '-table' });
  const addRow = (r) => table.append(h('tr', {}, fields.map(([k, type]) => h('td', {},
    type === 'bool' ? h('input', { type: 'checkbox', 'data-k': k, checked: !!r[k], class: 'cfg' })
      : h('input', { 'data-k': k, value: r[k] || '', type: type === 'secret' ? 'password' : 'text', placeholder: k, class: 'cfg' }))),
  h('td', {}, h('button', { class: 'danger cfg', onclick: (ev) => ev.target.closest('tr').remove() }, '✕'))));
  (rows || []).forEach(addRow);
  const collect = () => [...table.querySelectorAll('tr')].map((tr) => Object.fromEntries(
    [...tr.querySelectorAll('input')].map((i) => [i.dataset.k, i.type === 'checkbox' ? i.checked : i.value])));
  return h('div', { class: 'panel' }, h('h3', {}, title), table,
    h('div', { class: 'row' }, h('button', { class: 'secondary cfg', id: idp + '-add', onclick: () => addRow({}) }, 'Add'),
      h('button', { class: 'cfg', id: idp + '-save', onclick: () => onSave(collect()) }, 'Save')));
}
async function tabDisks(id) {
  const c = await api('GET', `/jobs/${enc(id)}/backup_config`);
  return recordEditor('Remote disks', 'disks', [['drive'], ['unc'], ['user'], ['password', 'secret'], ['cryptpassword', 'secret']],
    c.remote_disk, async (rows) => { await api('POST', `/jobs/${enc(id)}/saveRemoteDisk`, rows); toast('Saved'); });
}
async function tabHypervisors(id) {
  const c = await api('GET', `/jobs/${enc(id)}/backup_config`);
  return recordEditor('Hypervisors', 'hv', [['id'], ['type'], ['url'], ['username'], ['password', 'secret'], ['insecure', 'bool']],
    c.hypervisor, async (rows) => { await api('POST', `/jobs/${enc(id)}/saveHypervisor`, rows); toast('Saved'); });
}
async function tabRegister(id, info) {
  const server = h('input', { id: 'reg-server', value: info.server || '', size: 40, class: 'cfg' });
  const name = h('input', { id: 'reg-name', class: 'cfg' });
  const key = h('input', { id: 'reg-key', class: 'cfg' });
  const out = h('p', { id: 'reg-result' });
  const go = async () => {
    const r = await api('POST', `/jobs/${enc(id)}/register`, { server: server.value, name: name.value, key: key.value, locale: navigator.language });
    if (r === 'Ok') { out.textContent = 'Registered'; out.className = ''; } else { out.textContent = (r && r.error) || String(r); out.className = 'error'; }
  };
  return h('div', { class: 'panel' }, h('h3', {}, 'Register this machine'),
    info.registered ? h('p', { class: 'muted' }, 'Registered as client ' + info.client_id + ' on ' + info.server) : null,
    h('label', {}, 'Server ', server), h('label', {}, 'Machine name ', name), h('label', {}, 'Contract key ', key),
    h('button', { id: 'reg-submit', class: 'cfg', onclick: go }, 'Register'), out);
}
function progressPanel(id) {
  const bar = h('div', { id: 'progress-fill' });
  const label = h('div', { id: 'progress-label', class: 'muted' });
  const pct = h('span', { id: 'progress-pct' });
  const panel = h('div', { class: 'panel' }, h('h3', {}, 'Progress ', pct), h('div', { class: 'bar' }, bar), label);
  const tick = async () => {
    try {
      const p = await api('GET', `/jobs/${enc(id)}/progress`);
      if (!p || typeof p !== 'object') return;
      const v = p.end && !p.error ? Math.max(100, p.percentage) : p.percentage;
      bar.style.width = Math.min(100, v) + '%';
      pct.textContent = Math.min(100, v) + '%';
      panel.dataset.end = p.end ? '1' : '0';
      panel.dataset.operation = p.operation;
      label.textContent = [p.operation, p.label, p.bytes_human, p.error].filter(Boolean).join(' · ');
      label.className = p.error ? 'error' : 'muted';
    } catch (e) { /* keep polling */ }
  };
  stopPolling();
  tick();
  S.poll = setInterval(tick, 1000);
  panel.id = 'progress';
  return panel;
}
async function tabRun(id) {
  const run = (what) => async () => {
    try { await api('GET', `/jobs/${enc(id)}/${what}`); toast(what.replace('run_', '') + ' started'); } catch (e) { toast(e.message, true); }
  };
  return h('div', {}, h('div', { class: 'panel row' },
    h('button', { id: 'run-backup', class: 'cfg', onclick: run('run_backup') }, 'Back up now'),
    h('button', { id: 'run-calc', class: 'secondary cfg', onclick: run('run_calc') }, 'Calculate size'),
    h('button', { id: 'run-synchro', class: 'secondary cfg', onclick: run('run_synchro') }, 'Synchronise catalog'),
    h('button', { id: 'run-stop', class: 'danger cfg', onclick: async () => {
      try { toast(await api('POST', `/kill_current_task/${enc(id)}`)); } catch (e) { toast(e.message, true); }
    } }, 'Stop')), progressPanel(id));
}
async function tabHistory(id) {
  const stats = (await api('GET', `/jobs/${enc(id)}/stats`)) || [];
  const table = h('table', { id: 'stats' }, h('tr', {}, ['Start', 'End', 'Duration', 'Files', 'Source', 'Sent', 'Ratio'].map((t) => h('th', {}, t))));
  for (const s of stats) table.append(h('tr', {}, [s.start_date, s.end_date, s.formatted_elapsed_time, s.source_files,
    s.formatted_source_file_size, s.formatted_send_tar_file_size, s.ratio].map((t) => h('td', {}, t))));
  // Bytes sent per backup, oldest left.
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'chart');
  svg.setAttribute('width', '100%');
  svg.setAttribute('viewBox', '0 0 600 160');
  const rows = stats.slice().reverse();
  const max = Math.max(1, ...rows.map((s) => s.SendTarFileSize || parseFloat(s.formatted_send_tar_file_size) || 0));
  const w = rows.length ? 580 / rows.length : 0;
  rows.forEach((s, i) => {
    const v = s.SendTarFileSize || parseFloat(s.formatted_send_tar_file_size) || 0;
    const bh = Math.round((v / max) * 130);
    const r = document.createElementNS(ns, 'rect');
    r.setAttribute('x', 10 + i * w + 2); r.setAttribute('y', 140 - bh);
    r.setAttribute('width', Math.max(2, w - 4)); r.setAttribute('height', bh);
    const t = document.createElementNS(ns, 'title');
    t.textContent = s.start_date + ': ' + s.formatted_send_tar_file_size;
    r.append(t);
    svg.append(r);
  });
  return h('div', {}, h('div', { class: 'panel' }, h('h3', {}, 'Bytes sent per backup'), svg),
    h('div', { class: 'panel' }, h('h3', {}, 'Backups'), stats.length ? table : h('p', { class: 'muted' }, 'No backup yet.')));
}

// Restore: one tree per backup or all backups merged; checked files go to one folder.
async function tabRestore(id) {
  const picked = new Map();
  const versions = h('div', { id: 'versions' });
  const pickedList = h('ul', { id: 'picked' });
  const showPicked = () => pickedList.replaceChildren(...[...picked.values()].map((n) => h('li', {}, n.fullpath + ' (' + n.date + ')')));
  const restoreNode = (node, all) => {
    const li = h('li', {});
    const kids = h('ul', { class: 'tree' });
    let open = false;
    const toggle = h('span', { class: 'toggle' }, node.openable ? '▸' : '');
    toggle.addEventListener('click', async () => {
      if (!node.openable) return;
      open = !open;
      toggle.textContent = open ? '▾' : '▸';
      if (!open) return kids.replaceChildren();
      const nodes = await api('GET', `/jobs/${enc(id)}/${all ? 'resto_treenode_all' : 'resto_treenode'}/?path=${enc(node.path)}`);
      kids.replaceChildren(...nodes.map((n) => restoreNode(n, all)));
    });
    const box = node.checkable ? h('input', { type: 'checkbox', class: 'rst', 'data-path': node.path, disabled: !can('restore') }) : null;
    if (box) box.addEventListener('change', () => { if (box.checked) picked.set(node.path, node); else picked.delete(node.path); showPicked(); });
    const name = h('span', { class: 'name' }, node.name);
    if (node.icon !== 'backup' && node.icon !== 'folder') {
      name.addEventListener('click', async () => {
        const fid = node.path.slice(node.path.lastIndexOf('fid_') + 4);
        const vs = await api('GET', `/jobs/${enc(id)}/resto_versions/?fid=${enc(fid)}`);
        versions.replaceChildren(h('h3', {}, 'Versions of ' + node.fullpath), h('table', {},
          h('tr', {}, h('th', {}, 'Date'), h('th', {}, 'Size'), h('th', {}, '')),
          vs.map((v) => h('tr', {}, h('td', {}, v.date), h('td', {}, fmtBytes(v.size)),
            h('td', {}, h('button', { class: 'secondary rst', disabled: !can('restore'), onclick: () => {
              picked.set(v.path, { path: v.path, fullpath: v.fullpath, date: v.date }); showPicked();
            } }, 'Pick'))))));
      });
    }
    li.append(h('div', { class: 'node pick', 'data-node': node.path, 'data-name': node.name }, toggle, box,
      h('span', { class: 'icon' }, node.icon === 'backup' ? '🗄' : node.icon === 'folder' ? '📁' : '📄'), name), kids);
    return li;
  };
  const tree = h('ul', { class: 'tree top', id: 'resto-tree' });
  const mode = h('select', { id: 'resto-mode' }, h('option', { value: 'one' }, 'One backup at a time'), h('option', { value: 'all' }, 'All backups merged'));
  const load = async () => {
    const all = mode.value === 'all';
    const nodes = all ? await api('GET', `/jobs/${enc(id)}/resto_treenode_all/?path=`)
      : await api('GET', `/jobs/${enc(id)}/resto_treenode/?path=`);
    tree.replaceChildren(...nodes.map((n) => restoreNode(n, all)));
  };
  mode.addEventListener('change', load);
  await load();
  const dest = h('input', { id: 'resto-dest', value: '/tmp/restore', size: 40, class: 'rst', disabled: !can('restore') });
  const go = h('button', { id: 'resto-go', class: 'rst', disabled: !can('restore'), onclick: async () => {
    try {
      await api('POST', `/jobs/${enc(id)}/run_restore`, { files: [...picked.keys()].filter((p) => p.includes('/fid_')), restoration_directory: dest.value });
      toast('Restore started');
    } catch (e) { toast(e.message, true); }
  } }, 'Restore to folder');
  return h('div', {}, h('div', { class: 'grid2' },
    h('div', { class: 'panel' }, h('div', { class: 'row' }, h('h3', {}, 'Backups'), mode), tree),
    h('div', {}, h('div', { class: 'panel' }, h('h3', {}, 'To restore'), pickedList, h('label', {}, 'Into folder ', dest), go),
      h('div', { class: 'panel' }, versions))), progressPanel(id));
}

// ---------- users ----------
async function viewUsers() {
  const users = await api('GET', '/credentials');
  const table = h('table', { id: 'users' }, h('tr', {}, ['User', 'Configure', 'Restore', 'Administer', ''].map((t) => h('th', {}, t))));
  for (const u of users) {
    table.append(h('tr', { 'data-user': u.auth_user }, h('td', {}, u.auth_user),
      ['allow_config', 'allow_restore', 'allow_admin'].map((k) => h('td', {}, u[k] ? '✔' : '—')),
      h('td', {}, h('button', { class: 'danger', onclick: async () => {
        if (!confirm('Delete user ' + u.auth_user + '?')) return;
        await api('DELETE', '/credentials', { auth_user: u.auth_user });
        route();
      } }, 'Delete'))));
  }
  const name = h('input', { id: 'user-name' });
  const pass = h('input', { id: 'user-pass', type: 'password' });
  const flags = ['allow_config', 'allow_restore', 'allow_admin'].map((k) => h('input', { type: 'checkbox', id: 'user-' + k }));
  const save = async (ev) => {
    ev.preventDefault();
    await api('POST', '/credentials', { auth_user: name.value, auth_pass: pass.value,
      allow_config: flags[0].checked, allow_restore: flags[1].checked, allow_admin: flags[2].checked });
    toast('User saved');
    route();
  };
  return h('div', {}, h('div', { class: 'panel' }, h('h2', {}, 'Users'), users.length ? table : h('p', { class: 'muted' }, 'No user: the interface is open to anyone on this machine.')),
    h('form', { class: 'panel', onsubmit: save }, h('h3', {}, 'Create or change a user'),
      h('label', {}, 'Name ', name), h('label', {}, 'Password (empty keeps it) ', pass),
      h('div', { class: 'row' }, h('label', {}, flags[0], ' configure'), h('label', {}, flags[1], ' restore'), h('label', {}, flags[2], ' administer')),
      h('button', { id: 'user-save', type: 'submit' }, 'Save user')));
}

// ---------- router ----------
function applyPermissions(root) {
  if (!can('config')) root.querySelectorAll('.cfg').forEach((el) => (el.disabled = true));
  if (!can('restore')) root.querySelectorAll('.rst').forEach((el) => (el.disabled = true));
}
async function route() {
  stopPolling();
  const parts = location.hash.replace(/^#\/?/, '').split('/').map(decodeURIComponent);
  const nav = document.getElementById('nav');
  let view;
  try {
    if (!S.perms && parts[0] !== 'login') {
      // Without users the login answers at once with every permission.
      const r = await fetch('/authenticate', { method: 'POST', body: '' });
      const a = await r.json().catch(() => ({}));
      if (a.status === 'ok') {
        S.perms = { allow_config: a.allow_config, allow_restore: a.allow_restore, allow_admin: a.allow_admin };
      } else { location.hash = '#/login'; return; }
    }
    nav.hidden = parts[0] === 'login';
    document.getElementById('nav-users').hidden = !can('admin');
    document.querySelectorAll('[data-nav]').forEach((a) => a.classList.toggle('active', a.dataset.nav === parts[0]));
    if (parts[0] === 'login') view = viewLogin();
    else if (parts[0] === 'job') view = await viewJob(parts[1], parts[2] || 'selection');
    else if (parts[0] === 'users') view = await viewUsers();
    else view = await viewJobs();
  } catch (e) {
    view = h('p', { class: 'error', id: 'view-error' }, e.message);
  }
  applyPermissions(view);
  main().replaceChildren(view);
}
document.getElementById('logout').addEventListener('click', logout);
window.addEventListener('hashchange', route);
fetch('/version').then((r) => r.text()).then((v) => (document.getElementById('version').textContent = v));
route();
