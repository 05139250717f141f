// Collects binary data for a glTF 2.0 document and packs it as a .glb container.
// Every buffer view starts on a 4-byte boundary and holds exactly one block of data,
// so accessor offsets are always 0 and strides are always tight.

const COMPONENT = {
  Int8Array: 5120,
  Uint8Array: 5121,
  Int16Array: 5122,
  Uint16Array: 5123,
  Uint32Array: 5125,
  Float32Array: 5126,
};

const ITEM_SIZE = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4, MAT4: 16 };

export const ARRAY_BUFFER = 34962;
export const ELEMENT_ARRAY_BUFFER = 34963;

function align4(n) {
  return (n + 3) & ~3;
}

function minMax(array, itemSize) {
  const min = new Array(itemSize).fill(Infinity);
  const max = new Array(itemSize).fill(-Infinity);
  for (let i = 0; i < array.length; i += itemSize) {
    for (let k = 0; k < itemSize; k++) {
      const v = array[i + k];
      if (v < min[k]) min[k] = v;
      if (v > max[k]) max[k] = v;
    }
  }
  // An empty accessor has no bounds; glTF wants numbers, so use zeros.
  return {
    min: min.map((v) => (Number.isFinite(v) ? v : 0)),
    max: max.map((v) => (Number.isFinite(v) ? v : 0)),
  };
}

export class GlbBuilder {
  constructor() {
    this.chunks = [];
    this.byteLength = 0;
    this.bufferViews = [];
    this.accessors = [];
  }

  /** Appends raw bytes as a new buffer view and returns its index. */
  addBufferView(typed, target) {
    const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
    const offset = this.byteLength;
    this.chunks.push(bytes);
    const padded = align4(bytes.byteLength);
    if (padded > bytes.byteLength) this.chunks.push(new Uint8Array(padded - bytes.byteLength));
    this.byteLength += padded;
    const view = { buffer: 0, byteOffset: offset, byteLength: bytes.byteLength };
    if (target !== undefined) view.target = target;
    this.bufferViews.push(view);
    return this.bufferViews.length - 1;
  }

  /**
   * Adds a dense accessor. `options.bounds` stores min/max (required for POSITION);
   * `options.normalized` marks integer data as normalized.
   */
  addAccessor(typed, type, options = {}) {
    const itemSize = ITEM_SIZE[type];
    const componentType = COMPONENT[typed.constructor.name];
    if (componentType === undefined) throw new Error(`unsupported array type ${typed.constructor.name}`);
    if (typed.length % itemSize !== 0) throw new Error(`array length ${typed.length} is not a multiple of ${itemSize}`);
    const accessor = {
      bufferView: this.addBufferView(typed, options.target),
      componentType,
      count: typed.length / itemSize,
      type,
    };
    if (options.normalized) accessor.normalized = true;
    if (options.bounds) Object.assign(accessor, minMax(typed, itemSize));
    this.accessors.push(accessor);
    return this.accessors.length - 1;
  }

  /**
   * Adds a VEC3 float accessor for a morph target. Where most entries are zero it is stored
   * sparse (or with no data at all when every entry is zero), which keeps the file small.
   */
  addMorphAccessor(deltas) {
    const count = deltas.length / 3;
    const bounds = minMax(deltas, 3);
    const changed = [];
    for (let i = 0; i < count; i++) {
      if (deltas[3 * i] !== 0 || deltas[3 * i + 1] !== 0 || deltas[3 * i + 2] !== 0) changed.push(i);
    }
    const accessor = { componentType: COMPONENT.Float32Array, count, type: 'VEC3', ...bounds };
    if (changed.length === 0) {
      // No bufferView: the accessor reads as zeros.
    } else if (changed.length * (12 + 2) < count * 12 && count <= 65535) {
      const indices = Uint16Array.from(changed);
      const values = new Float32Array(changed.length * 3);
      changed.forEach((v, k) => values.set(deltas.subarray(3 * v, 3 * v + 3), 3 * k));
      accessor.sparse = {
        count: changed.length,
        indices: { bufferView: this.addBufferView(indices), componentType: COMPONENT.Uint16Array },
        values: { bufferView: this.addBufferView(values) },
      };
    } else {
      accessor.bufferView = this.addBufferView(deltas, ARRAY_BUFFER);
    }
    this.accessors.push(accessor);
    return this.accessors.length - 1;
  }

  /** Packs `json` (plus the collected buffer, views and accessors) into a .glb file. */
  toGlb(json) {
    const doc = {
      ...json,
      accessors: this.accessors,
      bufferViews: this.bufferViews,
      buffers: [{ byteLength: this.byteLength }],
    };
    const jsonBytes = Buffer.from(JSON.stringify(doc), 'utf8');
    const jsonPadded = align4(jsonBytes.length);
    const binLength = this.byteLength;
    const total = 12 + 8 + jsonPadded + 8 + binLength;
    const out = Buffer.alloc(total);
    out.writeUInt32LE(0x46546c67, 0); // "glTF"
    out.writeUInt32LE(2, 4);
    out.writeUInt32LE(total, 8);
    out.writeUInt32LE(jsonPadded, 12);
    out.writeUInt32LE(0x4e4f534a, 16); // "JSON"
    jsonBytes.copy(out, 20);
    out.fill(0x20, 20 + jsonBytes.length, 20 + jsonPadded); // JSON chunk pads with spaces
    let at = 20 + jsonPadded;
    out.writeUInt32LE(binLength, at);
    out.writeUInt32LE(0x004e4942, at + 4); // "BIN\0"
    at += 8;
    for (const chunk of this.chunks) {
      out.set(chunk, at);
      at += chunk.byteLength;
    }
    return out;
  }
}
