// Start-up of the avatar: renderer and scene, the first model load, resizing, the frame loop,
// and the controller through which the page drives the avatar.

import { Scene, Vector2 } from "three";
import type { Object3D, PerspectiveCamera, WebGLRenderer } from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import type { FBXLoader } from "three/examples/jsm/loaders/FBXLoader.js";
import { VRMLoaderPlugin } from "@pixiv/three-vrm";
import type { AvatarController, ModelSource } from "../avatarHook";
import type { RegionRect } from "../bridge";
import { PHONEMES } from "../lipsync";
import { readStored, STORAGE_KEYS } from "../storage";
import { canBlink, createInputs, mouthBusy, stepAvatar } from "./animation";
import type { AnimationInputs } from "./animation";
import { Blinker, BLINK_LENGTH } from "./blink";
import type { RandomSource } from "./blink";
import { FrameLoop } from "./frameLoop";
import { resizeRenderer } from "./framing";
import { loadFbx, loadVrm } from "./loader";
import type { ModelHost } from "./loader";
import { fbxFailedText, LOADING_TEXT, notFoundText, vrmFailedText, webglFailedText } from "./messages";
import { MotionProbe } from "./motion";
import { createRig } from "./rig";
import type { Rig } from "./rig";
import { createCamera, createLights, createRenderer } from "./scene";
import { silhouetteRects } from "./silhouette";
import type { SceneLights } from "./scene";
import { errorText, probeDefaultModel, toModelSource } from "./source";

/** The running avatar: the controller handed to the page, and its parts for diagnostics. */
export interface AvatarRuntime {
  controller: AvatarController;
  renderer: WebGLRenderer;
  scene: Scene;
  camera: PerspectiveCamera;
  lights: SceneLights;
  rig: Rig;
  inputs: AnimationInputs;
  blinker: Blinker;
  /**
   * Animates the current model for one frame without drawing it: `delta` and `elapsed` in
   * seconds, as the frame loop passes them from its clock.
   */
  step(delta: number, elapsed: number): void;
  /** Decides when a frame is drawn (full rate, idle rate, once per change, or not at all). */
  loop: FrameLoop;
  /** The current model and the loaders. */
  host: ModelHost;
  /** Settles when the first model load (stored model, or the probed default) has finished. */
  firstLoad: Promise<void>;
}

/** The silhouette is measured at most this often (and only after a frame was drawn). */
export const SILHOUETTE_INTERVAL_MS = 250;

const _canvasSize = new Vector2();

function clampUnit(v: number): number {
  if (!(v > 0)) return 0; // also NaN
  return v > 1 ? 1 : v;
}

export interface AvatarOptions {
  /** Where blinks draw their timing from (tests pass a seeded source). */
  random?: RandomSource;
}

/**
 * Builds the avatar in `doc`, or answers null when the page lacks the canvas or the status
 * element, or WebGL cannot start (the status element then says why).
 */
