// The default avatar (ui/public/ai.vrm) loaded in Node through the page's own load path
// (clean-up, rest pose, rig, aim point, framing), with the loader reading the bytes from disk.

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { Scene } from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { VRMLoaderPlugin } from "@pixiv/three-vrm";
import { loadVrm } from "../../src/avatar/loader";
import type { ModelHost } from "../../src/avatar/loader";
import { createRig } from "../../src/avatar/rig";
import { createCamera, createLights } from "../../src/avatar/scene";

export const DEFAULT_MODEL = fileURLToPath(new URL("../../public/ai.vrm", import.meta.url));

/** The host after the default model (or the VRM at `path`) loaded; its camera is framed on the model. */
export async function loadDefaultModel(path: string = DEFAULT_MODEL): Promise<ModelHost> {
  const bytes = readFileSync(path);
  const data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const gltfLoader = new GLTFLoader();
  gltfLoader.register((parser) => new VRMLoaderPlugin(parser));
  gltfLoader.loadAsync = () => gltfLoader.parseAsync(data, "");
  const scene = new Scene();
  const failures: string[] = [];
  const host: ModelHost = {
    scene,
    camera: createCamera(),
    lights: createLights(scene),
    rig: createRig(),
    gltfLoader,
    fbxLoader: () => Promise.reject(new Error("no FBX here")),
    vrm: null,
    fbx: null,
    showStatus: (text) => failures.push(text),
    hideStatus: () => {},
  };
  // The clean-up calls a deprecated three-vrm function that warns on every load.
  const warn = console.warn;
  console.warn = () => {};
  try {
    await loadVrm(host, path, undefined, () => true);
  } finally {
    console.warn = warn;
  }
  if (host.vrm === null || failures.length > 0) throw new Error(`the page's loader did not load ${path}: ${failures.join(" / ") || "no model"}`);
  return host;
}
