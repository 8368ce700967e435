// ONNX Runtime (the npm package onnxruntime-node, its CPU provider) on a
// photo cut into tiles the way our engine cuts it: each tile with `overlap`
// photo pixels around it where the photo has them, and 10 more mirrored
// around that window; the network's result for the window, cropped to the
// tile's. Reads and writes raw 8-bit RGB (ImageMagick's rgb: files); prints
// the seconds the tiles took. bench/peers.sh runs it beside our engine.
//
// Usage: node onnxruntime.mjs MODULE_FOLDER MODEL.onnx PHOTO.rgb WIDTH HEIGHT
//          TILE OVERLAP THREADS RESULT.rgb
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [moduleFolder, modelPath, photoPath, width, height, tile, overlap, threads, resultPath] =
  process.argv.slice(2);
const ort = createRequire(join(moduleFolder, "package.json"))("onnxruntime-node");
const w = Number(width), h = Number(height), side = Number(tile), around = Number(overlap);
const edge = 10, scale = 4;
const photo = readFileSync(photoPath);
const result = Buffer.alloc(w * scale * h * scale * 3);

const mirrored = (at, size) => {
  if (size === 1) return 0;
  const period = 2 * (size - 1);
  at %= period;
  if (at < 0) at += period;
  return at < size ? at : period - at;
};

const session = await ort.InferenceSession.create(modelPath, {
  executionProviders: ["cpu"],
  graphOptimizationLevel: "all",
  intraOpNumThreads: Number(threads),
  interOpNumThreads: 1,
});
const started = process.hrtime.bigint();
for (let top = 0; top < h; top += side) {
  for (let left = 0; left < w; left += side) {
    const right = Math.min(w, left + side), bottom = Math.min(h, top + side);
    const x0 = Math.max(0, left - around), y0 = Math.max(0, top - around);
    const x1 = Math.min(w, right + around), y1 = Math.min(h, bottom + around);
    const ww = x1 - x0 + 2 * edge, wh = y1 - y0 + 2 * edge;
    const input = new Float32Array(3 * ww * wh);
    for (let y = 0; y < wh; ++y)
      for (let x = 0; x < ww; ++x) {
        const sx = x0 + mirrored(x - edge, x1 - x0), sy = y0 + mirrored(y - edge, y1 - y0);
        for (let c = 0; c < 3; ++c)
          input[(c * wh + y) * ww + x] = photo[(sy * w + sx) * 3 + c] / 255;
      }
    const output = await session.run({ input: new ort.Tensor("float32", input, [1, 3, wh, ww]) });
    const values = output.output.data, ow = ww * scale, oh = wh * scale;
    for (let y = top * scale; y < bottom * scale; ++y)
      for (let x = left * scale; x < right * scale; ++x) {
        const wx = x - (x0 - edge) * scale, wy = y - (y0 - edge) * scale;
        for (let c = 0; c < 3; ++c) {
          const v = values[(c * oh + wy) * ow + wx];
          result[(y * w * scale + x) * 3 + c] = Math.max(0, Math.min(255, Math.round(v * 255)));
        }
      }
  }
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
writeFileSync(resultPath, result);
console.log(`onnxruntime ${ort.env.versions?.common ?? ""}: ${seconds.toFixed(1)} s`);
