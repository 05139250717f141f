import { describe, expect, it } from "vitest";
import { Bone, BoxGeometry, Group, Mesh, PerspectiveCamera, Vector3 } from "three";
import type { RegionRect } from "../../src/bridge";
import { BONE_RADIUS, SILHOUETTE_CELL, silhouetteRects } from "../../src/avatar/silhouette";

const W = 380;
const H = 520;

function camera(): PerspectiveCamera {
  const c = new PerspectiveCamera(30, W / H, 0.1, 50);
  c.position.set(0, 1, 3);
  c.lookAt(0, 1, 0);
  c.updateMatrixWorld();
  return c;
}

/** A stick figure: hips → spine → head up the middle, one arm out to the right. */
function stickFigure(): { root: Group; head: Bone; hand: Bone } {
  const root = new Group();
  const hips = new Bone();
  hips.position.set(0, 0.9, 0);
  const spine = new Bone();
  spine.position.set(0, 0.4, 0);
  const head = new Bone();
  head.position.set(0, 0.3, 0);
  const arm = new Bone();
  arm.position.set(0, 0.2, 0);
  const hand = new Bone();
  hand.position.set(0.5, 0, 0);
  root.add(hips);
  hips.add(spine);
  spine.add(head);
  spine.add(arm);
  arm.add(hand);
  root.updateMatrixWorld(true);
  return { root, head, hand };
}

function screenOf(p: Vector3, c: PerspectiveCamera): [number, number] {
  const v = p.clone().project(c);
  return [((v.x + 1) / 2) * W, ((1 - v.y) / 2) * H];
}

function covers(rects: readonly RegionRect[], [x, y]: [number, number]): boolean {
  return rects.some((r) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
}

describe("silhouetteRects", () => {
  it("covers every bone and the segments between them, and leaves the rest of the window free", () => {
    const c = camera();
    const { root, head, hand } = stickFigure();
    const rects = silhouetteRects({ model: root, head, camera: c, width: W, height: H });
    const world = (o: Bone) => new Vector3().setFromMatrixPosition(o.matrixWorld);
    for (const bone of [head, hand]) expect(covers(rects, screenOf(world(bone), c))).toBe(true);
    // Halfway along the arm, and above the head bone where the head itself is.
    expect(covers(rects, screenOf(new Vector3(0.25, 1.5, 0), c))).toBe(true);
    expect(covers(rects, screenOf(new Vector3(0, 1.75, 0), c))).toBe(true);
    // Beside the body, below the arm, and the far corners are not part of it.
    for (const free of [new Vector3(0.45, 1.0, 0), new Vector3(-0.5, 1.5, 0)]) {
      expect(covers(rects, screenOf(free, c))).toBe(false);
    }
    for (const corner of [[2, 2], [W - 2, 2], [2, H - 2], [W - 2, H - 2]] as [number, number][]) {
      expect(covers(rects, corner)).toBe(false);
    }
    // A coarse grid: every edge on a cell boundary (or the window's edge), within the window.
    for (const r of rects) {
      expect(r.x % SILHOUETTE_CELL).toBe(0);
      expect(r.y % SILHOUETTE_CELL).toBe(0);
      expect(r.x + r.width).toBeLessThanOrEqual(W);
      expect(r.y + r.height).toBeLessThanOrEqual(H);
    }
  });

  it("joins the cells into few rectangles that never overlap", () => {
    const c = camera();
    const { root, head } = stickFigure();
    const rects = silhouetteRects({ model: root, head, camera: c, width: W, height: H });
    expect(rects.length).toBeGreaterThan(0);
    expect(rects.length).toBeLessThan(20);
    for (let i = 0; i < rects.length; i++) {
      for (let j = i + 1; j < rects.length; j++) {
        const a = rects[i];
        const b = rects[j];
        const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
        expect(overlap, JSON.stringify([a, b])).toBe(false);
      }
    }
  });

  it("widens a bone by the body's thickness at its depth: a nearer trunk is wider", () => {
    const widthAt = (z: number) => {
      const c = camera();
      const root = new Group();
      const hips = new Bone();
      hips.position.set(0, 0.9, z);
      const neck = new Bone();
      neck.position.set(0, 0.5, 0);
      root.add(hips);
      hips.add(neck);
      root.updateMatrixWorld(true);
      const rects = silhouetteRects({ model: root, head: null, camera: c, width: W, height: H });
      return Math.max(...rects.map((r) => r.x + r.width)) - Math.min(...rects.map((r) => r.x));
    };
    // 3 m away a 2 × 0.07 m wide trunk is about 45 px, 1.5 m away about 90 px (cells of 16 px).
    const focal = H / 2 / Math.tan((15 * Math.PI) / 180);
    expect(widthAt(0)).toBeGreaterThanOrEqual((2 * BONE_RADIUS * focal) / 3);
    expect(widthAt(0)).toBeLessThanOrEqual((2 * BONE_RADIUS * focal) / 3 + 2 * SILHOUETTE_CELL);
    expect(widthAt(1.5)).toBeGreaterThanOrEqual((2 * BONE_RADIUS * focal) / 1.5);
    expect(widthAt(1.5)).toBeLessThanOrEqual((2 * BONE_RADIUS * focal) / 1.5 + 2 * SILHOUETTE_CELL);
  });

  it("uses the box of a mesh no skeleton moves, and nothing for no model, a hidden one or one behind the camera", () => {
    const c = camera();
    const box = new Mesh(new BoxGeometry(0.4, 0.4, 0.4));
    box.position.set(0, 1, 0);
    const root = new Group();
    root.add(box);
    root.updateMatrixWorld(true);
    const rects = silhouetteRects({ model: root, head: null, camera: c, width: W, height: H });
    expect(covers(rects, [W / 2, H / 2])).toBe(true);
    expect(covers(rects, [10, 10])).toBe(false);

    expect(silhouetteRects({ model: null, head: null, camera: c, width: W, height: H })).toEqual([]);
    box.visible = false;
    expect(silhouetteRects({ model: root, head: null, camera: c, width: W, height: H })).toEqual([]);
    box.visible = true;
    box.position.set(0, 1, 5); // behind the camera at z = 3
    root.updateMatrixWorld(true);
    expect(silhouetteRects({ model: root, head: null, camera: c, width: W, height: H })).toEqual([]);
    expect(silhouetteRects({ model: root, head: null, camera: c, width: 0, height: 0 })).toEqual([]);
  });
});
