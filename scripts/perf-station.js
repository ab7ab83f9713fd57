'use strict';
// Cost figures of the service on a simulated station: N simulated charge points (cloned from
// scripts/sim-station.json) with OCPP 1.6 connected to the strict ocpp-rpc central system of
// ocpp/tests/peers/cs16.js, each connector started remotely once its car arrives, a local
// websocket client connected and HTTP polled at 1 Hz. Once every connector charges it takes, on
// the service pinned to one core:
//   CPU (% of one core) and wake-ups (context switches of all its threads) per second over a window,
//   the same by thread name, the messages/s the websocket client received,
//   its threads by name, VmRSS and VmHWM,
//   while charging, the fsync-class calls per second (fsync, fdatasync, sync_file_range, msync)
//   over a window of its own under strace -f -y, by call and by file,
//   the storage calls of a further window under strace -c -f (fdatasync, fsync, pwrite64, unlink),
//   the time from SIGINT to its exit with the sessions open.
// usage: node perf-station.js <kesl-service> <charge points> <window seconds> <cpu> [idle]
//   "idle": no car is started (the idle figures); the run folder is a temporary one.
//   KESL_PERF_BUTTONS=0 in the environment empties "buttons" (the figures without their lines).
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const WebSocket = require(path.join(__dirname, '..', 'tools/node_modules/ws'));
const readline = require('readline');

const [binary, countText, windowText, cpu, mode] = process.argv.slice(2);
const count = Number(countText || 3);
const windowSeconds = Number(windowText || 20);
const idle = mode === 'idle';
const root = path.resolve(__dirname, '..');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const fail = (text) => { console.error(`perf-station: ${text}`); process.exit(1); };

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesl-perf-'));
fs.chmodSync(dir, 0o700);
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// The central system
const cs = spawn('node', [path.join(root, 'ocpp/tests/peers/cs16.js'), '0'], {
  env: { ...process.env, CS16_STATION: '1', NODE_PATH: path.join(root, 'tools/node_modules') },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const waiters = [];
let started = new Set();
const calls16 = { StartTransaction: 0, StopTransaction: 0 };  // as the central system received them
let port = null;
readline.createInterface({ input: cs.stdout }).on('line', (line) => {
  if (line.startsWith('LISTENING ')) {
    port = Number(line.split(' ')[1]);
  } else {
    let event;
    try { event = JSON.parse(line); } catch (e) { return; }
    if (event.ev === 'call' && event.method === 'StatusNotification' && !idle &&
        event.params.status === 'Preparing' && event.params.connectorId >= 1) {
      const connector = event.params.connectorId;
      cs.stdin.write(JSON.stringify({ cmd: 'call', method: 'RemoteStartTransaction',
        params: { connectorId: connector, idTag: `PERF-${connector}` } }) + '\n');
    }
    if (event.ev === 'call' && event.method === 'StartTransaction') {
      started.add(event.params.connectorId);
      calls16.StartTransaction += 1;
    }
    if (event.ev === 'call' && event.method === 'StopTransaction') calls16.StopTransaction += 1;
  }
  waiters.forEach((w) => w());
});
const until = async (condition, seconds, what) => {
  const deadline = Date.now() + seconds * 1000;
  while (!condition()) {
    if (Date.now() > deadline) fail(`no ${what} within ${seconds} s`);
    await sleep(100);
  }
};

// Numbers of the process and its threads from /proc
const clockTicks = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim() || 100);
const cpuTicks = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
const switches = (pid) => {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      total += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
      total += Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
    } catch (e) { /* ended meanwhile */ }
  }
  return total;
};
// Per thread: name, CPU ticks and context switches, by thread id
const tasks = (pid) => {
  const out = {};
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
      const status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      out[task] = {
        name: /Name:\s+(.*)/.exec(status)[1].trim(),
        ticks: Number(fields[11]) + Number(fields[12]),
        switches: Number(/\nvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]) +
                  Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]),
      };
    } catch (e) { /* ended meanwhile */ }
  }
  return out;
};
const threads = (pid) => {
  const names = {};
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      names[name] = (names[name] || 0) + 1;
    } catch (e) { /* ended meanwhile */ }
  }
  return names;
};
const statusKb = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
// Resident kB by mapping (/proc/<pid>/smaps): each file by its base name, anonymous memory as
// "[anon]" (the heap, the malloc arenas and the thread stacks); largest first
const residentByMapping = (pid) => {
  const sizes = {};
  let name = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const file = head[1].trim();
      name = file === '' || file === '[heap]' || file.startsWith('[stack') ? '[anon]' : path.basename(file);
    } else if (line.startsWith('Rss:') && name !== null) {
      sizes[name] = (sizes[name] || 0) + Number(/Rss:\s+(\d+)/.exec(line)[1]);
    }
  }
  return Object.entries(sizes).sort((a, b) => b[1] - a[1]);
};

