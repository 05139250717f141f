// A coarse silhouette of the model on screen, for the window's input region: the bones' segments
// (and the boxes of meshes that no skeleton moves), each widened by the body's thickness, are
// marked on a grid of SILHOUETTE_CELL pixels, and the marked cells are joined into rectangles.
// It reads the world matrices of the last drawn frame and touches no pixel of the canvas, so it
// costs a few hundred projections, a few times a second at most.

import { Box3, Vector3 } from "three";
import type { Object3D, PerspectiveCamera } from "three";
import type { RegionRect } from "../bridge";

/** Grid cell size in CSS pixels: the silhouette's coarseness. */
export const SILHOUETTE_CELL = 16;
/** Half the thickness of a limb or the trunk around its bone, metres. */
export const BONE_RADIUS = 0.065;
/** The head's radius around a point this far above the head bone, metres. */
export const HEAD_RADIUS = 0.14;
export const HEAD_LIFT = 0.1;

// World points, and their screen positions (x, y in pixels, z the depth in metres).
const _wa = new Vector3();
const _wb = new Vector3();
const _a = new Vector3();
const _b = new Vector3();
const _view = new Vector3();
const _box = new Box3();
const _corner = new Vector3();

interface Grid {
  cols: number;
  rows: number;
  cells: Uint8Array;
}

let grid: Grid = { cols: 0, rows: 0, cells: new Uint8Array(0) };

function gridFor(width: number, height: number): Grid {
  const cols = Math.max(1, Math.ceil(width / SILHOUETTE_CELL));
  const rows = Math.max(1, Math.ceil(height / SILHOUETTE_CELL));
  if (grid.cols !== cols || grid.rows !== rows) grid = { cols, rows, cells: new Uint8Array(cols * rows) };
  else grid.cells.fill(0);
  return grid;
}

/** Marks the cells of a pixel box, clipped to the grid. */
function markBox(g: Grid, x0: number, y0: number, x1: number, y1: number): void {
  if (!(x1 > 0 && y1 > 0)) return; // also NaN
  const c0 = Math.max(0, Math.floor(x0 / SILHOUETTE_CELL));
  const r0 = Math.max(0, Math.floor(y0 / SILHOUETTE_CELL));
  const c1 = Math.min(g.cols - 1, Math.floor(x1 / SILHOUETTE_CELL));
  const r1 = Math.min(g.rows - 1, Math.floor(y1 / SILHOUETTE_CELL));
  for (let r = r0; r <= r1; r++) g.cells.fill(1, r * g.cols + c0, r * g.cols + c1 + 1);
}

/** Screen x, y in `out`; false when the point is behind the camera. */
function toScreen(p: Vector3, camera: PerspectiveCamera, width: number, height: number, out: Vector3): boolean {
  _view.copy(p).applyMatrix4(camera.matrixWorldInverse);
  if (_view.z >= -camera.near) return false;
  out.copy(p).project(camera);
  out.set(((out.x + 1) / 2) * width, ((1 - out.y) / 2) * height, -_view.z);
  return true;
}

/** Pixels per metre at a depth (metres in front of the camera). */
function pixelsPerMetre(camera: PerspectiveCamera, height: number, depth: number): number {
  const focal = height / 2 / Math.tan((camera.fov * Math.PI) / 360);
  return (focal / Math.max(depth, camera.near)) * camera.zoom;
}

/** Marks a segment from world point a to b, widened by `radius` metres. */
function markSegment(g: Grid, camera: PerspectiveCamera, width: number, height: number, a: Vector3, b: Vector3, radius: number): void {
  if (!toScreen(a, camera, width, height, _a) || !toScreen(b, camera, width, height, _b)) return;
  const pad = radius * pixelsPerMetre(camera, height, Math.min(_a.z, _b.z));
  markBox(g, Math.min(_a.x, _b.x) - pad, Math.min(_a.y, _b.y) - pad, Math.max(_a.x, _b.x) + pad, Math.max(_a.y, _b.y) + pad);
}

