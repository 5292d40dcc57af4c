// The scans of the station's store: list, preview, download, delete (after a
// confirmation), and a stored scan opened in the 3-D view in its camera colours.
import { parsePly } from './ply.js';

const REFRESH_MS = 3000;

export function initScans({ api, view, onShowStored }) {
  const status = document.getElementById('scans-status');
  const body = document.querySelector('#scans tbody');
  let shown = '';

  function cell(row, content) {
    const td = document.createElement('td');
    if (typeof content === 'string') td.textContent = content;
    else if (content) td.append(...[].concat(content));
    row.append(td);
    return td;
  }

  function button(text, fn) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.addEventListener('click', fn);
    return b;
  }

  async function open(id) {
    status.textContent = 'loading ' + id + '…';
    try {
      const r = await fetch(`/api/scans/${encodeURIComponent(id)}/scan.ply`);
      if (!r.ok) throw new Error('HTTP ' + r.status);
      const cloud = parsePly(await r.arrayBuffer());
      // A stored scan is shown in its camera colours.
      view.useCamera = cloud.rgb !== null;
      document.getElementById('colour-mode').value = view.useCamera ? 'camera' : 'height';
      view.setCloud(cloud.xyz, cloud.rgb);
      onShowStored(id);
      status.textContent = `${id}: ${cloud.count} points`;
    } catch (e) {
      status.textContent = `cannot open ${id}: ${e.message}`;
    }
  }

  async function remove(id) {
    if (!window.confirm(`Delete scan ${id}? Its files are removed from the station.`)) return;
    const r = await api(`/api/scans/${encodeURIComponent(id)}`, undefined, 'DELETE');
    status.textContent = r.json && r.json.code === 0 ? `${id} deleted` : `${id}: ${r.json ? r.json.msg : 'HTTP ' + r.http}`;
    refresh();
  }

  function render(list) {
    const key = JSON.stringify(list.scans.map((s) => [s.id, s.points]));
    if (key === shown) return;
    shown = key;
    body.replaceChildren();
    for (const s of list.scans) {
      const row = document.createElement('tr');
      row.dataset.id = s.id;
      const base = `/api/scans/${encodeURIComponent(s.id)}`;
      cell(row, s.id + (s.incomplete ? ' (incomplete)' : ''));
      cell(row, String(s.points !== undefined ? s.points : '?'));
      const img = document.createElement('img');
      img.src = base + '/preview.png';
      img.alt = 'preview';
      img.loading = 'lazy';
      cell(row, img);
      const dl = document.createElement('a');
      dl.href = base + '/scan.ply';
      dl.download = s.id + '.ply';
      dl.textContent = 'download';
      dl.className = 'download';
      cell(row, [button('open', () => open(s.id)), ' ', dl, ' ', button('delete', () => remove(s.id))]);
      body.append(row);
    }
  }

  async function refresh() {
    try {
      const r = await api('/api/scans');
      if (!r.json || !Array.isArray(r.json.scans)) {
        status.textContent = r.json ? r.json.msg : 'no scan store on this station';
        return;
      }
      const rec = r.json.recorder || {};
      status.textContent = rec.recording ? 'recording ' + rec.scan
        : rec.scan ? 'finishing ' + rec.scan
        : rec.msg ? rec.msg : `${r.json.scans.length} scans`;
      render(r.json);
    } catch (e) {
      status.textContent = 'the station did not answer';
    }
  }

  document.getElementById('view-live').addEventListener('click', () => onShowStored(null));
  refresh();
  setInterval(refresh, REFRESH_MS);
  return { refresh };
}
