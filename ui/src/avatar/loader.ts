// Loading a VRM or FBX model into the scene: cleaning, rest pose, bones, aim point and framing.
// A failed load leaves the current model in place and shows why; a load that a newer request
// has superseded changes nothing at all.

import { Box3, Vector3 } from "three";
import type { Object3D, PerspectiveCamera, Scene } from "three";
import type { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import type { FBXLoader } from "three/examples/jsm/loaders/FBXLoader.js";
import { VRMUtils } from "@pixiv/three-vrm";
import type { VRM } from "@pixiv/three-vrm";
import { aimPoint, fbxScaleFactor, findHeadBone, frameCamera } from "./framing";
import type { FramingLights } from "./framing";
import { fbxFailedText, NOT_VRM_TEXT, vrmFailedText } from "./messages";
import { applyRestPose } from "./pose";
import { clearRig } from "./rig";
import type { Rig } from "./rig";
import { errorText, withCacheBust } from "./source";

/** Everything a load reads and replaces. */
export interface ModelHost {
  scene: Scene;
  camera: PerspectiveCamera;
  lights: FramingLights;
  rig: Rig;
  gltfLoader: GLTFLoader;
  /**
   * The FBX loader, fetched on first use: few users pick an FBX model, and the loader with its
   * decompressor is a large share of the avatar's script that would otherwise be parsed and kept.
   */
  fbxLoader(): Promise<FBXLoader>;
  /** The current model: at most one of the two is set. */
  vrm: VRM | null;
  fbx: Object3D | null;
  showStatus(text: string): void;
  hideStatus(): void;
}

/** Answers false once a newer load has been requested: this one's outcome is then dropped. */
export type StillWanted = () => boolean;

const _box = new Box3();
const _head = new Vector3();
const _aim = new Vector3();

/** Takes the current model out of the scene, frees its GPU resources and forgets its bones. */
function removeCurrentModel(host: ModelHost): void {
  const old = host.vrm?.scene ?? host.fbx;
  host.vrm = null;
  host.fbx = null;
  clearRig(host.rig);
  if (old != null) {
    host.scene.remove(old);
    VRMUtils.deepDispose(old);
  }
}

export async function loadVrm(
  host: ModelHost,
  url: string,
  log: readonly string[] | undefined,
  stillWanted: StillWanted,
): Promise<void> {
  let gltf: { scene: Object3D; userData: Record<string, unknown> };
  try {
    gltf = await host.gltfLoader.loadAsync(withCacheBust(url));
  } catch (e) {
    if (stillWanted()) host.showStatus(vrmFailedText(errorText(e), url, log));
    return;
  }
  const vrm = gltf.userData.vrm as VRM | undefined;
  if (!stillWanted()) {
    VRMUtils.deepDispose(gltf.scene);
    return;
  }
  if (vrm == null) {
    VRMUtils.deepDispose(gltf.scene);
    host.showStatus(NOT_VRM_TEXT);
    return;
  }
  try {
    VRMUtils.removeUnnecessaryVertices(gltf.scene);
    VRMUtils.removeUnnecessaryJoints(gltf.scene);
    VRMUtils.rotateVRM0(vrm);
  } catch (e) {
    // A model the cleaning chokes on is as unreadable as a broken file: keep the current one.
    VRMUtils.deepDispose(gltf.scene);
    host.showStatus(vrmFailedText(errorText(e), url, log));
    return;
  }

  removeCurrentModel(host);
  // At the origin, facing +z: a VRM 0.x model keeps the half turn rotateVRM0 gave it.
  vrm.scene.position.set(0, 0, 0);
  host.scene.add(vrm.scene);
  host.vrm = vrm;
  const rig = host.rig;

  applyRestPose(vrm, rig);
  try {
    const humanoid = vrm.humanoid;
    rig.head = humanoid.getNormalizedBoneNode("head");
    rig.neck = humanoid.getNormalizedBoneNode("neck");
    rig.chest = humanoid.getNormalizedBoneNode("chest");
    rig.spine = humanoid.getNormalizedBoneNode("spine");
    rig.rawHead = humanoid.getRawBoneNode("head");
    if (rig.head !== null) rig.base.head.copy(rig.head.rotation);
    if (rig.neck !== null) rig.base.neck.copy(rig.neck.rotation);
    if (rig.chest !== null) rig.base.chest.copy(rig.chest.rotation);
    if (rig.spine !== null) rig.base.spine.copy(rig.spine.rotation);
  } catch {
    clearRig(rig);
  }

  try {
    vrm.scene.updateWorldMatrix(true, true);
    const headNode = rig.rawHead ?? rig.head;
    _box.setFromObject(vrm.scene);
    if (_box.isEmpty()) throw new Error("the model has no visible geometry");
    const head = rig.head !== null && headNode !== null ? headNode.getWorldPosition(_head) : null;
    aimPoint(_box, head, "centre", _aim);
    rig.lookTarget.copy(_aim);
    rig.hasLookTarget = true;
    frameCamera(vrm.scene, host.camera, host.lights, _aim);
  } catch {
    // No aim point: the camera keeps its placement and the head does not follow it.
  }
  host.hideStatus();
}

export async function loadFbx(host: ModelHost, url: string, stillWanted: StillWanted): Promise<void> {
  let object: Object3D;
  try {
    object = await (await host.fbxLoader()).loadAsync(withCacheBust(url));
  } catch (e) {
    if (stillWanted()) host.showStatus(fbxFailedText(errorText(e), url));
    return;
  }
  if (!stillWanted()) {
    VRMUtils.deepDispose(object);
    return;
  }

  removeCurrentModel(host);
  host.fbx = object;
  object.position.set(0, 0, 0);
  try {
    object.updateWorldMatrix(true, true);
    _box.setFromObject(object);
    if (!_box.isEmpty()) object.scale.setScalar(fbxScaleFactor(_box.max.y - _box.min.y));
  } catch {
    // Left at its own size.
  }
  host.scene.add(object);
  try {
    // Framed like a VRM, on the head and upper body: the chat panel covers the lower third.
    object.updateWorldMatrix(true, true);
    _box.setFromObject(object);
    if (_box.isEmpty()) throw new Error("the model has no visible geometry");
    const headBone = findHeadBone(object);
    aimPoint(_box, headBone !== null ? headBone.getWorldPosition(_head) : null, "top", _aim);
    frameCamera(object, host.camera, host.lights, _aim);
  } catch {
    // The camera keeps its placement.
  }
  host.hideStatus();
}
