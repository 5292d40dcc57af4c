// The operator's page: the station's status polled from the API, its state
// and points pushed over the live socket, commands and settings posted back.
import { PointView } from './view3d.js';
import { initScans } from './scans.js';

const STATUS_PERIOD_MS = 300;
const INFO_PERIOD_MS = 5000;
const LIVE_RETRY_MS = 2000;
const LIVE_FULL_RETRY_MS = 10000;
const HDR = 24; // live frame header, see the relay's layout

// Where the state machine accepts each command (anything else is refused).
const ALLOWED = {
  SCAN_START: ['READY'],
  SCAN_STOP: ['READY', 'SCAN', 'WATCH'],
  SCAN_WATCH: ['READY'],
  ALIGN_ZERO: ['READY'],
};

const $ = (id) => document.getElementById(id);
const page = {
  state: '',
  config: null,
  pointsReceived: 0,
  framesLost: 0,
  liveScan: null,
  showingStored: false,
};

async function api(path, body, method) {
  const opts = body === undefined ? { method: method || 'GET' } : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  };
  const r = await fetch(path, opts);
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* not every answer is JSON */ }
  return { http: r.status, json, text };
}

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== String(text)) el.textContent = text;
}

// --- state, sensors, progress ------------------------------------------------

function showState(state, msg) {
  if (state !== page.state) {
    page.state = state;
    const el = $('state');
    el.dataset.state = state;
    el.textContent = state;
    for (const [cmd, states] of Object.entries(ALLOWED))
      $('cmd-' + cmd).disabled = !states.includes(state);
    if (state !== 'SCAN') $('progress-box').hidden = true;
    // The settings may have been changed by another client since the page
    // loaded them; the progress bar needs the current ones.
    if (state === 'SCAN') loadConfig();
  }
  setText('state-msg', msg);
}

function showSensor(name, s) {
  const el = $('sensor-' + name);
  el.dataset.online = s && s.online ? 'true' : 'false';
  el.querySelector('.why').textContent = s && !s.online && s.msg ? '(' + s.msg + ')' : '';
}

function showProgress(angle) {
  const c = page.config && page.config.control;
  if (page.state !== 'SCAN' || !c || typeof angle !== 'number') return;
  const span = c.scan_stop_angle - c.scan_start_angle;
  let f = span > 0 ? (angle - c.scan_start_angle) / span : 0;
  f = Math.min(1, Math.max(0, f));
  $('progress-box').hidden = false;
  $('scan-progress').value = Math.round(f * 1000);
  setText('scan-percent', Math.round(f * 100) + ' %');
  const left = c.scan_speed > 0 ? Math.max(0, c.scan_stop_angle - angle) / c.scan_speed : 0;
  setText('time-left', left.toFixed(1) + ' s');
}

async function pollStatus() {
  try {
    const r = await api('/api/device_status');
    if (!r.json) throw new Error('no status');
    const s = r.json;
    setText('conn', 'connected, up ' + Math.round(s.uptime) + ' s');
    showState(s.scan.state, s.scan.msg);
    for (const name of ['encoder', 'lidar', 'camera', 'control']) showSensor(name, s[name]);
    const angle = s.control ? s.control.angle_degs : undefined;
    setText('head-angle', typeof angle === 'number' ? angle.toFixed(2) : '—');
    showProgress(angle);
  } catch (e) {
    setText('conn', 'station not answering');
  }
  setTimeout(pollStatus, STATUS_PERIOD_MS);
}

async function pollInfo() {
  try {
    const r = await api('/api/device_info');
    if (r.json && r.json.code === 0) {
      const d = r.json.device;
      const rows = [
        ['model', d.model], ['serial', d.sn], ['hardware', d.hwver], ['software', d.swver],
        ['network', d.network], ['lidar', r.json.lidar.model], ['camera', r.json.camera.model],
      ];
      const dl = $('device-info');
      dl.replaceChildren();
      for (const [k, v] of rows) {
        const dt = document.createElement('dt');
        dt.textContent = k;
        const dd = document.createElement('dd');
        dd.textContent = v;
        dl.append(dt, dd);
      }
      return; // identity does not change while the page is open
    }
  } catch (e) { /* retried below */ }
  setTimeout(pollInfo, INFO_PERIOD_MS);
}

