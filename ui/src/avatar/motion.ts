// How far the avatar has moved on the screen since the frame last drawn, for pacing idle frames
// by motion instead of by a fixed rate: the sway is fast in some phases and nearly still in others.
// It follows the model's joints (every bone, the hair's spring chains to their tips), plus points
// round the head that it carries round when it turns, and reads only world matrices.

import { Vector3 } from "three";
import type { Object3D, PerspectiveCamera } from "three";

/**
 * Points round the head, in the head bone's frame, metres (the face's front, the crown, the sides):
 * a turn of the head carries them further than any joint.
 */
const HEAD_POINTS = [
  new Vector3(0, 0.06, 0.12),
  new Vector3(0, 0.2, 0),
  new Vector3(0.12, 0.06, 0),
  new Vector3(-0.12, 0.06, 0),
];

const _p = new Vector3();

export class MotionProbe {
  private readonly drawn: Float64Array;
  private marked = false;
  private readonly count: number;

  /** `joints` are followed by their origins; `head`, when given, also by points round it. */
  constructor(
    private readonly joints: readonly Object3D[],
    private readonly head: Object3D | null,
  ) {
    this.count = joints.length + (head !== null ? HEAD_POINTS.length : 0);
    this.drawn = new Float64Array(2 * this.count);
  }

  /** The probe for a model: all its bones, and its head. */
  static of(model: Object3D, head: Object3D | null): MotionProbe {
    const bones: Object3D[] = [];
    model.traverse((node) => {
      if ((node as { isBone?: boolean }).isBone === true) bones.push(node);
    });
    return new MotionProbe(bones, head);
  }

  /** Notes where the points are on the screen now, as drawn; reads the current world matrices. */
  mark(camera: PerspectiveCamera, width: number, height: number): void {
    this.place(camera, width, height, this.drawn);
    this.marked = true;
  }

  /**
   * The largest distance (CSS pixels) any point has moved on the screen since `mark`, from the
   * current world matrices; Infinity before the first mark, so that a frame is drawn.
   */
  moved(camera: PerspectiveCamera, width: number, height: number): number {
    if (!this.marked) return Number.POSITIVE_INFINITY;
    let largest = 0;
    const n = this.count;
    for (let i = 0; i < n; i++) {
      if (!this.screen(i, camera, width, height)) return Number.POSITIVE_INFINITY;
      const d = Math.hypot(_p.x - this.drawn[2 * i], _p.y - this.drawn[2 * i + 1]);
      if (d > largest) largest = d;
    }
    return Number.isNaN(largest) ? Number.POSITIVE_INFINITY : largest;
  }

  private place(camera: PerspectiveCamera, width: number, height: number, out: Float64Array): void {
    const n = this.count;
    for (let i = 0; i < n; i++) {
      if (this.screen(i, camera, width, height)) {
        out[2 * i] = _p.x;
        out[2 * i + 1] = _p.y;
      } else {
        out[2 * i] = out[2 * i + 1] = Number.NaN;
      }
    }
  }

  /** Point `i` on the screen, in `_p`; false when it lies behind the camera. */
  private screen(i: number, camera: PerspectiveCamera, width: number, height: number): boolean {
    if (i < this.joints.length) _p.setFromMatrixPosition(this.joints[i].matrixWorld);
    else _p.copy(HEAD_POINTS[i - this.joints.length]).applyMatrix4((this.head as Object3D).matrixWorld);
    _p.project(camera);
    if (!(_p.z < 1)) return false;
    _p.set(((_p.x + 1) / 2) * width, ((1 - _p.y) / 2) * height, 0);
    return true;
  }
}