/** Marks the screen box of a mesh's world bounding box. */
function markMeshBox(g: Grid, camera: PerspectiveCamera, width: number, height: number, mesh: Object3D): void {
  _box.setFromObject(mesh);
  if (_box.isEmpty()) return;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (let i = 0; i < 8; i++) {
    _corner.set(i & 1 ? _box.max.x : _box.min.x, i & 2 ? _box.max.y : _box.min.y, i & 4 ? _box.max.z : _box.min.z);
    if (!toScreen(_corner, camera, width, height, _b)) continue;
    x0 = Math.min(x0, _b.x);
    y0 = Math.min(y0, _b.y);
    x1 = Math.max(x1, _b.x);
    y1 = Math.max(y1, _b.y);
  }
  markBox(g, x0, y0, x1, y1);
}

/** Joins marked cells: runs along each row, and equal runs of consecutive rows into one rectangle. */
function rectanglesOf(g: Grid, width: number, height: number): RegionRect[] {
  const out: RegionRect[] = [];
  // Runs of the row above still open for extension, keyed by "start,end".
  let open = new Map<string, RegionRect>();
  for (let r = 0; r < g.rows; r++) {
    const next = new Map<string, RegionRect>();
    let c = 0;
    while (c < g.cols) {
      if (g.cells[r * g.cols + c] === 0) {
        c++;
        continue;
      }
      const start = c;
      while (c < g.cols && g.cells[r * g.cols + c] === 1) c++;
      const key = `${start},${c}`;
      const y = r * SILHOUETTE_CELL;
      const bottom = Math.min(height, y + SILHOUETTE_CELL);
      const above = open.get(key);
      if (above !== undefined) {
        above.height = bottom - above.y;
        next.set(key, above);
      } else {
        const x = start * SILHOUETTE_CELL;
        const rect = { x, y, width: Math.min(width, c * SILHOUETTE_CELL) - x, height: bottom - y };
        out.push(rect);
        next.set(key, rect);
      }
    }
    open = next;
  }
  return out;
}

export interface SilhouetteInput {
  /** The model's root (VRM scene or FBX object); null when none is shown. */
  model: Object3D | null;
  /** The head bone, whose head reaches above it; null when the model has none. */
  head: Object3D | null;
  camera: PerspectiveCamera;
  /** The canvas in CSS pixels. */
  width: number;
  height: number;
}

/**
 * The model's silhouette as rectangles in canvas pixels (world matrices as last drawn). Empty when
 * no model is shown or nothing of it is in view.
 */
export function silhouetteRects(input: SilhouetteInput): RegionRect[] {
  const { model, head, camera, width, height } = input;
  if (model === null || !(width > 0 && height > 0)) return [];
  const g = gridFor(width, height);
  let bones = 0;
  model.traverseVisible((node) => {
    if ((node as { isBone?: boolean }).isBone === true) {
      bones++;
      const parent = node.parent;
      _wa.setFromMatrixPosition(node.matrixWorld);
      if (parent !== null && (parent as { isBone?: boolean }).isBone === true) {
        _wb.setFromMatrixPosition(parent.matrixWorld);
      } else {
        _wb.copy(_wa);
      }
      markSegment(g, camera, width, height, _wa, _wb, BONE_RADIUS);
    } else if ((node as { isMesh?: boolean }).isMesh === true && (node as { isSkinnedMesh?: boolean }).isSkinnedMesh !== true) {
      markMeshBox(g, camera, width, height, node);
    }
  });
  if (head !== null) {
    _wa.setFromMatrixPosition(head.matrixWorld);
    _wa.y += HEAD_LIFT;
    markSegment(g, camera, width, height, _wa, _wa, HEAD_RADIUS);
  }
  // A skinned model without bones (or one whose skeleton lies outside its tree) still shows
  // its meshes: their boxes stand in.
  if (bones === 0) {
    model.traverseVisible((node) => {
      if ((node as { isSkinnedMesh?: boolean }).isSkinnedMesh === true) markMeshBox(g, camera, width, height, node);
    });
  }
  return rectanglesOf(g, width, height);
}
