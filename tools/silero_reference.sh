#!/usr/bin/env bash
# Makes the Silero golden fixture: two 16 kHz signed 16-bit mono inputs
# (espeak-ng speech converted without dither, and a synthetic signal from a
# fixed seed) and the probabilities ONNX Runtime gives for every 512-sample
# window, carrying the recurrent state and the 64-sample context across
# windows. ONNX Runtime (npm onnxruntime-node) goes into a temporary folder,
# never into the build.
#   usage: tools/silero_reference.sh [model.onnx] [output folder]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
model=${1:-$here/third_party/silero_vad_v5.onnx}
out=${2:-$here/tests/providers/vad/fixtures}
runtime="onnxruntime-node@1.31.1"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

espeak-ng -v en-us -s 160 -p 50 -a 100 -w "$tmp/speech.wav" \
  "Hey Ilvo, what is the weather like in Lisbon tomorrow morning?"
sox -D "$tmp/speech.wav" -r 16000 -b 16 -c 1 -e signed-integer -t raw "$out/speech.s16"

# The CPU build is in the package; skip its download of GPU extras.
(cd "$tmp" && npm init -y >/dev/null &&
  ONNXRUNTIME_NODE_INSTALL=skip npm install --silent --no-audit --no-fund "$runtime" >/dev/null)

cat > "$tmp/reference.js" <<'JS'
const fs = require("fs");
const ort = require("onnxruntime-node");
const [model, out] = process.argv.slice(2);

// 1.5 s quiet, 1 s noise bursts, 1 s of a gliding tone with harmonics, from a
// fixed seed (mulberry32), so the file can be made again bit for bit.
function synthetic() {
  let seed = 20241216;
  const rand = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const n = 16000 * 3.5;
  const s = new Int16Array(n);
  for (let i = 0; i < n; i++) {
    const t = i / 16000;
    let v = (rand() - 0.5) * 0.002;
    if (t >= 1.5 && t < 2.5 && Math.floor(t * 8) % 2 === 0) v += (rand() - 0.5) * 0.6;
    if (t >= 2.5) {
      const f = 150 + 100 * (t - 2.5);
      for (let h = 1; h <= 5; h++) v += (0.3 / h) * Math.sin(2 * Math.PI * f * h * t);
    }
    s[i] = Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
  }
  return s;
}

async function probabilities(session, samples) {
  let state = new ort.Tensor("float32", new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor("int64", BigInt64Array.from([16000n]), []);
  let context = new Float32Array(64);
  const lines = [];
  const began = process.hrtime.bigint();
  for (let start = 0; start + 512 <= samples.length; start += 512) {
    const input = new Float32Array(576);
    input.set(context, 0);
    for (let i = 0; i < 512; i++) input[64 + i] = samples[start + i] / 32768;
    const result = await session.run({
      input: new ort.Tensor("float32", input, [1, 576]),
      state,
      sr,
    });
    state = result.stateN;
    context = input.slice(512);
    lines.push(result.output.data[0].toPrecision(8));
  }
  const us = Number(process.hrtime.bigint() - began) / 1000 / lines.length;
  console.log(`onnxruntime-node: ${us.toFixed(1)} us per window`);
  return lines.join("\n") + "\n";
}

(async () => {
  const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1 });
  fs.writeFileSync(`${out}/synthetic.s16`, Buffer.from(synthetic().buffer));
  for (const name of ["speech", "synthetic"]) {
    const raw = fs.readFileSync(`${out}/${name}.s16`);
    const samples = new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
    fs.writeFileSync(`${out}/${name}.probs`, await probabilities(session, samples));
  }
})();
JS

NODE_PATH="$tmp/node_modules" node "$tmp/reference.js" "$model" "$out"
echo "silero reference written to $out"
