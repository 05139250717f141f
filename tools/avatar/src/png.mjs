// PNG writer with its own DEFLATE coder. zlib's output depends on its version and on the
// CPU features a build uses, so a PNG written through it is not guaranteed to be the same
// bytes on every machine; this coder is plain integer code and always is.
//
// DEFLATE here: LZ77 over a 32 KiB window with hash chains, coded with one dynamic Huffman
// block per 64 KiB of input (lengths limited to 15 bits; code lengths sent as is).

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(bytes, crc = 0) {
  let c = ~crc >>> 0;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < bytes.length; ) {
    const end = Math.min(bytes.length, i + 5552);
    for (; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

class BitWriter {
  constructor() {
    this.out = [];
    this.acc = 0;
    this.n = 0;
  }
  bits(value, count) {
    // LSB first, as DEFLATE wants.
    for (let i = 0; i < count; i++) {
      this.acc |= ((value >>> i) & 1) << this.n;
      if (++this.n === 8) {
        this.out.push(this.acc);
        this.acc = 0;
        this.n = 0;
      }
    }
  }
  /** Huffman codes are sent most significant bit first. */
  code(code, len) {
    for (let i = len - 1; i >= 0; i--) this.bits((code >>> i) & 1, 1);
  }
  flush() {
    if (this.n > 0) this.out.push(this.acc);
    this.acc = 0;
    this.n = 0;
    return Uint8Array.from(this.out);
  }
}

const LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CL_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

function lengthSymbol(len) {
  let i = LEN_BASE.length - 1;
  while (LEN_BASE[i] > len) i--;
  return i;
}
function distSymbol(d) {
  let i = DIST_BASE.length - 1;
  while (DIST_BASE[i] > d) i--;
  return i;
}

/**
 * Code lengths for `freqs`, at most `limit` bits. Ties are broken by symbol number so the
 * result depends only on the input.
 */
export function huffmanLengths(freqs, limit) {
  const n = freqs.length;
  const lengths = new Array(n).fill(0);
  const used = [];
  for (let i = 0; i < n; i++) if (freqs[i] > 0) used.push(i);
  if (used.length === 0) return lengths;
  if (used.length === 1) {
    lengths[used[0]] = 1;
    return lengths;
  }
  let scale = 1;
  for (;;) {
    // Plain Huffman by repeated merging of the two lightest nodes.
    let nodes = used.map((s) => ({ w: Math.max(1, Math.floor(freqs[s] / scale)), sym: s, order: s }));
    let nextOrder = n;
    const depth = new Map();
    const children = new Map();
    while (nodes.length > 1) {
      nodes.sort((a, b) => a.w - b.w || a.order - b.order);
      const [a, b] = nodes.splice(0, 2);
      const parent = { w: a.w + b.w, order: nextOrder++ };
      children.set(parent, [a, b]);
      nodes.push(parent);
    }
    const stack = [[nodes[0], 0]];
    let maxLen = 0;
    while (stack.length) {
      const [node, d] = stack.pop();
      const kids = children.get(node);
      if (kids) for (const k of kids) stack.push([k, d + 1]);
      else {
        depth.set(node.sym, d);
        maxLen = Math.max(maxLen, d);
      }
    }
    if (maxLen <= limit) {
      for (const [s, d] of depth) lengths[s] = d;
      return lengths;
    }
    scale *= 2; // flatten the distribution and try again
  }
}

/** Canonical codes from lengths (RFC 1951, 3.2.2). */
function canonicalCodes(lengths) {
  const maxLen = Math.max(0, ...lengths);
  const blCount = new Array(maxLen + 1).fill(0);
  for (const l of lengths) if (l) blCount[l]++;
  const next = new Array(maxLen + 2).fill(0);
  let code = 0;
  for (let bits = 1; bits <= maxLen; bits++) {
    code = (code + blCount[bits - 1]) << 1;
    next[bits] = code;
  }
  return lengths.map((l) => (l ? next[l]++ : 0));
}

/** LZ77 tokens: literals (0..255) and [length, distance] pairs. */
function lz77(data, start, end) {
  const HASH = 1 << 15;
  const head = new Int32Array(HASH).fill(-1);
  const prev = new Int32Array(data.length);
  const tokens = [];
  const hash = (i) => ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & (HASH - 1);
  const insert = (i) => {
    if (i + 2 >= data.length) return;
    const h = hash(i);
    prev[i] = head[h];
    head[h] = i;
  };
  // Prime the window with what came before this block.
  for (let i = Math.max(0, start - 32768); i < start; i++) insert(i);
  let i = start;
  while (i < end) {
    let bestLen = 0;
    let bestDist = 0;
    if (i + 2 < end) {
      let cand = head[hash(i)];
      let chain = 64;
      const maxLen = Math.min(258, end - i);
      while (cand >= 0 && i - cand <= 32768 && chain-- > 0) {
        if (data[cand + bestLen] === data[i + bestLen]) {
          let l = 0;
          while (l < maxLen && data[cand + l] === data[i + l]) l++;
          if (l > bestLen) {
            bestLen = l;
            bestDist = i - cand;
            if (l === maxLen) break;
          }
        }
        cand = prev[cand];
      }
    }
    if (bestLen >= 3) {
      tokens.push(bestLen, bestDist);
      for (let k = 0; k < bestLen; k++) insert(i + k);
      i += bestLen;
    } else {
      tokens.push(data[i], 0);
      insert(i);
      i++;
    }
  }
  return tokens; // pairs: (literal, 0) or (length, distance)
}

/** Run-length codes for the code length sequence (symbols 16, 17, 18). */
function rleCodeLengths(lengths) {
  const out = [];
  for (let i = 0; i < lengths.length; ) {
    const l = lengths[i];
    let run = 1;
    while (i + run < lengths.length && lengths[i + run] === l) run++;
    if (l === 0 && run >= 3) {
      const r = Math.min(run, 138);
      out.push(r <= 10 ? [17, r - 3] : [18, r - 11]);
      i += r;
    } else if (l !== 0 && run >= 4) {
      out.push([l, 0]);
      const r = Math.min(run - 1, 6);
      out.push([16, r - 3]);
      i += 1 + r;
    } else {
      out.push([l, 0]);
      i++;
    }
  }
  return out;
}

function writeBlock(w, tokens, last) {
  const litFreq = new Array(286).fill(0);
  const distFreq = new Array(30).fill(0);
  for (let t = 0; t < tokens.length; t += 2) {
    if (tokens[t + 1] === 0) litFreq[tokens[t]]++;
    else {
      litFreq[257 + lengthSymbol(tokens[t])]++;
      distFreq[distSymbol(tokens[t + 1])]++;
    }
  }
  litFreq[256] = 1;
  if (distFreq.every((f) => f === 0)) distFreq[0] = 1;
  const litLen = huffmanLengths(litFreq, 15);
  const distLen = huffmanLengths(distFreq, 15);
  let hlit = 286;
  while (hlit > 257 && litLen[hlit - 1] === 0) hlit--;
  let hdist = 30;
  while (hdist > 1 && distLen[hdist - 1] === 0) hdist--;
  const rle = rleCodeLengths([...litLen.slice(0, hlit), ...distLen.slice(0, hdist)]);
  const clFreq = new Array(19).fill(0);
  for (const [s] of rle) clFreq[s]++;
  const clLen = huffmanLengths(clFreq, 7);
  let hclen = 19;
  while (hclen > 4 && clLen[CL_ORDER[hclen - 1]] === 0) hclen--;

  w.bits(last ? 1 : 0, 1);
  w.bits(2, 2); // dynamic Huffman
  w.bits(hlit - 257, 5);
  w.bits(hdist - 1, 5);
  w.bits(hclen - 4, 4);
  for (let i = 0; i < hclen; i++) w.bits(clLen[CL_ORDER[i]], 3);
  const clCodes = canonicalCodes(clLen);
  for (const [s, extra] of rle) {
    w.code(clCodes[s], clLen[s]);
    if (s === 16) w.bits(extra, 2);
    else if (s === 17) w.bits(extra, 3);
    else if (s === 18) w.bits(extra, 7);
  }
  const litCodes = canonicalCodes(litLen);
  const distCodes = canonicalCodes(distLen);
  for (let t = 0; t < tokens.length; t += 2) {
    if (tokens[t + 1] === 0) {
      w.code(litCodes[tokens[t]], litLen[tokens[t]]);
    } else {
      const len = tokens[t];
      const ls = lengthSymbol(len);
      w.code(litCodes[257 + ls], litLen[257 + ls]);
      w.bits(len - LEN_BASE[ls], LEN_EXTRA[ls]);
      const d = tokens[t + 1];
      const ds = distSymbol(d);
      w.code(distCodes[ds], distLen[ds]);
      w.bits(d - DIST_BASE[ds], DIST_EXTRA[ds]);
    }
  }
  w.code(litCodes[256], litLen[256]);
}

/** zlib stream (RFC 1950) of `data`. */
export function deflate(data) {
  const w = new BitWriter();
  w.bits(0x78, 8);
  w.bits(0x01, 8); // CMF/FLG: 32 KiB window, fastest-level hint; (0x7801 % 31 === 0)
  const BLOCK = 1 << 16;
  if (data.length === 0) writeBlock(w, [], true);
  for (let start = 0; start < data.length; start += BLOCK) {
    const end = Math.min(data.length, start + BLOCK);
    writeBlock(w, lz77(data, start, end), end === data.length);
  }
  const body = w.flush();
  const a = adler32(data);
  const out = new Uint8Array(body.length + 4);
  out.set(body);
  out[body.length] = a >>> 24;
  out[body.length + 1] = (a >>> 16) & 0xff;
  out[body.length + 2] = (a >>> 8) & 0xff;
  out[body.length + 3] = a & 0xff;
  return out;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  Buffer.from(data.buffer, data.byteOffset, data.byteLength).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** Encodes 8-bit RGBA pixels (row-major, width*height*4 bytes) as a PNG file. */
export function encodePng(width, height, rgba) {
  if (rgba.length !== width * height * 4) throw new Error(`expected ${width * height * 4} bytes of RGBA, got ${rgba.length}`);
  const stride = width * 4;
  const raw = new Uint8Array((stride + 1) * height);
  const cand = [0, 1, 2, 3, 4].map(() => new Uint8Array(stride));
  for (let y = 0; y < height; y++) {
    const row = rgba.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rgba.subarray((y - 1) * stride, y * stride) : null;
    // Try every filter and keep the one with the smallest sum of absolute residuals.
    let best = 0;
    let bestScore = Infinity;
    for (let f = 0; f < 5; f++) {
      const out = cand[f];
      let score = 0;
      for (let i = 0; i < stride; i++) {
        const a = i >= 4 ? row[i - 4] : 0;
        const b = up ? up[i] : 0;
        const c = up && i >= 4 ? up[i - 4] : 0;
        let pred = 0;
        if (f === 1) pred = a;
        else if (f === 2) pred = b;
        else if (f === 3) pred = (a + b) >> 1;
        else if (f === 4) {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        const v = (row[i] - pred) & 0xff;
        out[i] = v;
        score += v < 128 ? v : 256 - v;
      }
      if (score < bestScore) {
        bestScore = score;
        best = f;
      }
    }
    raw[y * (stride + 1)] = best;
    raw.set(cand[best], y * (stride + 1) + 1);
  }
  const ihdr = new Uint8Array(13);
  const dv = new DataView(ihdr.buffer);
  dv.setUint32(0, width);
  dv.setUint32(4, height);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflate(raw)),
    chunk('IEND', new Uint8Array(0)),
  ]);
}
