import { describe, expect, it } from "vitest";
import { mouthOpening, mouthShape, timeDomainRms } from "../../src/lipsync";

function samples(fn: (i: number) => number): Uint8Array {
  return Uint8Array.from({ length: 1024 }, (_, i) => fn(i));
}

describe("level measurement", () => {
  it("is 0 for silence and about 1 for a full-scale square wave", () => {
    expect(timeDomainRms(samples(() => 128))).toBe(0);
    expect(timeDomainRms(samples((i) => (i % 2 === 0 ? 0 : 256 - 1)))).toBeCloseTo(0.996, 3);
    expect(timeDomainRms(new Uint8Array(0))).toBe(0);
  });

  it("averages over all samples", () => {
    // Half the samples at -0.5, half at 0: RMS = sqrt(0.125).
    expect(timeDomainRms(samples((i) => (i < 512 ? 64 : 128)))).toBeCloseTo(Math.sqrt(0.125), 6);
  });
});

describe("mouth opening", () => {
  it.each([
    [0, 0],
    [0.015, 0],
    [0.02, Math.sqrt(0.055)],
    [0.03, Math.sqrt(0.165)],
    [0.0425, 0.55],
    [1, 0.55],
  ])("RMS %f opens the mouth to %f", (rms, opening) => {
    expect(mouthOpening(rms)).toBeCloseTo(opening, 6);
  });

  it("an RMS of 0.02 opens about 0.2345, enough to cycle the shape", () => {
    const opening = mouthOpening(0.02);
    expect(opening).toBeCloseTo(0.2345, 4);
    expect(mouthShape(opening, 130)).toBe("ih");
  });
});

describe("mouth shape", () => {
  it("cycles aa, ih, ou, ee, oh every 120 ms of page time while open", () => {
    const shapes = [0, 119.9, 120, 240, 360, 480, 600, 725].map((t) => mouthShape(0.3, t));
    expect(shapes).toEqual(["aa", "aa", "ih", "ou", "ee", "oh", "aa", "ih"]);
  });

  it("stays aa while the mouth is at most 0.08 open", () => {
    expect(mouthShape(0.08, 130)).toBe("aa");
    expect(mouthShape(0, 250)).toBe("aa");
    expect(mouthShape(0.0801, 130)).toBe("ih");
  });
});
