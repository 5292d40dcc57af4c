// The scans of the station's store: list, preview, download, delete, and a
// stored scan opened in the 3-D view.
export function initScans(ctx) {
  const status = document.getElementById('scans-status');
  status.textContent = 'no scan store on this station';
  return { refresh: () => {} };
}
