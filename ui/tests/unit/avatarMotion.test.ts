import { describe, expect, it } from "vitest";
import { Bone, Group, PerspectiveCamera } from "three";
import { MotionProbe } from "../../src/avatar/motion";

const WIDTH = 400;
const HEIGHT = 400;

/** A camera 2 m in front of a two-bone arm at the origin, pointing along x. */
function fixture() {
  const camera = new PerspectiveCamera(90, WIDTH / HEIGHT, 0.1, 100);
  camera.position.set(0, 0, 2);
  camera.updateMatrixWorld();
  camera.updateProjectionMatrix();
  const root = new Group();
  const shoulder = new Bone();
  const hand = new Bone();
  hand.position.set(1, 0, 0);
  shoulder.add(hand);
  root.add(shoulder);
  root.updateMatrixWorld(true);
  return { camera, root, shoulder, hand };
}

describe("the motion probe", () => {
  it("answers Infinity before the first frame is marked, so that one is drawn", () => {
    const { camera, root } = fixture();
    expect(MotionProbe.of(root, null).moved(camera, WIDTH, HEIGHT)).toBe(Number.POSITIVE_INFINITY);
  });

  it("measures the farthest joint's travel on the screen since the frame marked", () => {
    const { camera, root, shoulder } = fixture();
    const probe = MotionProbe.of(root, null);
    probe.mark(camera, WIDTH, HEIGHT);
    expect(probe.moved(camera, WIDTH, HEIGHT)).toBe(0);
    // A turn of 0.01 rad carries the hand, 1 m out at 2 m from a 90° camera (100 px per metre
    // there), about 1 px up the screen; the shoulder, at the pivot, not at all.
    shoulder.rotation.z = 0.01;
    root.updateMatrixWorld(true);
    expect(probe.moved(camera, WIDTH, HEIGHT)).toBeCloseTo(1, 1);
    probe.mark(camera, WIDTH, HEIGHT);
    expect(probe.moved(camera, WIDTH, HEIGHT)).toBe(0);
  });

  it("follows points round the head, which a turn moves though the head bone stays", () => {
    const { camera, root, shoulder } = fixture();
    const withHead = MotionProbe.of(root, shoulder);
    const jointsOnly = new MotionProbe([shoulder], null);
    withHead.mark(camera, WIDTH, HEIGHT);
    jointsOnly.mark(camera, WIDTH, HEIGHT);
    shoulder.rotation.y = 0.2;
    root.updateMatrixWorld(true);
    expect(jointsOnly.moved(camera, WIDTH, HEIGHT)).toBe(0);
    expect(withHead.moved(camera, WIDTH, HEIGHT)).toBeGreaterThan(1);
  });

  it("answers Infinity when a joint is behind the camera", () => {
    const { camera, root, hand } = fixture();
    const probe = MotionProbe.of(root, null);
    probe.mark(camera, WIDTH, HEIGHT);
    hand.position.set(0, 0, 5);
    root.updateMatrixWorld(true);
    expect(probe.moved(camera, WIDTH, HEIGHT)).toBe(Number.POSITIVE_INFINITY);
  });
});