export function createAvatar(
  doc: Document = document,
  win: Window = window,
  options: AvatarOptions = {},
): AvatarRuntime | null {
  const canvas = doc.getElementById("vrm-canvas");
  const status = doc.getElementById("vrm-fallback");
  if (!(canvas instanceof HTMLCanvasElement) || status === null) return null;
  const showStatus = (text: string): void => {
    status.textContent = text;
    status.style.display = "";
  };
  const hideStatus = (): void => {
    status.style.display = "none";
  };
  showStatus(LOADING_TEXT);

  let renderer: WebGLRenderer;
  try {
    renderer = createRenderer(canvas);
  } catch (e) {
    showStatus(webglFailedText(errorText(e)));
    return null;
  }

  const scene = new Scene();
  const camera = createCamera();
  const lights = createLights(scene);
  const gltfLoader = new GLTFLoader();
  gltfLoader.register((parser) => new VRMLoaderPlugin(parser));
  let fbxLoader: Promise<FBXLoader> | null = null;
  const rig = createRig();
  const inputs = createInputs();
  const blinker = new Blinker(options.random);
  const host: ModelHost = {
    scene,
    camera,
    lights,
    rig,
    gltfLoader,
    fbxLoader: () => {
      // A failed fetch of the chunk is not kept: the next FBX load tries again.
      fbxLoader ??= import("three/examples/jsm/loaders/FBXLoader.js").then(
        (m) => new m.FBXLoader(),
        (e: unknown) => {
          fbxLoader = null;
          throw e;
        },
      );
      return fbxLoader;
    },
    vrm: null,
    fbx: null,
    showStatus,
    hideStatus,
  };

  // The last requested load wins: a load that completes after a newer one was requested drops
  // its result, so a slow earlier file never replaces the model the user chose after it.
  let latestLoad = 0;
  const runLoad = async (source: ModelSource, log: readonly string[] | undefined, ticket: number) => {
    const stillWanted = () => ticket === latestLoad;
    try {
      if (source.kind === "fbx") await loadFbx(host, source.url, stillWanted);
      else await loadVrm(host, source.url, log, stillWanted);
    } catch (e) {
      // Unexpected faults get the same treatment as a failed load: text shown, model kept.
      if (!stillWanted()) return;
      const text = errorText(e);
      showStatus(source.kind === "fbx" ? fbxFailedText(text, source.url) : vrmFailedText(text, source.url, log));
    }
  };
  // Every load ends with something new to show, drawn at once: the model, or the status text
  // over the old one.
  const loadModel = (source: ModelSource, log?: string[]): Promise<void> =>
    runLoad(source, log, ++latestLoad).finally(() => loop?.drawNow());

  // Declared before the controller, which wakes it; built once the scene can be drawn.
  let loop: FrameLoop | null = null;
  // When setViseme last ran, and that time as of the last frame drawn (page clock, ms): what the
  // debug access reports the drawn mouth with.
  let visemeSetAt = Number.NaN;
  let drawnVisemeSetAt = Number.NaN;
  // The silhouette for the window's input region: measured a while after a frame was drawn, and
  // reported only when it changed.
  let silhouetteListener: ((rects: RegionRect[]) => void) | null = null;
  let silhouetteTimer: ReturnType<typeof win.setTimeout> | null = null;
  let silhouetteAt = Number.NEGATIVE_INFINITY;
  let silhouetteKey = "";
  const measureSilhouette = () => {
    silhouetteTimer = null;
    silhouetteAt = win.performance.now();
    const listener = silhouetteListener;
    if (listener === null) return;
    const model = host.vrm?.scene ?? host.fbx ?? null;
    // As the next render would place them: a model added since the last frame has no world matrices yet.
    scene.updateMatrixWorld();
    camera.updateMatrixWorld();
    renderer.getSize(_canvasSize);
    const rects = silhouetteRects({
      model,
      head: host.vrm !== null ? (rig.rawHead ?? rig.head) : null,
      camera,
      width: _canvasSize.x,
      height: _canvasSize.y,
    });
    const key = JSON.stringify(rects);
    if (key === silhouetteKey) return;
    silhouetteKey = key;
    listener(rects);
  };
  const silhouetteAfterDraw = () => {
    if (silhouetteListener === null || silhouetteTimer !== null) return;
    const wait = Math.max(0, silhouetteAt + SILHOUETTE_INTERVAL_MS - win.performance.now());
    silhouetteTimer = win.setTimeout(measureSilhouette, wait);
  };

  const controller: AvatarController = {
    setSpeaking(on) {
      inputs.speaking = on === true;
      loop?.wake();
    },
    setMouth(level) {
      inputs.mouth = clampUnit(level);
      loop?.wake();
    },
    setPhoneme(name) {
      inputs.shape = String(name);
    },
    setViseme(name) {
      inputs.viseme = typeof name === "string" ? name : null;
      visemeSetAt = win.performance.now();
    },
    mouthShown() {
      const manager = host.vrm?.expressionManager;
      if (manager == null) return null;
      const weights = { aa: 0, ih: 0, ou: 0, ee: 0, oh: 0 };
      for (const name of PHONEMES) weights[name] = manager.getValue(name) ?? 0;
      return { weights, visemeSetAt: drawnVisemeSetAt };
    },
    loadModel,
    toModelSource: (pathOrUrl, label) => toModelSource(pathOrUrl, label),
    onSilhouette(listener) {
      silhouetteListener = typeof listener === "function" ? listener : null;
      silhouetteKey = "";
      if (silhouetteListener !== null) silhouetteAfterDraw();
    },
  };

  const firstLoad = (async () => {
    const ticket = ++latestLoad;
    const storedPath = readStored(STORAGE_KEYS.modelPath);
    if (storedPath !== null && storedPath !== "") {
      const label = readStored(STORAGE_KEYS.modelName) ?? undefined;
      await runLoad(toModelSource(storedPath, label), undefined, ticket);
      return;
    }
    const probe = await probeDefaultModel();
    if (ticket !== latestLoad) return; // the user picked a model meanwhile
    if (probe.status === null) {
      showStatus(notFoundText(probe.details));
      return;
    }
    await runLoad({ url: probe.url, kind: "vrm" }, probe.details, ticket);
  })().finally(() => loop?.drawNow());

  const app = doc.querySelector<HTMLElement>(".app");
  const resize = () => {
    resizeRenderer(renderer, camera, app, win);
    loop?.invalidate();
  };
  resize();
  if (app !== null && typeof ResizeObserver === "function") new ResizeObserver(resize).observe(app);
  else win.addEventListener("resize", resize);

  const step = (delta: number, elapsed: number) => {
    const vrm = host.vrm;
    if (vrm !== null) stepAvatar(vrm, rig, inputs, delta, elapsed, camera, blinker);
  };
  // The animation clock, in milliseconds on the page's clock: the time of the first frame, and
  // of the last one. Its elapsed time is never clamped; each frame's step is (frameStep).
  let clockStart = Number.NaN;
  let lastFrame = Number.NaN;
  // Animates to `time`, on the same clock whether the frame is then drawn or only looked at.
  const advance = (time: number) => {
    if (Number.isNaN(clockStart)) clockStart = lastFrame = time;
    const delta = (time - lastFrame) / 1000;
    lastFrame = time;
    step(delta, (time - clockStart) / 1000);
  };
  // What the idle frames are paced by: the joints of the current VRM (none for an FBX, which
  // does not animate).
  let probe: MotionProbe | null = null;
  let probed: Object3D | null = null;
  const motionProbe = (): MotionProbe | null => {
    const model = host.vrm?.scene ?? null;
    if (model !== probed) {
      probed = model;
      probe = model !== null ? MotionProbe.of(model, rig.rawHead ?? rig.head) : null;
    }
    return probe;
  };
  const blinks = () => {
    const manager = host.vrm?.expressionManager;
    return manager != null && canBlink(manager) && !Number.isNaN(clockStart);
  };
  loop = new FrameLoop(
    {
      now: () => win.performance.now(),
      requestAnimationFrame: (callback) => win.requestAnimationFrame(callback),
      setTimeout: (callback, ms) => win.setTimeout(callback, ms),
      clearTimeout: (handle) => win.clearTimeout(handle as number),
    },
    {
      // Hidden (minimised, another workspace) or faded out entirely: nothing to draw for.
      shown: () => doc.visibilityState !== "hidden" && !(pageOpacity(app) <= 0),
      busy: () => mouthBusy(inputs),
      blinking: () => {
        if (!blinks()) return false;
        const t = (win.performance.now() - clockStart) / 1000;
        return t >= blinker.nextStart && t < blinker.nextStart + BLINK_LENGTH;
      },
      // NaN until the first frame has placed the first blink.
      nextBusy: () => (blinks() && Number.isFinite(blinker.nextStart) ? clockStart + blinker.nextStart * 1000 : Number.POSITIVE_INFINITY),
      moving: () => host.vrm !== null,
      draw: (time) => {
        advance(time);
        drawnVisemeSetAt = visemeSetAt;
        renderer.render(scene, camera);
        const motion = motionProbe();
        if (motion !== null) {
          renderer.getSize(_canvasSize);
          motion.mark(camera, _canvasSize.x, _canvasSize.y);
        }
        silhouetteAfterDraw();
      },
      moved: (time) => {
        const motion = motionProbe();
        if (motion === null) return Number.POSITIVE_INFINITY;
        advance(time);
        scene.updateMatrixWorld();
        camera.updateMatrixWorld();
        renderer.getSize(_canvasSize);
        return motion.moved(camera, _canvasSize.x, _canvasSize.y);
      },
    },
  );
  const frames = loop;
  doc.addEventListener("visibilitychange", () => frames.wake());
  // The page's opacity lives in the style of `.app`: a page faded back in is drawn again.
  if (app !== null && typeof MutationObserver === "function") {
    new MutationObserver(() => frames.wake()).observe(app, { attributes: true, attributeFilter: ["style"] });
  }
  // The user working with the window (pressing, dragging, scrolling): full rate meanwhile. Not
  // typing: keys change nothing the avatar shows, and full-rate frames while a message is sent
  // would take the page's one script thread from the reply.
  const interact = () => frames.interact();
  for (const type of ["pointerdown", "wheel"] as const) {
    doc.addEventListener(type, interact, { capture: true, passive: true });
  }
  doc.addEventListener(
    "pointermove",
    (e) => {
      if (e.buttons !== 0) interact();
    },
    { capture: true, passive: true },
  );
  frames.invalidate();

  return { controller, renderer, scene, camera, lights, rig, inputs, blinker, step, loop: frames, host, firstLoad };
}

/** The opacity the settings give the page (the `--window-opacity` of `.app`); 1 when unset. */
function pageOpacity(app: HTMLElement | null): number {
  const value = app?.style.getPropertyValue("--window-opacity") ?? "";
  const n = value.trim() === "" ? 1 : Number(value);
  return Number.isNaN(n) ? 1 : n;
}

/** The page's entry point: the controller, or null when the avatar cannot run. */
export function initAvatar(): AvatarController | null {
  return createAvatar()?.controller ?? null;
}
