// The PNG encoder and its DEFLATE coder, checked against zlib's inflate.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import crypto from 'node:crypto';
import { deflate, encodePng, huffmanLengths, crc32 } from '../src/png.mjs';
import { readPng } from './helpers/png.mjs';

describe('deflate', () => {
  const cases = [
    ['empty', new Uint8Array(0)],
    ['one byte', Uint8Array.of(42)],
    ['a long run', new Uint8Array(100000).fill(7)],
    ['random bytes', new Uint8Array(crypto.createHash('sha512').update('x').digest().buffer).slice(0, 64)],
    ['incompressible, several blocks', Uint8Array.from({ length: 150000 }, (_, i) => crypto.createHash('md5').update(String(i >> 4)).digest()[i & 15])],
    ['repeats further apart than the window', (() => { const a = new Uint8Array(90000); for (let i = 0; i < a.length; i++) a[i] = (i * 131 + (i >> 12)) & 255; return a; })()],
    ['matches of every length', Uint8Array.from({ length: 20000 }, (_, i) => (i % 300 < 260 ? i % 7 : i & 255))],
  ];
  for (const [name, data] of cases) {
    test(`zlib inflates it back: ${name}`, () => {
      const out = deflate(data);
      assert.ok(Buffer.from(zlib.inflateSync(out)).equals(Buffer.from(data)));
    });
  }

  test('compresses repetitive data well', () => {
    assert.ok(deflate(new Uint8Array(100000).fill(7)).length < 1000);
  });

  test('same input, same bytes', () => {
    const data = Uint8Array.from({ length: 70000 }, (_, i) => (i * i) & 255);
    assert.ok(Buffer.from(deflate(data)).equals(Buffer.from(deflate(data))));
  });
});

describe('huffman code lengths', () => {
  test('respect the length limit and form a complete prefix code', () => {
    // Fibonacci frequencies make plain Huffman codes deeper than 15 bits.
    const fib = [1, 1];
    while (fib.length < 30) fib.push(fib[fib.length - 1] + fib[fib.length - 2]);
    for (const [freqs, limit] of [[fib, 15], [fib.slice(0, 19), 7], [[5, 0, 0, 3], 15], [[0, 9, 0], 15]]) {
      const lengths = huffmanLengths(freqs, limit);
      assert.ok(lengths.every((l) => l <= limit), `max ${Math.max(...lengths)} <= ${limit}`);
      freqs.forEach((f, i) => assert.equal(lengths[i] > 0, f > 0, 'a code exactly for used symbols'));
      const kraft = lengths.reduce((s, l) => s + (l ? 2 ** -l : 0), 0);
      assert.ok(kraft <= 1 + 1e-12, `Kraft sum ${kraft}`);
    }
  });
});

describe('encodePng', () => {
  test('pixels survive a round trip through a zlib-based decoder', () => {
    const w = 37;
    const h = 23;
    const rgba = Uint8Array.from({ length: w * h * 4 }, (_, i) => (i % 4 === 3 ? (i * 7) & 255 : (i * 13 + (i >> 7)) & 255));
    const png = encodePng(w, h, rgba);
    const back = readPng(png);
    assert.equal(back.width, w);
    assert.equal(back.height, h);
    assert.ok(Buffer.from(back.px).equals(Buffer.from(rgba)));
  });

  test('chunks carry correct CRCs', () => {
    const png = encodePng(2, 2, new Uint8Array(16).fill(200));
    for (let at = 8; at < png.length; ) {
      const len = png.readUInt32BE(at);
      assert.equal(png.readUInt32BE(at + 8 + len), crc32(png.subarray(at + 4, at + 8 + len)));
      at += 12 + len;
    }
    assert.equal(crc32(Buffer.from('123456789')), 0xcbf43926); // the standard check value
  });

  test('rejects pixel data of the wrong size', () => {
    assert.throws(() => encodePng(4, 4, new Uint8Array(10)), /expected 64 bytes/);
  });
});