// fsync-class calls of all threads of <pid> over the window: { seconds, byCall, byFile, starts,
// stops }, byFile keyed by path relative to the run folder ("(mapping)" for msync, which names no
// descriptor); starts and stops: the transactions the central system saw begin and end meanwhile
const SYNC_CALLS = ['fsync', 'fdatasync', 'sync_file_range', 'msync'];
const traceSyncs = async (pid) => {
  const out = path.join(dir, 'syncs.txt');
  const tracer = spawn('strace', ['-f', '-qq', '-y', '-e', `trace=${SYNC_CALLS.join(',')}`,
    '-p', String(pid), '-o', out], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  tracer.stderr.on('data', (chunk) => { errors += chunk; });
  let ended = false;
  const done = new Promise((resolve) => tracer.on('close', (code) => { ended = true; resolve(code); }));
  tracer.on('error', (e) => fail(`strace: ${e.message}`));
  const t0 = process.hrtime.bigint();
  const before = { ...calls16 };
  await sleep(windowSeconds * 1000);
  const starts = calls16.StartTransaction - before.StartTransaction;
  const stops = calls16.StopTransaction - before.StopTransaction;
  if (ended) fail(`strace ended before the window did: ${errors.trim()}`);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  tracer.kill('SIGINT');
  await done;
  const byCall = Object.fromEntries(SYNC_CALLS.map((c) => [c, 0]));
  const byFile = {};
  const prefix = `${fs.realpathSync(dir)}/`;
  // "<tid> fdatasync(7</run/folder/ocpp/ocpp16.db-wal>) = 0" or "... <unfinished ...>"; the
  // "<... fdatasync resumed>" line of an interrupted call is not counted again
  const callLine = new RegExp(`^(?:\\d+\\s+)?(${SYNC_CALLS.join('|')})\\((?:\\d+<([^>]*)>)?`);
  for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
    const m = callLine.exec(line);
    if (!m) continue;
    byCall[m[1]] += 1;
    let file = m[2] === undefined ? '(mapping)' : m[2];
    if (file.startsWith(prefix)) file = file.slice(prefix.length);
    const entry = byFile[file] || (byFile[file] = {});
    entry[m[1]] = (entry[m[1]] || 0) + 1;
  }
  return { seconds, byCall, byFile, starts, stops };
};

