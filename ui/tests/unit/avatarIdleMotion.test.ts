// How far the default avatar moves on the screen between two idle frames: the idle frames are
// only as few as keep that step too small to see. Every vertex of ai.vrm is skinned and projected
// through the page's framing into a window of the app's size, frame by frame at 60 fps.

import { describe, expect, it } from "vitest";
import { Vector3 } from "three";
import type { Mesh, Object3D, PerspectiveCamera, SkinnedMesh } from "three";
import type { VRM } from "@pixiv/three-vrm";
import { createInputs, stepAvatar } from "../../src/avatar/animation";
import { Blinker } from "../../src/avatar/blink";
import { IDLE_FPS, IDLE_LONGEST_MS, IDLE_PROBE_FPS, IDLE_STEP_PX } from "../../src/avatar/frameLoop";
import type { ModelHost } from "../../src/avatar/loader";
import { MotionProbe } from "../../src/avatar/motion";
import { loadDefaultModel } from "./defaultModel";

const WIDTH = 380;
const HEIGHT = 520;
/** Largest step of any point of the model between two idle frames, in CSS pixels. */
const IDLE_STEP_LIMIT_PX = 2;

/** Screen positions (x, y in CSS pixels) of every vertex of every mesh under `root`. */
function project(root: Object3D, camera: Parameters<Vector3["project"]>[0], out: number[]): number[] {
  out.length = 0;
  const v = new Vector3();
  root.traverse((node) => {
    const mesh = node as Mesh;
    if (!mesh.isMesh || !node.visible) return;
    const count = mesh.geometry.getAttribute("position").count;
    for (let i = 0; i < count; i++) {
      if ((mesh as SkinnedMesh).isSkinnedMesh) (mesh as SkinnedMesh).getVertexPosition(i, v);
      else mesh.getVertexPosition(i, v);
      v.applyMatrix4(mesh.matrixWorld).project(camera);
      out.push(((v.x + 1) / 2) * WIDTH, ((1 - v.y) / 2) * HEIGHT);
    }
  });
  return out;
}

/** Whether the idle frame at time `t` (seconds) is drawn; `since` is the time of the last one drawn. */
type Pacing = (vrm: VRM, camera: PerspectiveCamera, t: number, since: number) => boolean;

/** Every idle frame at `fps`. */
const fixedRate = (fps: number): { fps: number; pacing: Pacing } => ({ fps, pacing: () => true });

/** The page's pacing: looked at IDLE_PROBE_FPS times a second, drawn once a point moved IDLE_STEP_PX. */
function byMotion(head: () => Object3D | null): { fps: number; pacing: Pacing } {
  let probe: MotionProbe | null = null;
  return {
    fps: IDLE_PROBE_FPS,
    pacing: (vrm, camera, t, since) => {
      probe ??= MotionProbe.of(vrm.scene, head());
      const draw = t - since >= IDLE_LONGEST_MS / 1000 || probe.moved(camera, WIDTH, HEIGHT) >= IDLE_STEP_PX;
      if (draw) probe.mark(camera, WIDTH, HEIGHT);
      return draw;
    },
  };
}

/**
 * The largest on-screen step of any vertex from one drawn frame to the next while the idle avatar
 * is animated `fps` times a second and drawn when `pacing` says so, over `seconds` after `settle`
 * seconds (spring bones and the arm hold settling from the rest pose), and the frames drawn per
 * second. Blinks are left out: the loop draws them at their own rate.
 */
async function largestStep(
  make: (host: ModelHost) => { fps: number; pacing: Pacing },
  settle: number,
  seconds: number,
): Promise<{ step: number; perSecond: number }> {
  const host = await loadDefaultModel();
  const vrm = host.vrm!;
  host.camera.aspect = WIDTH / HEIGHT;
  host.camera.updateProjectionMatrix();
  const { fps, pacing } = make(host);
  const inputs = createInputs();
  const blinker = new Blinker(() => 0.5);
  let before: number[] | null = null;
  let blinkedBefore = false;
  let largest = 0;
  let drawnAt = 0;
  let drawn = 0;
  for (let i = 0; i <= Math.round((settle + seconds) * fps); i++) {
    const t = i / fps;
    stepAvatar(vrm, host.rig, inputs, i === 0 ? 0 : 1 / fps, t, host.camera, blinker);
    vrm.scene.updateMatrixWorld(true);
    host.camera.updateMatrixWorld();
    // Frames that show a blink, and the ones next to them: the loop draws blinks at their own rate.
    const blinked = (vrm.expressionManager?.getValue("blink") ?? 0) > 0;
    if (!pacing(vrm, host.camera, t, drawnAt) && !blinked && before !== null) continue;
    const now = project(vrm.scene, host.camera, []);
    if (t >= settle && before !== null && !blinked && !blinkedBefore) {
      for (let k = 0; k < now.length; k += 2) {
        largest = Math.max(largest, Math.hypot(now[k] - before[k], now[k + 1] - before[k + 1]));
      }
      drawn++;
    }
    before = now;
    blinkedBefore = blinked;
    drawnAt = t;
  }
  return { step: largest, perSecond: drawn / seconds };
}

describe("idle motion of the default avatar", () => {
  it(`moves no point more than ${IDLE_STEP_LIMIT_PX} px from one idle frame to the next at ${IDLE_FPS} fps`, async () => {
    const idle = await largestStep(() => fixedRate(IDLE_FPS), 3, 12);
    const full = await largestStep(() => fixedRate(60), 3, 3);
    console.log(`largest on-screen step per frame: ${idle.step.toFixed(2)} px at ${IDLE_FPS} fps, ${full.step.toFixed(2)} px at 60 fps`);
    expect(idle.step).toBeLessThanOrEqual(IDLE_STEP_LIMIT_PX);
    // The measurement sees the motion: the step shrinks with the frame's length.
    expect(full.step).toBeGreaterThan(0);
    expect(full.step * 3).toBeLessThan(idle.step);
  }, 120_000);

  it("paced by its motion, steps no further and is drawn less often than at the fixed rate", async () => {
    const paced = await largestStep((host) => byMotion(() => host.rig.rawHead ?? host.rig.head), 3, 20);
    const fixed = await largestStep(() => fixedRate(IDLE_FPS), 3, 20);
    console.log(
      `paced by motion: largest step ${paced.step.toFixed(2)} px, ${paced.perSecond.toFixed(1)} frames/s; ` +
        `at ${IDLE_FPS} fps: ${fixed.step.toFixed(2)} px`,
    );
    expect(paced.step).toBeLessThanOrEqual(IDLE_STEP_LIMIT_PX);
    expect(paced.step).toBeLessThanOrEqual(fixed.step + 0.1);
    expect(paced.perSecond).toBeLessThan(0.75 * IDLE_FPS);
    // It still follows the motion: never fewer frames than the longest wait allows.
    expect(paced.perSecond).toBeGreaterThanOrEqual(1000 / IDLE_LONGEST_MS - 0.5);
  }, 120_000);
});
