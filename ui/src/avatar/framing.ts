// Placing the camera and the lights on a model, and sizing the drawing buffer to the window.

import { Box3, MathUtils, Vector3 } from "three";
import type { DirectionalLight, Object3D, PerspectiveCamera } from "three";

/** Vertical field of view of the avatar camera, in degrees. */
export const CAMERA_FOV = 30;
/** The aim point lies this share of the model's height below the head. */
export const AIM_BELOW_HEAD = 0.08;
/**
 * Where a figure without a known head bone has it: this share of its height below the top of
 * its box (a humanoid's head bone, at the base of the skull, sits 11–16 % of its height down).
 */
export const HEAD_BELOW_TOP = 0.13;

/** The light that follows the framing target. */
export interface FramingLights {
  key: DirectionalLight;
}

export interface Framing {
  extent: number;
  distance: number;
}

const _box = new Box3();
const _size = new Vector3();
const _target = new Vector3();

/**
 * Puts the camera in front of the object (on +z, looking along −z) at a distance that fits the
 * object's box, aimed at `target` (default: the box centre), and moves the lights with it.
 * Throws when the object has nothing to measure; the camera is then left where it was.
 */
export function frameCamera(
  object: Object3D,
  camera: PerspectiveCamera,
  lights: FramingLights,
  target?: Vector3,
): Framing {
  object.updateWorldMatrix(true, true);
  _box.setFromObject(object);
  if (_box.isEmpty()) throw new Error("the model has no visible geometry");
  _box.getSize(_size);
  if (target !== undefined) _target.copy(target);
  else _box.getCenter(_target);
  const extent = Math.max(_size.x, 0.65 * _size.y, _size.z);
  const distance = (extent / 2 / Math.tan(MathUtils.degToRad(camera.fov) / 2)) * 1.05;
  if (!Number.isFinite(distance) || !Number.isFinite(_target.x + _target.y + _target.z)) {
    throw new Error("the model's size cannot be measured");
  }

  camera.position.set(_target.x, _target.y, _target.z + distance);
  camera.near = Math.max(0.01, distance / 100);
  camera.far = distance * 100;
  camera.updateProjectionMatrix();
  camera.lookAt(_target);

  lights.key.target.position.copy(_target);
  lights.key.position.set(_target.x + 1.4, _target.y + 2.0, _target.z + 1.6);
  lights.key.target.updateMatrixWorld();
  return { extent, distance };
}

/**
 * Whether a node name names a head bone as rigs write it: "Head", "head", "mixamorig:Head" (which
 * three.js keeps as "mixamorigHead"), "J_Bip_C_Head", "Bip01 Head", "DEF-head"; not "HeadTop_End",
 * "Head_end" or "Forehead".
 */
export function isHeadBoneName(name: string): boolean {
  return /(^|[^a-z])head$/i.test(name) || /[a-z0-9]Head$/.test(name);
}

/** The first bone (depth first) named as a head, or null. */
export function findHeadBone(root: Object3D): Object3D | null {
  let found: Object3D | null = null;
  root.traverse((node) => {
    if (found !== null || !(node as { isBone?: boolean }).isBone) return;
    const original = (node.userData as { originalName?: unknown }).originalName;
    if (isHeadBoneName(node.name) || (typeof original === "string" && isHeadBoneName(original))) found = node;
  });
  return found;
}

/**
 * The framing target of a model with box `box`: its head, lowered by AIM_BELOW_HEAD of the
 * box height. Without a head position, `fallback` says where the head is taken to be: HEAD_BELOW_TOP
 * below the box's top ("top"), or the box centre ("centre").
 */
export function aimPoint(box: Box3, head: Vector3 | null, fallback: "top" | "centre", out: Vector3): Vector3 {
  const height = box.max.y - box.min.y;
  if (head !== null) out.copy(head);
  else {
    box.getCenter(out);
    if (fallback === "top") out.y = box.max.y - HEAD_BELOW_TOP * height;
  }
  out.y -= AIM_BELOW_HEAD * height;
  return out;
}

/** The uniform scale that makes an FBX model 1.6 high (a height of 0 counts as 1). */
export function fbxScaleFactor(height: number): number {
  if (!Number.isFinite(height)) return 1;
  const h = height === 0 ? 1 : height;
  return 1.6 / Math.max(0.01, h);
}

export interface SizedRenderer {
  setPixelRatio(ratio: number): void;
  setSize(width: number, height: number, updateStyle?: boolean): void;
}

export interface ViewportSource {
  innerWidth: number;
  innerHeight: number;
  devicePixelRatio?: number;
}

export interface RendererSize {
  width: number;
  height: number;
  pixelRatio: number;
}

/**
 * Sizes the drawing buffer to the `.app` element (the window when it is missing), at least
 * 1 × 1, with the pixel ratio capped at 2; the canvas's style size is left to the style sheet.
 */
export function resizeRenderer(
  renderer: SizedRenderer,
  camera: PerspectiveCamera,
  app: Element | null,
  view: ViewportSource,
): RendererSize {
  let w: number;
  let h: number;
  if (app !== null) {
    const rect = app.getBoundingClientRect();
    w = rect.width;
    h = rect.height;
  } else {
    w = view.innerWidth;
    h = view.innerHeight;
  }
  const width = Math.max(1, Math.floor(Number.isFinite(w) ? w : 1));
  const height = Math.max(1, Math.floor(Number.isFinite(h) ? h : 1));
  const dpr = view.devicePixelRatio;
  const pixelRatio = Math.min(typeof dpr === "number" && dpr > 0 ? dpr : 1, 2);
  renderer.setPixelRatio(pixelRatio);
  renderer.setSize(width, height, false);
  camera.aspect = width / height;
  camera.updateProjectionMatrix();
  return { width, height, pixelRatio };
}
