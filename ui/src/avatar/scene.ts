// The renderer, scene, camera and lights of the avatar layer.

import {
  AmbientLight,
  ColorManagement,
  DirectionalLight,
  HemisphereLight,
  NoToneMapping,
  PerspectiveCamera,
  Scene,
  SRGBColorSpace,
  WebGLRenderer,
} from "three";
import { CAMERA_FOV } from "./framing";
import type { FramingLights } from "./framing";

ColorManagement.enabled = true;

export interface SceneLights extends FramingLights {
  hemisphere: HemisphereLight;
  ambient: AmbientLight;
}

/** Renderer on the canvas: transparent around the model, sRGB output, no tone mapping. Throws when WebGL is unavailable. */
export function createRenderer(canvas: HTMLCanvasElement): WebGLRenderer {
  const renderer = new WebGLRenderer({
    canvas,
    antialias: true,
    alpha: true,
    powerPreference: "high-performance",
  });
  renderer.setClearColor(0x000000, 0);
  renderer.outputColorSpace = SRGBColorSpace;
  renderer.toneMapping = NoToneMapping;
  renderer.toneMappingExposure = 1.2;
  return renderer;
}

/** Narrow camera in metres, y up; the first resize corrects the aspect, framing moves it. */
export function createCamera(): PerspectiveCamera {
  const camera = new PerspectiveCamera(CAMERA_FOV, 1, 0.1, 50);
  camera.position.set(0, 1.35, 2.2);
  camera.lookAt(0, 1.1, 0);
  return camera;
}

/**
 * One direct light: MToon shades every fragment once per direct light, and in software WebGL
 * that is most of a frame. The ambient and the key are set so the default avatar looks as it
 * did with a fill light and a point light beside the key (mean difference under 5 of 255).
 */
export function createLights(scene: Scene): SceneLights {
  const hemisphere = new HemisphereLight(0xffffff, 0x4a5a80, 1.0);
  const ambient = new AmbientLight(0xffffff, 1.45);
  const key = new DirectionalLight(0xffffff, 1.6);
  key.position.set(1.5, 2.2, 1.8);
  scene.add(hemisphere, ambient, key, key.target);
  return { hemisphere, ambient, key };
}