// --- commands ----------------------------------------------------------------

async function sendCommand(cmd) {
  const out = $('cmd-result');
  out.className = 'result';
  out.textContent = '';
  try {
    const r = await api('/api/control_scan', { cmd });
    if (r.json && r.json.code === 0) {
      out.className = 'result ok';
      out.textContent = cmd + ': ' + r.json.msg;
    } else {
      out.textContent = r.json ? r.json.msg : 'HTTP ' + r.http + ' ' + r.text;
    }
  } catch (e) {
    out.textContent = 'the station did not answer';
  }
}

// --- forms -------------------------------------------------------------------

async function loadConfig() {
  const r = await api('/api/get_config');
  if (!r.json) return;
  page.config = r.json;
  const c = r.json.control, l = r.json.lidar, k = r.json.calculate;
  const values = {
    scan_speed: c.scan_speed, zero_speed: c.zero_speed, scan_start_angle: c.scan_start_angle,
    scan_stop_angle: c.scan_stop_angle, watching_angle: c.watching_angle,
    'device.sn': c.sn, 'lidar.lidar_offset_hori': l.p_offset_hori, 'lidar.lidar_offset_vert': l.p_offset_vert,
    'lidar.lidar_rot': l.p_rot.join(', '), 'lidar.valid_zone': l.valid_zone.join(', '),
    'body2world.b2w_rot': k.b2w_rot.join(', '), 'body2world.b2w_offset': k.b2w_offset.join(', '),
  };
  for (const form of [$('control-form'), $('calib-form')]) {
    for (const input of form.querySelectorAll('input')) {
      // A field being edited keeps what the operator typed.
      if (document.activeElement !== input && input.name in values) input.value = values[input.name];
    }
  }
}

function clearErrors(form) {
  for (const e of form.querySelectorAll('.field-error')) e.textContent = '';
  const res = form.querySelector('.form-result');
  res.className = 'form-result result';
  res.textContent = '';
}

function fieldError(form, name, text) {
  const input = form.querySelector(`input[name="${name}"]`);
  if (!input) return false;
  input.parentElement.querySelector('.field-error').textContent = text;
  return true;
}

// The API names the refused field in its message ('section.key'); the range
// check names none and belongs to the two angles.
function showRefusal(form, msg, section) {
  const m = /'([a-z0-9_]+)\.([a-z0-9_]+)'/i.exec(msg);
  let placed = false;
  if (m) placed = fieldError(form, section ? m[2] : `${m[1]}.${m[2]}`, msg);
  if (!placed && /start\/top angle/.test(msg)) {
    placed = fieldError(form, 'scan_start_angle', msg) && fieldError(form, 'scan_stop_angle', msg);
  }
  const res = form.querySelector('.form-result');
  res.textContent = placed ? 'refused, nothing changed' : msg;
}

async function submitForm(form, path, body) {
  const res = form.querySelector('.form-result');
  try {
    const r = await api(path, body);
    if (r.json && r.json.code === 0) {
      res.className = 'form-result result ok';
      res.textContent = 'applied';
      await loadConfig();
    } else {
      showRefusal(form, r.json ? r.json.msg : 'HTTP ' + r.http + ' ' + r.text, path.endsWith('update_control'));
    }
  } catch (e) {
    res.textContent = 'the station did not answer';
  }
}

