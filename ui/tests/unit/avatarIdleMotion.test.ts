// How far the default avatar moves on the screen between two idle frames: the idle frame rate is
// only as low as keeps that step too small to see. Every vertex of ai.vrm is skinned and projected
// through the page's framing into a window of the app's size, frame by frame at 60 fps.

import { describe, expect, it } from "vitest";
import { Vector3 } from "three";
import type { Mesh, Object3D, SkinnedMesh } from "three";
import { createInputs, stepAvatar } from "../../src/avatar/animation";
import { Blinker } from "../../src/avatar/blink";
import { IDLE_FPS } from "../../src/avatar/frameLoop";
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

/**
 * The largest on-screen step of any vertex from one frame to the next when the idle avatar is
 * drawn `fps` times a second, over `seconds` after `settle` seconds (spring bones and the arm
 * hold settling from the rest pose). Blinks are left out: the loop draws them at full rate.
 */
async function largestStep(fps: number, settle: number, seconds: number): Promise<number> {
  const host = await loadDefaultModel();
  const vrm = host.vrm!;
  host.camera.aspect = WIDTH / HEIGHT;
  host.camera.updateProjectionMatrix();
  const inputs = createInputs();
  const blinker = new Blinker(() => 0.5);
  let before: number[] | null = null;
  let blinkedBefore = false;
  let largest = 0;
  for (let i = 0; i <= Math.round((settle + seconds) * fps); i++) {
    const t = i / fps;
    stepAvatar(vrm, host.rig, inputs, i === 0 ? 0 : 1 / fps, t, host.camera, blinker);
    vrm.scene.updateMatrixWorld(true);
    // Frames that show a blink, and the ones next to them: the loop draws blinks at full rate.
    const blinked = (vrm.expressionManager?.getValue("blink") ?? 0) > 0;
    const now = project(vrm.scene, host.camera, []);
    if (t >= settle && before !== null && !blinked && !blinkedBefore) {
      for (let k = 0; k < now.length; k += 2) {
        largest = Math.max(largest, Math.hypot(now[k] - before[k], now[k + 1] - before[k + 1]));
      }
    }
    before = now;
    blinkedBefore = blinked;
  }
  return largest;
}

describe("idle motion of the default avatar", () => {
  it(`moves no point more than ${IDLE_STEP_LIMIT_PX} px from one idle frame to the next`, async () => {
    const idle = await largestStep(IDLE_FPS, 3, 12);
    const full = await largestStep(60, 3, 3);
    console.log(`largest on-screen step per frame: ${idle.toFixed(2)} px at ${IDLE_FPS} fps, ${full.toFixed(2)} px at 60 fps`);
    expect(idle).toBeLessThanOrEqual(IDLE_STEP_LIMIT_PX);
    // The measurement sees the motion: the step shrinks with the frame's length.
    expect(full).toBeGreaterThan(0);
    expect(full * 3).toBeLessThan(idle);
  }, 120_000);
});