(async () => {
  await until(() => port !== null, 20, 'central system');
  const config = JSON.parse(fs.readFileSync(path.join(root, 'scripts/sim-station.json'), 'utf8'));
  if (process.env.KESL_PERF_BUTTONS === '0') config.buttons = [];
  const templates = config.charging_points;
  config.charging_points = [];
  for (let i = 0; i < count; i++) {
    config.charging_points.push({ ...templates[i % templates.length], internal_id: 101 + i, name: `Sim ${i + 1}` });
  }
  const ocpp = config.protocols.ocpp;
  ocpp.enabled = true;
  ocpp.version = '1.6';
  ocpp.station_id = 'kesl-perf';
  ocpp.ocpp16.server_url = `ws://127.0.0.1:${port}/ocpp`;
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  fs.symlinkSync(path.join(root, 'schemas'), path.join(dir, 'schemas'));

  const service = spawn('taskset', ['-c', cpu, binary], {
    cwd: dir, env: { ...process.env, KESL_ROOT_PREFIX: dir }, stdio: ['ignore', 'ignore', 'ignore'],
  });
  let exited = null;
  service.on('exit', () => { exited = process.hrtime.bigint(); });
  const pid = service.pid;

  // HTTP polled once a second, as a user's page does
  const poll = setInterval(() => {
    http.get({ host: '127.0.0.1', port: 25430, path: '/cp', timeout: 900 }, (res) => res.resume()).on('error', () => {});
  }, 1000);

  // A local websocket client, as a display is: counts what the service pushes
  let pushed = 0;
  const openClient = () => {
    const client = new WebSocket('ws://127.0.0.1:25433/');
    client.on('message', () => { pushed += 1; });
    client.on('error', () => {});
    client.on('close', () => { if (exited === null) setTimeout(openClient, 500); });
  };
  setTimeout(openClient, 1000);

  if (idle) {
    await sleep(15000);
  } else {
    await until(() => started.size >= count, 180, `${count} started transactions`);
    await sleep(5000);
  }
  if (exited !== null) fail('the service ended');

  const ticks0 = cpuTicks(pid);
  const switches0 = switches(pid);
  const tasks0 = tasks(pid);
  const pushed0 = pushed;
  const t0 = process.hrtime.bigint();
  await sleep(windowSeconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpuPercent = ((cpuTicks(pid) - ticks0) / clockTicks / elapsed) * 100;
  const wakeups = (switches(pid) - switches0) / elapsed;
  const pushRate = (pushed - pushed0) / elapsed;
  const names = threads(pid);
  // Wake-ups and CPU by thread name (threads of one name summed), busiest first
  const byName = {};
  for (const [tid, now] of Object.entries(tasks(pid))) {
    const before = tasks0[tid] || { ticks: 0, switches: 0 };
    const entry = byName[now.name] || (byName[now.name] = { wakeups: 0, cpu: 0 });
    entry.wakeups += (now.switches - before.switches) / elapsed;
    entry.cpu += ((now.ticks - before.ticks) / clockTicks / elapsed) * 100;
  }
  const busiest = Object.entries(byName).filter(([, e]) => e.wakeups >= 0.05 || e.cpu > 0)
    .sort((a, b) => b[1].wakeups - a[1].wakeups);

  // fsync-class calls over a window of their own (after the CPU window, which tracing would
  // distort), each with the path of its descriptor (strace -y); the event loop keeps running,
  // so the HTTP poll and the websocket client go on as in the CPU window
  const syncs = idle ? null : await traceSyncs(pid);

  // Storage calls over a further window
  const strace = spawnSync('strace', ['-c', '-f', '-e', 'trace=fdatasync,fsync,pwrite64,unlink,unlinkat',
    '-p', String(pid), '-o', path.join(dir, 'strace.txt')], { timeout: windowSeconds * 1000, killSignal: 'SIGINT' });
  if (strace.error && strace.error.code !== 'ETIMEDOUT') fail(`strace: ${strace.error.message}`);
  await sleep(500);
  const calls = {};
  for (const line of fs.readFileSync(path.join(dir, 'strace.txt'), 'utf8').split('\n')) {
    const m = /^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$/.exec(line);
    if (m) calls[m[2]] = Number(m[1]);
  }
  const hwm = statusKb(pid, 'VmHWM');
  const rss = statusKb(pid, 'VmRSS');
  const rssAnon = statusKb(pid, 'RssAnon');
  const rssFile = statusKb(pid, 'RssFile');
  const mappings = residentByMapping(pid);
  clearInterval(poll);

  // Stop with the sessions open
  const stopAt = process.hrtime.bigint();
  process.kill(pid, 'SIGINT');
  await until(() => exited !== null, 20, 'exit after SIGINT');
  const stopSeconds = Number(exited - stopAt) / 1e9;
  cs.kill();

  const per = (name) => `${calls[name] || 0} (${((calls[name] || 0) / windowSeconds).toFixed(2)}/s)`;
  console.log(`charge points ${count}${idle ? ' (idle)' : ' charging'}, window ${windowSeconds} s, cpu ${cpu}`);
  console.log(`  CPU: ${cpuPercent.toFixed(2)} % of one core`);
  console.log(`  wake-ups: ${wakeups.toFixed(1)}/s`);
  console.log(`  websocket client: ${pushRate.toFixed(2)} messages/s received`);
  const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
  console.log(`  VmHWM: ${mb(hwm)}, VmRSS: ${mb(rss)} (RssAnon ${mb(rssAnon)}, RssFile ${mb(rssFile)})`);
  console.log(`  resident by mapping: ${mappings.filter(([, kb]) => kb >= 512)
    .map(([n, kb]) => `${n} ${mb(kb)}`).join(', ')}`);
  if (syncs) {
    const rate = (n) => `${(n / syncs.seconds).toFixed(2)}/s`;
    const total = Object.values(syncs.byCall).reduce((a, b) => a + b, 0);
    console.log(`  fsyncs/s: ${rate(total)} (${total} calls over ${syncs.seconds.toFixed(1)} s; ` +
                `${SYNC_CALLS.map((c) => `${c} ${syncs.byCall[c]}`).join(', ')}; meanwhile ${syncs.starts} ` +
                `StartTransaction, ${syncs.stops} StopTransaction)`);
    const files = Object.entries(syncs.byFile).map(([f, e]) => [f, e, Object.values(e).reduce((a, b) => a + b, 0)])
      .sort((a, b) => b[2] - a[2]);
    console.log(`  fsyncs by file: ${files.length === 0 ? 'none' : files.map(([f, e, n]) =>
      `${f} ${rate(n)} (${Object.entries(e).map(([c, k]) => `${c} ${k}`).join(', ')})`).join('; ')}`);
  }
  console.log(`  storage over ${windowSeconds} s: fdatasync ${per('fdatasync')}, fsync ${per('fsync')}, ` +
              `pwrite64 ${per('pwrite64')}, unlink ${(calls.unlink || 0) + (calls.unlinkat || 0)}`);
  console.log(`  SIGINT to exit: ${stopSeconds.toFixed(2)} s`);
  console.log(`  by thread (wake-ups/s, CPU %): ${busiest.map(([n, e]) =>
    `${n} ${e.wakeups.toFixed(1)} ${e.cpu.toFixed(2)}`).join(', ')}`);
  console.log(`  threads: ${Object.entries(names).map(([n, c]) => (c > 1 ? `${n} x${c}` : n)).join(', ')}`);
  process.exit(0);
})();
