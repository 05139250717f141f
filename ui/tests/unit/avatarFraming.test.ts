import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { Bone, Box3, BoxGeometry, DirectionalLight, Group, Mesh, PerspectiveCamera, Vector3 } from "three";
import { FBXLoader } from "three/examples/jsm/loaders/FBXLoader.js";
import {
  aimPoint,
  CAMERA_FOV,
  fbxScaleFactor,
  findHeadBone,
  frameCamera,
  isHeadBoneName,
  resizeRenderer,
} from "../../src/avatar/framing";
import { buildFbxFixture, FBX_RIGGED_HEAD_Y } from "../fixtures/avatar/fbxFixture";

function rig() {
  const camera = new PerspectiveCamera(CAMERA_FOV, 1, 0.1, 50);
  camera.position.set(0, 1.35, 2.2);
  const lights = { key: new DirectionalLight() };
  return { camera, lights };
}

/** A box standing on the floor at the origin. */
function standingBox(w: number, h: number, d: number): Mesh {
  const mesh = new Mesh(new BoxGeometry(w, h, d));
  mesh.position.y = h / 2;
  return mesh;
}

describe("frameCamera", () => {
  it("fits a 1.6 × 0.9 × 0.3 body: extent 1.04, distance about 2.04, looking along −z at the target", () => {
    const { camera, lights } = rig();
    const target = new Vector3(0.1, 1.4, 0.05);
    const { extent, distance } = frameCamera(standingBox(0.9, 1.6, 0.3), camera, lights, target);
    expect(extent).toBeCloseTo(1.04, 6); // float32 geometry
    expect(distance).toBeCloseTo((extent / 2 / Math.tan((15 * Math.PI) / 180)) * 1.05, 10);
    expect(distance).toBeCloseTo(2.038, 3);
    expect(camera.position.toArray()).toEqual([0.1, 1.4, 0.05 + distance]);
    expect(camera.near).toBeCloseTo(distance / 100, 10);
    expect(camera.far).toBeCloseTo(distance * 100, 10);
    expect(camera.getWorldDirection(new Vector3()).distanceTo(new Vector3(0, 0, -1))).toBeLessThan(1e-9);
    // The projection was rebuilt for the new near/far.
    const probe = new Vector3(0.1, 1.4, 0.05).project(camera);
    expect(Math.abs(probe.x) + Math.abs(probe.y)).toBeLessThan(1e-9);

    expect(lights.key.target.position.toArray()).toEqual(target.toArray());
    expect(lights.key.position.toArray()).toEqual([0.1 + 1.4, 1.4 + 2.0, 0.05 + 1.6].map((v) => expect.closeTo(v, 12)));
  });

  it("aims at the box centre without a target, and lets a wide model set the extent", () => {
    const { camera, lights } = rig();
    const group = new Group();
    const wide = standingBox(2, 1, 0.5);
    group.add(wide);
    group.position.x = 3;
    const { extent } = frameCamera(group, camera, lights);
    expect(extent).toBeCloseTo(2, 6);
    expect(camera.position.x).toBeCloseTo(3, 6);
    expect(camera.position.y).toBeCloseTo(0.5, 6);
  });

  it("refuses an object with nothing to measure and leaves the camera alone", () => {
    const { camera, lights } = rig();
    expect(() => frameCamera(new Group(), camera, lights)).toThrow();
    expect(camera.position.toArray()).toEqual([0, 1.35, 2.2]);
  });
});

describe("head bone", () => {
  it.each([
    ["Head", true],
    ["head", true],
    ["mixamorig:Head", true],
    ["mixamorigHead", true], // three.js drops the colon
    ["J_Bip_C_Head", true],
    ["Bip01 Head", true],
    ["CC_Base_Head", true],
    ["DEF-head", true],
    ["HeadTop_End", false],
    ["mixamorigHeadTop_End", false],
    ["Head_end", false],
    ["Forehead", false],
    ["Neck", false],
    ["", false],
  ])("%j names a head bone: %s", (name, expected) => {
    expect(isHeadBoneName(name)).toBe(expected);
  });

  it("takes a bone, never a mesh of that name, and the first one from the top", () => {
    const root = new Group();
    const mesh = new Mesh(new BoxGeometry());
    mesh.name = "Head";
    const hips = new Bone();
    hips.name = "Hips";
    const head = new Bone();
    head.name = "mixamorigHead";
    head.userData.originalName = "mixamorig:Head";
    const top = new Bone();
    top.name = "mixamorigHeadTop_End";
    const lower = new Bone();
    lower.name = "Head"; // a second, deeper one
    root.add(mesh, hips);
    hips.add(head);
    head.add(top);
    top.add(lower);
    expect(findHeadBone(root)).toBe(head);
    expect(findHeadBone(mesh)).toBeNull();
  });
});

