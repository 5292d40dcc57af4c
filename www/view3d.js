// The 3-D view: one Points object over a preallocated ring of positions and
// colours. New points overwrite the oldest once the ring is full, and only the
// range written since the last frame is uploaded, so a million points cost the
// same per frame as a thousand.
import * as THREE from './three/build/three.module.js';
import { OrbitControls } from './three/examples/jsm/controls/OrbitControls.js';

// Heights mapped to the colour ramp, metres in the station frame (z up).
const HEIGHT_LOW = -1.5;
const HEIGHT_HIGH = 2.5;

function webglAvailable() {
  try {
    const c = document.createElement('canvas');
    return !!(c.getContext('webgl') || c.getContext('experimental-webgl'));
  } catch (e) {
    return false;
  }
}

// Blue (low) through green to red (high), as three bytes into out at i.
function heightColour(z, out, i) {
  let t = (z - HEIGHT_LOW) / (HEIGHT_HIGH - HEIGHT_LOW);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  const r = t < 0.5 ? 0 : (t - 0.5) * 2;
  const g = t < 0.5 ? t * 2 : (1 - t) * 2;
  const b = t < 0.5 ? 1 - t * 2 : 0;
  out[i] = 40 + r * 215;
  out[i + 1] = 40 + g * 215;
  out[i + 2] = 40 + b * 215;
}

export class PointView {
  constructor(container, capacity = 1000000) {
    this.capacity = capacity;
    this.positions = new Float32Array(capacity * 3);
    this.colours = new Uint8Array(capacity * 3);
    this.write = 0;       // next slot of the ring
    this.count = 0;       // slots in use
    this.dirtyFrom = -1;  // first slot written since the last upload, -1: none
    this.dirtyAll = false;
    this.fps = 0;
    // Set (e.g. from the console) to draw every frame, for measuring the frame rate.
    this.continuous = false;
    this.useCamera = false;
    this.container = container;
    this.enabled = webglAvailable();
    if (!this.enabled) {
      container.textContent = '3-D view unavailable: this browser offers no WebGL.';
      return;
    }
    this.renderer = new THREE.WebGLRenderer({ antialias: false });
    this.renderer.setPixelRatio(window.devicePixelRatio || 1);
    container.appendChild(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x111111);
    this.camera = new THREE.PerspectiveCamera(60, 1, 0.05, 1000);
    this.camera.up.set(0, 0, 1);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.resetView();

    const geometry = new THREE.BufferGeometry();
    this.posAttr = new THREE.BufferAttribute(this.positions, 3);
    this.colAttr = new THREE.BufferAttribute(this.colours, 3, true);
    this.posAttr.setUsage(THREE.DynamicDrawUsage);
    this.colAttr.setUsage(THREE.DynamicDrawUsage);
    geometry.setAttribute('position', this.posAttr);
    geometry.setAttribute('color', this.colAttr);
    geometry.setDrawRange(0, 0);
    const material = new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: THREE.VertexColors });
    this.points = new THREE.Points(geometry, material);
    // The bounding sphere of an empty buffer would cull everything added later.
    this.points.frustumCulled = false;
    this.scene.add(this.points);

    const grid = new THREE.GridHelper(10, 10, 0x444444, 0x2a2a2a);
    grid.rotation.x = Math.PI / 2; // the helper lies in x-z; our floor is x-y
    this.scene.add(grid);
    this.scene.add(new THREE.AxesHelper(0.5));

    // Drawn only when something changed (points, the camera, the size), so
    // that an idle page costs the operator's machine nothing.
    this.needsDraw = true;
    this.controls.addEventListener('change', () => { this.needsDraw = true; });
    this.lastTick = performance.now();
    this.tickFrames = 0;
    const loop = () => {
      this.render();
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }

  resetView() {
    if (!this.enabled) return;
    this.camera.position.set(7, -10, 7);
    this.controls.target.set(0, 0, 0);
    this.controls.update();
  }

  clear() {
    this.write = 0;
    this.count = 0;
    this.dirtyFrom = -1;
    this.dirtyAll = false;
    this.needsDraw = true;
    if (this.enabled) this.points.geometry.setDrawRange(0, 0);
  }

  // Adds n points from a DataView: at byte `off`, per point f32 x, y, z and a
  // u32 word (a camera colour 0x00RRGGBB when `rgb`, else the lidar's attribute).
  addFromView(dv, off, n, rgb) {
    const cap = this.capacity;
    const pos = this.positions, col = this.colours;
    const camera = rgb && this.useCamera;
    if (this.dirtyFrom < 0) this.dirtyFrom = this.write;
    for (let k = 0; k < n; k++, off += 16) {
      const i = this.write * 3;
      const z = dv.getFloat32(off + 8, true);
      pos[i] = dv.getFloat32(off, true);
      pos[i + 1] = dv.getFloat32(off + 4, true);
      pos[i + 2] = z;
      if (camera) {
        const w = dv.getUint32(off + 12, true);
        col[i] = (w >> 16) & 255;
        col[i + 1] = (w >> 8) & 255;
        col[i + 2] = w & 255;
      } else {
        heightColour(z, col, i);
      }
      this.write++;
      if (this.write === cap) {
        this.write = 0;
        this.dirtyAll = true; // the new range wrapped: one whole upload
      }
    }
    this.count = Math.min(this.count + n, cap);
  }

  // Arrays of a whole cloud (a stored scan): xyz Float32Array, rgb Uint8Array or null.
  setCloud(xyz, rgb) {
    this.clear();
    const n = Math.min(xyz.length / 3, this.capacity);
    this.positions.set(xyz.subarray(0, n * 3));
    for (let k = 0; k < n; k++) {
      if (rgb && this.useCamera) {
        this.colours[k * 3] = rgb[k * 3];
        this.colours[k * 3 + 1] = rgb[k * 3 + 1];
        this.colours[k * 3 + 2] = rgb[k * 3 + 2];
      } else {
        heightColour(xyz[k * 3 + 2], this.colours, k * 3);
      }
    }
    this.write = n % this.capacity;
    this.count = n;
    this.dirtyAll = true;
  }

  upload() {
    if (this.dirtyFrom < 0 && !this.dirtyAll) return;
    for (const attr of [this.posAttr, this.colAttr]) {
      if (this.dirtyAll || this.write < this.dirtyFrom) {
        attr.updateRange.offset = 0;
        attr.updateRange.count = -1;
      } else {
        attr.updateRange.offset = this.dirtyFrom * 3;
        attr.updateRange.count = (this.write - this.dirtyFrom) * 3;
      }
      attr.needsUpdate = true;
    }
    this.points.geometry.setDrawRange(0, this.count);
    this.dirtyFrom = -1;
    this.dirtyAll = false;
  }

  render() {
    const w = this.container.clientWidth, h = this.container.clientHeight;
    if (w > 0 && h > 0 && (w !== this.width || h !== this.height)) {
      this.width = w;
      this.height = h;
      this.renderer.setSize(w, h);
      this.camera.aspect = w / h;
      this.camera.updateProjectionMatrix();
      this.needsDraw = true;
    }
    if (this.dirtyFrom >= 0 || this.dirtyAll) this.needsDraw = true;
    const now = performance.now();
    if (this.needsDraw || this.continuous) {
      this.needsDraw = false;
      this.upload();
      this.renderer.render(this.scene, this.camera);
      this.tickFrames++;
    }
    if (now - this.lastTick >= 1000) {
      this.fps = Math.round((this.tickFrames * 1000) / (now - this.lastTick));
      this.tickFrames = 0;
      this.lastTick = now;
    }
  }
}
