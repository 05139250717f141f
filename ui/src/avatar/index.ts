// The avatar: loading, framing and animating the 3D model on #vrm-canvas.
export { initAvatar, createAvatar } from "./controller";
export type { AvatarRuntime } from "./controller";
export { toModelSource, probeDefaultModel, withCacheBust, DEFAULT_MODEL_PATHS } from "./source";
export type { ProbeResult } from "./source";
export { frameCamera, resizeRenderer, fbxScaleFactor, CAMERA_FOV } from "./framing";
export { loadVrm, loadFbx } from "./loader";
export { applyRestPose, RELAXED_ARMS_VRM0, RELAXED_ARMS_VRM1 } from "./pose";
export { stepAvatar } from "./animation";