describe("aimPoint", () => {
  const box = new Box3(new Vector3(-0.5, 0, -0.2), new Vector3(0.5, 2, 0.2));
  it.each([
    ["the head, lowered by 8 % of the height", new Vector3(0.1, 1.5, 0.05), "top", [0.1, 1.5 - 0.16, 0.05]],
    ["13 % below the top without a head", null, "top", [0, 2 - 0.26 - 0.16, 0]],
    ["the box centre without a head, for a VRM", null, "centre", [0, 1 - 0.16, 0]],
  ] as const)("aims at %s", (_name, head, fallback, expected) => {
    const out = aimPoint(box, head === null ? null : head.clone(), fallback, new Vector3());
    expect(out.toArray().map((v) => Math.round(v * 1e9) / 1e9)).toEqual([...expected]);
  });
});

describe("FBX fixtures", () => {
  const fixtures = [
    ["figure.fbx", {}],
    ["figure-rigged.fbx", { rigged: true }],
  ] as const;

  it.each(fixtures)("%s is the generator's output", async (file, options) => {
    await expect(buildFbxFixture(options)).toMatchFileSnapshot(`../fixtures/avatar/${file}`);
  });

  it("the rigged figure's head bone is found where it was put; the plain figure has none", () => {
    const read = (file: string) => {
      const bytes = readFileSync(new URL(`../fixtures/avatar/${file}`, import.meta.url));
      return new FBXLoader().parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength), "");
    };
    const rigged = read("figure-rigged.fbx");
    rigged.updateWorldMatrix(true, true);
    const head = findHeadBone(rigged);
    expect(head?.userData.originalName).toBe("mixamorig:Head");
    expect(head!.getWorldPosition(new Vector3()).toArray()).toEqual([0, FBX_RIGGED_HEAD_Y, 0]);
    expect(findHeadBone(read("figure.fbx"))).toBeNull();
  });
});

describe("fbxScaleFactor", () => {
  it.each([
    [170, 1.6 / 170],
    [1.6, 1],
    [0, 1.6], // no height counts as 1
    [0.001, 160], // tiny models are not blown up past 1.6 / 0.01
    [Number.NaN, 1],
  ])("height %s → %s", (height, factor) => {
    expect(fbxScaleFactor(height)).toBeCloseTo(factor, 12);
  });
});

describe("resizeRenderer", () => {
  function fakeRenderer() {
    const calls: string[] = [];
    return {
      calls,
      setPixelRatio: (r: number) => calls.push(`ratio ${r}`),
      setSize: (w: number, h: number, style?: boolean) => calls.push(`size ${w}x${h} style=${style}`),
    };
  }
  const element = (width: number, height: number) => ({ getBoundingClientRect: () => ({ width, height }) }) as Element;

  it.each([
    ["a 0 × 0 window keeps a 1 × 1 buffer and aspect 1", element(0, 0), 1, [1, 1, 1], 1],
    ["fractions are rounded down", element(400.9, 600.4), 1.5, [400, 600, 1.5], 400 / 600],
    ["the pixel ratio is capped at 2", element(800, 400), 3, [800, 400, 2], 2],
    ["an unknown pixel ratio counts as 1", element(300, 300), undefined, [300, 300, 1], 1],
    ["without .app the window's size is used", null, 2, [1024, 768, 2], 1024 / 768],
  ] as const)("%s", (_name, app, dpr, [w, h, ratio], aspect) => {
    const r = fakeRenderer();
    const camera = new PerspectiveCamera(30, 1, 0.1, 50);
    const before = camera.projectionMatrix.clone();
    resizeRenderer(r, camera, app, { innerWidth: 1024, innerHeight: 768, devicePixelRatio: dpr });
    expect(r.calls).toEqual([`ratio ${ratio}`, `size ${w}x${h} style=false`]);
    expect(camera.aspect).toBeCloseTo(aspect, 12);
    if (aspect !== 1) expect(camera.projectionMatrix.equals(before)).toBe(false);
  });
});