function numberOrNull(text) {
  const t = String(text).trim();
  if (t === '') return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

function onControlSubmit(ev) {
  ev.preventDefault();
  const form = ev.target;
  clearErrors(form);
  const control = {};
  let bad = false;
  for (const input of form.querySelectorAll('input')) {
    const v = numberOrNull(input.value);
    // An empty or non-numeric field is not sent as a number the API would
    // mistake for something else; it is refused here with the API's words.
    if (v === null) {
      fieldError(form, input.name, `Field 'control.${input.name}' is not number`);
      bad = true;
    }
    control[input.name] = v;
  }
  if (!bad) submitForm(form, '/api/update_control', { control });
  else form.querySelector('.form-result').textContent = 'refused, nothing changed';
}

function onCalibSubmit(ev) {
  ev.preventDefault();
  const form = ev.target;
  clearErrors(form);
  const body = {};
  let bad = false;
  for (const input of form.querySelectorAll('input')) {
    const [section, key] = input.name.split('.');
    let value;
    if (input.type === 'text' && key === 'sn') {
      value = input.value;
    } else if (input.dataset.count) {
      const parts = input.value.split(/[\s,]+/).filter((p) => p !== '');
      value = parts.map(numberOrNull);
      // The API leaves a slot that is no number unchanged without a word, so
      // the page refuses it instead of half-applying the array.
      if (value.length !== Number(input.dataset.count) || value.includes(null)) {
        fieldError(form, input.name, `needs ${input.dataset.count} numbers`);
        bad = true;
      }
    } else {
      value = numberOrNull(input.value);
      if (value === null) {
        fieldError(form, input.name, `Filed '${section}.${key}' is not number`);
        bad = true;
      }
    }
    (body[section] = body[section] || {})[key] = value;
  }
  if (!bad) submitForm(form, '/api/update_calib_parameters', body);
  else form.querySelector('.form-result').textContent = 'refused, nothing changed';
}

// --- live view ---------------------------------------------------------------

let view = null;

function onLiveFrame(data) {
  if (typeof data === 'string') {
    const m = JSON.parse(data);
    if (m.type === 'state') {
      showState(m.state, m.msg);
    } else if (m.type === 'lost') {
      page.framesLost = m.frames;
      setText('frames-lost', page.framesLost);
    }
    return;
  }
  const dv = new DataView(data);
  if (dv.byteLength < HDR) return;
  const kind = dv.getUint8(0), count = dv.getUint32(16, true);
  if (kind === 1) {
    if (dv.byteLength < HDR + count * 16) return;
    const scan = dv.getUint32(8, true);
    if (scan !== page.liveScan) {
      page.liveScan = scan;
      setText('live-scan', scan);
      if (!page.showingStored) view.clear();
    }
    page.pointsReceived += count;
    if (!page.showingStored) view.addFromView(dv, HDR, count, (dv.getUint16(14, true) & 1) !== 0);
  } else if (kind === 2 && dv.byteLength >= HDR + count) {
    const img = $('camera-img');
    const old = img.src;
    img.src = URL.createObjectURL(new Blob([new Uint8Array(data, HDR, count)], { type: 'image/jpeg' }));
    if (old.startsWith('blob:')) URL.revokeObjectURL(old);
  }
}

function openLive() {
  const ws = new WebSocket(`ws://${location.host}/live`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => setText('live-status', 'open');
  ws.onmessage = (ev) => onLiveFrame(ev.data);
  ws.onclose = (ev) => {
    // A full relay says so in its close reason; that is worth showing.
    const full = ev.code === 1013;
    setText('live-status', full ? 'refused: ' + ev.reason : 'closed, retrying');
    setTimeout(openLive, full ? LIVE_FULL_RETRY_MS : LIVE_RETRY_MS);
  };
}

function showCounters() {
  setText('points-received', page.pointsReceived);
  setText('points-shown', view.count);
  setText('fps', view.fps);
}

// --- start -------------------------------------------------------------------

function start() {
  for (const b of document.querySelectorAll('button[data-cmd]'))
    b.addEventListener('click', () => sendCommand(b.dataset.cmd));
  $('control-form').addEventListener('submit', onControlSubmit);
  $('calib-form').addEventListener('submit', onCalibSubmit);
  view = new PointView($('view3d'));
  $('view-reset').addEventListener('click', () => view.resetView());
  $('colour-mode').addEventListener('change', (ev) => { view.useCamera = ev.target.value === 'camera'; });
  initScans({
    api,
    view,
    onShowStored: (title) => {
      page.showingStored = title !== null;
      setText('view-title', title === null ? 'live' : 'scan ' + title);
      $('view-live').hidden = title === null;
      // Live points arriving from now on replace the stored scan.
      if (title === null) view.clear();
    },
  });
  loadConfig();
  pollStatus();
  pollInfo();
  openLive();
  setInterval(showCounters, 200);
}

start();
