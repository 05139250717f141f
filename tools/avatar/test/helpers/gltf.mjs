// Reads a .glb file and checks the container and accessor rules of glTF 2.0. Used by the
// tests to look inside the generated model without trusting the code that wrote it.

const COMPONENT_SIZE = { 5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4 };
const ARRAYS = { 5120: Int8Array, 5121: Uint8Array, 5122: Int16Array, 5123: Uint16Array, 5125: Uint32Array, 5126: Float32Array };
const ITEM = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4, MAT4: 16 };

/** Splits a .glb into its JSON and binary chunk; throws on any container fault. */
export function readGlb(bytes) {
  const buf = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (buf.length < 20) throw new Error('glb: shorter than a header');
  if (buf.readUInt32LE(0) !== 0x46546c67) throw new Error('glb: bad magic');
  if (buf.readUInt32LE(4) !== 2) throw new Error('glb: not version 2');
  if (buf.readUInt32LE(8) !== buf.length) throw new Error(`glb: header length ${buf.readUInt32LE(8)} but file is ${buf.length}`);
  const chunks = [];
  for (let at = 12; at < buf.length; ) {
    if (at + 8 > buf.length) throw new Error('glb: truncated chunk header');
    const len = buf.readUInt32LE(at);
    const type = buf.readUInt32LE(at + 4);
    if (len % 4 !== 0) throw new Error(`glb: chunk length ${len} is not a multiple of 4`);
    if (at + 8 + len > buf.length) throw new Error('glb: chunk runs past the end');
    chunks.push({ type, data: buf.subarray(at + 8, at + 8 + len) });
    at += 8 + len;
  }
  if (chunks[0]?.type !== 0x4e4f534a) throw new Error('glb: first chunk is not JSON');
  if (chunks.length > 1 && chunks[1].type !== 0x004e4942) throw new Error('glb: second chunk is not BIN');
  const json = JSON.parse(chunks[0].data.toString('utf8'));
  const bin = chunks[1]?.data ?? Buffer.alloc(0);
  if (json.buffers?.[0] && json.buffers[0].byteLength > bin.length) throw new Error('glb: buffer is longer than the BIN chunk');
  if (json.buffers?.[0] && bin.length - json.buffers[0].byteLength > 3) throw new Error('glb: BIN chunk has more than padding after the buffer');
  return { json, bin };
}

/** Checks buffer views and accessors against the buffer; returns a list of problems. */
export function checkAccessors({ json, bin }) {
  const problems = [];
  const bufferLength = json.buffers[0].byteLength;
  json.bufferViews.forEach((v, i) => {
    if ((v.byteOffset ?? 0) + v.byteLength > bufferLength) problems.push(`bufferView ${i} runs past the buffer`);
    if ((v.byteOffset ?? 0) % 4 !== 0) problems.push(`bufferView ${i} is not 4-byte aligned`);
  });
  json.accessors.forEach((a, i) => {
    const size = COMPONENT_SIZE[a.componentType];
    const items = ITEM[a.type];
    if (!size || !items) {
      problems.push(`accessor ${i} has an unknown type`);
      return;
    }
    if (!(a.count > 0)) problems.push(`accessor ${i} has no elements`);
    if (a.bufferView !== undefined) {
      const v = json.bufferViews[a.bufferView];
      if (!v) problems.push(`accessor ${i} names a missing bufferView`);
      else {
        const elem = size * items;
        const stride = v.byteStride ?? elem;
        const need = (a.byteOffset ?? 0) + stride * (a.count - 1) + elem;
        if (need > v.byteLength) problems.push(`accessor ${i} needs ${need} bytes of a ${v.byteLength}-byte view`);
        if (((a.byteOffset ?? 0) + (v.byteOffset ?? 0)) % size !== 0) problems.push(`accessor ${i} is misaligned`);
      }
    }
    if (a.sparse) {
      const iv = json.bufferViews[a.sparse.indices.bufferView];
      const vv = json.bufferViews[a.sparse.values.bufferView];
      if (!iv || a.sparse.count * COMPONENT_SIZE[a.sparse.indices.componentType] > iv.byteLength) problems.push(`accessor ${i} sparse indices run past their view`);
      if (!vv || a.sparse.count * size * items > vv.byteLength) problems.push(`accessor ${i} sparse values run past their view`);
    }
  });
  return problems;
}

/** Reads an accessor into a typed array (dense, sparse or all-zero). */
export function readAccessor({ json, bin }, index) {
  const a = json.accessors[index];
  const T = ARRAYS[a.componentType];
  const n = a.count * ITEM[a.type];
  let out;
  if (a.bufferView === undefined) out = new T(n);
  else {
    const v = json.bufferViews[a.bufferView];
    const start = (v.byteOffset ?? 0) + (a.byteOffset ?? 0);
    out = new T(bin.buffer.slice(bin.byteOffset + start, bin.byteOffset + start + n * T.BYTES_PER_ELEMENT));
  }
  if (a.sparse) {
    const iv = json.bufferViews[a.sparse.indices.bufferView];
    const vv = json.bufferViews[a.sparse.values.bufferView];
    const IT = ARRAYS[a.sparse.indices.componentType];
    const idx = new IT(bin.buffer.slice(bin.byteOffset + (iv.byteOffset ?? 0), bin.byteOffset + (iv.byteOffset ?? 0) + a.sparse.count * IT.BYTES_PER_ELEMENT));
    const vals = new T(bin.buffer.slice(bin.byteOffset + (vv.byteOffset ?? 0), bin.byteOffset + (vv.byteOffset ?? 0) + a.sparse.count * ITEM[a.type] * T.BYTES_PER_ELEMENT));
    const k = ITEM[a.type];
    for (let s = 0; s < idx.length; s++) {
      if (s > 0 && idx[s] <= idx[s - 1]) throw new Error(`accessor ${index}: sparse indices are not increasing`);
      if (idx[s] >= a.count) throw new Error(`accessor ${index}: sparse index out of range`);
      for (let c = 0; c < k; c++) out[idx[s] * k + c] = vals[s * k + c];
    }
  }
  return out;
}

/** Parent index of every node (-1 for roots). */
export function parents(json) {
  const p = json.nodes.map(() => -1);
  json.nodes.forEach((n, i) => (n.children ?? []).forEach((c) => (p[c] = i)));
  return p;
}

/** World translation of every node (the generator writes translations only). */
export function worldTranslations(json) {
  const par = parents(json);
  const out = [];
  const get = (i) => {
    if (out[i]) return out[i];
    const t = json.nodes[i].translation ?? [0, 0, 0];
    const base = par[i] < 0 ? [0, 0, 0] : get(par[i]);
    out[i] = [base[0] + t[0], base[1] + t[1], base[2] + t[2]];
    return out[i];
  };
  json.nodes.forEach((_, i) => get(i));
  return out;
}

/** Loads the model with three.js' GLTFLoader and three-vrm, as the page does. */
export async function loadVrm(bytes) {
  const { GLTFLoader } = await import('three/examples/jsm/loaders/GLTFLoader.js');
  const { VRMLoaderPlugin } = await import('@pixiv/three-vrm');
  const loader = new GLTFLoader();
  loader.register((parser) => new VRMLoaderPlugin(parser));
  const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  return new Promise((resolve, reject) => loader.parse(ab, '', resolve, reject));
}
