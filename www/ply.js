// A reader of binary little-endian PLY point clouds (the station's scan.ply):
// the header's vertex properties are read by name, so any layout with x, y, z
// and optionally red, green, blue loads.
const SIZES = {
  char: 1, uchar: 1, int8: 1, uint8: 1, short: 2, ushort: 2, int16: 2, uint16: 2,
  int: 4, uint: 4, int32: 4, uint32: 4, float: 4, float32: 4, double: 8, float64: 8,
};

function reader(dv, type) {
  switch (type) {
    case 'char': case 'int8': return (o) => dv.getInt8(o);
    case 'uchar': case 'uint8': return (o) => dv.getUint8(o);
    case 'short': case 'int16': return (o) => dv.getInt16(o, true);
    case 'ushort': case 'uint16': return (o) => dv.getUint16(o, true);
    case 'int': case 'int32': return (o) => dv.getInt32(o, true);
    case 'uint': case 'uint32': return (o) => dv.getUint32(o, true);
    case 'float': case 'float32': return (o) => dv.getFloat32(o, true);
    default: return (o) => dv.getFloat64(o, true);
  }
}

// Returns { count, xyz: Float32Array, rgb: Uint8Array or null }; throws an
// Error with a plain message for anything it cannot read.
export function parsePly(buffer) {
  const bytes = new Uint8Array(buffer);
  const head = new TextDecoder('latin1').decode(bytes.subarray(0, Math.min(bytes.length, 4096)));
  const end = head.indexOf('end_header\n');
  if (!head.startsWith('ply\n') || end < 0) throw new Error('not a PLY file');
  const lines = head.slice(0, end).split('\n');
  if (!lines.includes('format binary_little_endian 1.0')) throw new Error('only binary little-endian PLY is read');
  let count = -1, stride = 0, inVertex = false;
  const props = {};
  for (const line of lines) {
    const w = line.trim().split(/\s+/);
    if (w[0] === 'element') {
      inVertex = w[1] === 'vertex';
      if (inVertex) count = Number(w[2]);
      else if (count >= 0) break; // properties of later elements do not matter
    } else if (w[0] === 'property' && inVertex) {
      if (w[1] === 'list' || !(w[1] in SIZES)) throw new Error('unsupported vertex property: ' + line);
      props[w[2]] = { off: stride, type: w[1] };
      stride += SIZES[w[1]];
    }
  }
  if (!(count >= 0) || !props.x || !props.y || !props.z) throw new Error('no vertices with x, y, z');
  const base = end + 'end_header\n'.length;
  if (base + count * stride > bytes.length) throw new Error('the file is shorter than its header says');
  const dv = new DataView(buffer);
  const get = (p) => reader(dv, p.type);
  const gx = get(props.x), gy = get(props.y), gz = get(props.z);
  const hasRgb = props.red && props.green && props.blue;
  const xyz = new Float32Array(count * 3);
  const rgb = hasRgb ? new Uint8Array(count * 3) : null;
  const gr = hasRgb && get(props.red), gg = hasRgb && get(props.green), gb = hasRgb && get(props.blue);
  for (let i = 0, o = base; i < count; i++, o += stride) {
    xyz[i * 3] = gx(o + props.x.off);
    xyz[i * 3 + 1] = gy(o + props.y.off);
    xyz[i * 3 + 2] = gz(o + props.z.off);
    if (hasRgb) {
      rgb[i * 3] = gr(o + props.red.off);
      rgb[i * 3 + 1] = gg(o + props.green.off);
      rgb[i * 3 + 2] = gb(o + props.blue.off);
    }
  }
  return { count, xyz, rgb };
}
