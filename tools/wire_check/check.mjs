// Checks what the loopback fakes sent and received (the JSON lines the tests
// wrote into a corpus folder) against the peers' own SDKs: OpenAI items as
// literals of the `openai` package's TypeScript types under `tsc --strict`,
// Mistral items with the `@mistralai/mistralai` zod schemas. An item whose
// path or event type has no SDK type fails, as does one that fails its type,
// unless its kind is on known_drift.json (which the report lists).
//
//   node check.mjs CORPUS_DIR SDK_DIR
//   node check.mjs --selftest FIXTURE.jsonl SDK_DIR
//
// SDK_DIR holds the node_modules that scripts/setup.d/peer_sdks.sh installed.
// The report shows three failures of a kind; WIRE_CHECK_ALL=1 shows them all.
// The self-test checks the checker: each fixture line says whether it must
// pass or fail ("expect").
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const args = process.argv.slice(2);
const selftest = args[0] === "--selftest";
if (selftest) args.shift();
const [corpusDir, sdkDir] = args;
if (!corpusDir || !sdkDir) {
  console.error("usage: node check.mjs [--selftest FIXTURE.jsonl | CORPUS_DIR] SDK_DIR");
  process.exit(2);
}
const modules = path.resolve(sdkDir, "node_modules");
if (!fs.existsSync(path.join(modules, "openai")) ||
    !fs.existsSync(path.join(modules, "@mistralai/mistralai"))) {
  console.error(`wire check: the peers' SDKs are not in ${sdkDir}; run make setup`);
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const knownDrift = JSON.parse(fs.readFileSync(path.join(here, "known_drift.json"), "utf8"));

const mistral = await import(
  pathToFileURL(path.join(modules, "@mistralai/mistralai/esm/models/components/index.js")));
const mistralOps = await import(
  pathToFileURL(path.join(modules, "@mistralai/mistralai/esm/models/operations/index.js")));
const mistralErrors = await import(
  pathToFileURL(path.join(modules, "@mistralai/mistralai/esm/models/errors/index.js")));

// A form's file field.
const FILE = Symbol("file");

// ---- the corpus -----------------------------------------------------------

const lines = [];
const files = selftest ? [corpusDir] : fs.existsSync(corpusDir)
  ? fs.readdirSync(corpusDir).sort().filter((n) => n.endsWith(".jsonl"))
    .map((n) => path.join(corpusDir, n)) : [];
for (const file of files) {
  for (const text of fs.readFileSync(file, "utf8").split("\n")) {
    if (text.trim()) lines.push(JSON.parse(text));
  }
}

// One check: `kind` names it in the report and in known_drift.json.
// OpenAI checks carry a TypeScript type, Mistral ones a schema.
const checks = [];
const unlike = new Map();
const add = (line, kind, check) => checks.push({
  line, kind, part: / reply|error reply/.test(kind) ? "reply" : / request$/.test(kind) ? "request" : null,
  ...check,
});
const fail = (line, kind, why) => add(line, kind, { failed: why });

const modelOf = (req) =>
  String(req.body?.model ?? req.form?.find((f) => f.name === "model")?.value ?? "");
// Paths both peers serve: Mistral names every speech model "voxtral…".
const peerOf = (req) => (modelOf(req).startsWith("voxtral") ? "mistral" : "openai");
const MISTRAL_ONLY = new Set(["/v1/chat/completions", "/v1/audio/transcriptions/realtime"]);
const isJson = (type) => String(type ?? "").startsWith("application/json");
const ok = (status) => status >= 200 && status < 300;

const ts = (type) => ({ ts: type });
const zodIn = (schema) => ({ zod: schema, way: "in" });
const zodOut = (schema) => ({ zod: schema, way: "out" });

const OPENAI_ERROR = "{ error: Shared.ErrorObject }";
// The SDK's 422 error, less the request and response it adds to it.
const validationError = (() => {
  const s = mistralErrors.HTTPValidationError$inboundSchema;
  return (s._zod.def.type === "pipe" ? s._zod.def.in : s).pick({ detail: true });
})();
const MISTRAL_WS_CLIENT = {
  "session.update": mistral.RealtimeTranscriptionSessionUpdateMessage$inboundSchema,
  "input_audio.append": mistral.RealtimeTranscriptionInputAudioAppend$inboundSchema,
  "input_audio.flush": mistral.RealtimeTranscriptionInputAudioFlush$inboundSchema,
  "input_audio.end": mistral.RealtimeTranscriptionInputAudioEnd$inboundSchema,
};
// As the SDK's realtime connection reads them.
const MISTRAL_WS_SERVER = {
  "session.created": mistral.RealtimeTranscriptionSessionCreated$inboundSchema,
  "session.updated": mistral.RealtimeTranscriptionSessionUpdated$inboundSchema,
  error: mistral.RealtimeTranscriptionError$inboundSchema,
  "transcription.language": mistral.TranscriptionStreamLanguage$inboundSchema,
  "transcription.segment": mistral.TranscriptionStreamSegmentDelta$inboundSchema,
  "transcription.text.delta": mistral.TranscriptionStreamTextDelta$inboundSchema,
  "transcription.done": mistral.TranscriptionStreamDone$inboundSchema,
};

// An HTTP route: what the request is, what a 2xx reply is, what an error
// reply is (null: the SDK takes any error body as text).
const HTTP = {
  "openai POST /v1/responses": {
    request: ts("Responses.ResponseCreateParamsNonStreaming"),
    // output_text is the SDK's own sum of the reply, not on the wire.
    reply: ts('Omit<Responses.Response, "output_text">'),
    error: ts(OPENAI_ERROR),
  },
  "openai POST /v1/audio/transcriptions": {
    request: ts("Transcriptions.TranscriptionCreateParamsNonStreaming"),
    reply: ts("Transcriptions.Transcription"),
    error: ts(OPENAI_ERROR),
  },
  "openai POST /v1/audio/speech": {
    request: ts("Speech.SpeechCreateParams"),
    reply: "audio",
    error: ts(OPENAI_ERROR),
  },
  // A realtime upgrade the service refused.
  "openai GET /v1/realtime": { request: "empty", reply: "none", error: ts(OPENAI_ERROR) },
  "mistral POST /v1/chat/completions": {
    request: zodOut(mistral.ChatCompletionRequest$outboundSchema),
    reply: zodIn(mistral.ChatCompletionResponse$inboundSchema),
    error: { 422: zodIn(validationError) },
  },
  "mistral POST /v1/audio/transcriptions": {
    request: zodOut(mistral.AudioTranscriptionRequest$outboundSchema),
    reply: zodIn(mistral.TranscriptionResponse$inboundSchema),
    error: {},
  },
  "mistral POST /v1/audio/speech": {
    request: zodOut(mistral.SpeechRequest$outboundSchema),
    reply: zodIn(mistralOps.SpeechV1AudioSpeechPostResponse$inboundSchema),
    error: { 422: zodIn(validationError) },
  },
  "mistral GET /v1/audio/transcriptions/realtime": { request: "empty", reply: "none", error: {} },
};

for (const line of lines) {
  if (line.unlike_peer) {
    const key = `${line.test}: ${line.unlike_peer}`;
    unlike.set(key, (unlike.get(key) ?? 0) + 1);
    if (line.kind === "ws") continue;
  }
  if (line.kind === "ws") {
    const from = line.from;
    const peer = line.path === "/v1/realtime" ? "openai"
      : line.path === "/v1/audio/transcriptions/realtime" ? "mistral" : null;
    const type = typeof line.body === "object" && line.body ? line.body.type : undefined;
    const kind = `${peer ?? line.path} ws ${from} ${type ?? "(no type)"}`;
    if (!peer) { fail(line, kind, "no peer speaks WebSocket on this path"); continue; }
    if (line.bytes !== undefined) { fail(line, kind, "a binary frame, which the peer never uses"); continue; }
    if (typeof type !== "string") { fail(line, kind, "not a JSON event with a type"); continue; }
    if (peer === "openai") {
      add(line, kind, ts(from === "client" ? "Realtime.RealtimeClientEvent" : "Realtime.RealtimeServerEvent"));
    } else {
      const schema = (from === "client" ? MISTRAL_WS_CLIENT : MISTRAL_WS_SERVER)[type];
      if (schema) add(line, kind, zodIn(schema));
      else fail(line, kind, "no event of this type in the SDK");
    }
    continue;
  }
  const req = line.request;
  const peer = MISTRAL_ONLY.has(line.path) ? "mistral"
    : line.path === "/v1/realtime" ? "openai" : peerOf(req);
  const route = HTTP[`${peer} ${line.method} ${line.path}`];
  const base = `${peer} ${line.method} ${line.path}`;
  if (!route) { fail(line, `${base} request`, "no operation of the SDK on this path"); continue; }
  if (route.request === "empty") {
    if (req.body !== undefined) fail(line, `${base} request`, "a body on an upgrade");
  } else {
    add(line, `${base} request`, { ...route.request, value: requestValue(req) });
  }
  const reply = line.reply;
  if (!reply || line.unlike_peer) continue;
  if (ok(reply.status)) {
    const kind = `${base} reply ${reply.status}`;
    if (route.reply === "none") fail(line, kind, "a 2xx reply to an upgrade");
    else if (route.reply === "audio") {
      if (reply.bytes === undefined) fail(line, kind, "speech replies are audio bytes");
    } else if (!isJson(reply.content_type)) fail(line, kind, "not JSON");
    else add(line, kind, { ...route.reply, value: reply.body });
  } else {
    const kind = `${base} error reply`;
    const check = route.error.ts ? route.error : route.error[reply.status];
    // Else, and for a body that is no JSON, the SDK reports the text as it is.
    if (check && isJson(reply.content_type)) add(line, kind, { ...check, value: reply.body });
  }
}

// A form as the SDK's request object; a file is left as a file.
function requestValue(req) {
  if (!req.form) return req.body;
  const value = {};
  for (const f of req.form) {
    const v = f.filename !== undefined ? FILE : f.value;
    if (f.name.endsWith("[]")) (value[f.name.slice(0, -2)] ??= []).push(v);
    else value[f.name] = v;
  }
  return value;
}

// ---- Mistral: zod ---------------------------------------------------------

const camel = (k) => k.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
const inner = (s) => {
  for (;;) {
    const d = s._zod.def;
    if (["optional", "nullable", "default", "prefault", "catch", "readonly", "nonoptional"]
      .includes(d.type)) s = d.innerType;
    else if (d.type === "lazy") s = d.getter();
    else if (d.type === "pipe") s = d.in;
    else return s;
  }
};
const shapeOf = (s) => {
  s = inner(s);
  const d = s._zod.def;
  if (d.type === "object") return d.shape;
  if (d.type === "intersection") {
    const l = shapeOf(d.left), r = shapeOf(d.right);
    return l && r ? { ...l, ...r } : null;
  }
  return null;
};

const opaque = (s) => {
  for (;;) {
    const d = s._zod.def;
    if (["optional", "nullable", "default"].includes(d.type)) s = d.innerType;
    else return d.type === "pipe" && d.out._zod.def.type === "transform";
  }
};
const camelDeep = (v) => Array.isArray(v) ? v.map(camelDeep)
  : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [camel(k), camelDeep(x)]))
  : v;

// The wire value as the SDK's object (its field names), with the fields the
// SDK does not know; a form's text fields become the numbers and booleans
// the schema takes.
function toSdk(schema, wire, at, form) {
  const s = inner(schema);
  const d = s._zod.def;
  if (wire === FILE) return { value: { fileName: "speech.wav", content: new Uint8Array() }, unknown: [] };
  // The SDK's own unions (smartUnion) hide their options in a transform: their
  // fields are renamed blindly, and the round trip tells what they dropped.
  if (d.type === "unknown" && opaque(schema)) return { value: camelDeep(wire), unknown: [] };
  if (d.type === "union") {
    let best = null;
    for (const option of d.options) {
      const r = toSdk(option, wire, at, form);
      const fits = r.unknown.length === 0 && option.safeParse(r.value).success;
      if (fits) return r;
      if (!best || r.unknown.length < best.unknown.length) best = r;
    }
    return best;
  }
  if (d.type === "array" && Array.isArray(wire)) {
    const out = wire.map((w, i) => toSdk(d.element, w, `${at}[${i}]`, form));
    return { value: out.map((o) => o.value), unknown: out.flatMap((o) => o.unknown) };
  }
  if (d.type === "record" && wire && typeof wire === "object" && !Array.isArray(wire)) {
    const value = {}, unknown = [];
    for (const [k, w] of Object.entries(wire)) {
      const r = toSdk(d.valueType, w, `${at}.${k}`, form);
      value[k] = r.value; unknown.push(...r.unknown);
    }
    return { value, unknown };
  }
  const shape = shapeOf(s);
  if (shape && wire && typeof wire === "object" && !Array.isArray(wire)) {
    const value = {}, unknown = [];
    for (const [k, w] of Object.entries(wire)) {
      const key = k in shape ? k : camel(k) in shape ? camel(k) : null;
      if (key === null) { unknown.push(`${at}.${k}`); continue; }
      const r = toSdk(shape[key], w, `${at}.${k}`, form);
      value[key] = r.value; unknown.push(...r.unknown);
    }
    return { value, unknown };
  }
  if (form && typeof wire === "string") {
    if (d.type === "number" || d.type === "int") return { value: Number(wire), unknown: [] };
    if (d.type === "boolean") return { value: wire === "true", unknown: [] };
  }
  return { value: wire, unknown: [] };
}

// Whether `got` (what the SDK would send) holds all of `wire` unchanged.
function differs(wire, got, at) {
  if (wire === FILE) return null;
  if (Array.isArray(wire)) {
    if (!Array.isArray(got) || got.length !== wire.length) return at;
    for (let i = 0; i < wire.length; ++i) {
      const d = differs(wire[i], got[i], `${at}[${i}]`);
      if (d) return d;
    }
    return null;
  }
  if (wire && typeof wire === "object") {
    if (!got || typeof got !== "object") return at;
    for (const k of Object.keys(wire)) {
      const d = differs(wire[k], got[k], `${at}.${k}`);
      if (d) return d;
    }
    return null;
  }
  return String(wire) === String(got) ? null : at;
}

function checkZod(c) {
  const wire = c.value ?? c.line.body;
  const form = Boolean(c.line.request?.form) && c.way === "out";
  const { value, unknown } = c.way === "out" ? toSdk(c.zod, wire, "$", form)
    : { value: wire, unknown: toSdk(c.zod, wire, "$", false).unknown };
  if (unknown.length) return `fields the SDK does not know: ${unknown.join(", ")}`;
  const parsed = c.zod.safeParse(value);
  if (!parsed.success) {
    return parsed.error.issues.map((i) => `${i.path.join(".") || "$"}: ${i.message}`).join("; ");
  }
  if (c.way === "out") {
    const d = differs(wire, parsed.data, "$");
    if (d) return `the SDK would send ${d} otherwise`;
  }
  return null;
}

// ---- OpenAI: tsc --strict -------------------------------------------------

// Identical items are checked once.
const dedupe = new Map();
const tsChecks = checks.filter((c) => c.ts && !c.failed);
for (const c of tsChecks) {
  const value = c.value ?? c.line.body;
  const literal = JSON.stringify(value, (k, v) => (v === FILE ? "\u0000file" : v))
    .replaceAll('"\\u0000file"', "upload");
  const key = `${c.ts}\n${literal}`;
  if (!dedupe.has(key)) dedupe.set(key, { type: c.ts, literal, users: [] });
  dedupe.get(key).users.push(c);
}
const started = Date.now();
if (dedupe.size) {
  const oa = (p) => JSON.stringify(path.join(modules, "openai", p));
  const head = [
    `import type * as Realtime from ${oa("resources/realtime/realtime")};`,
    `import type * as Responses from ${oa("resources/responses/responses")};`,
    `import type * as Transcriptions from ${oa("resources/audio/transcriptions")};`,
    `import type * as Speech from ${oa("resources/audio/speech")};`,
    `import type * as Shared from ${oa("resources/shared")};`,
    `import type { Uploadable } from ${oa("uploads")};`,
    `declare const upload: Uploadable;`,
  ];
  const body = [...dedupe.values()].map((d, i) => `export const item${i}: ${d.type} = ${d.literal};`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vocora-wire-check-"));
  fs.writeFileSync(path.join(work, "items.ts"), [...head, ...body].join("\n") + "\n");
  fs.writeFileSync(path.join(work, "tsconfig.json"), JSON.stringify({
    compilerOptions: {
      strict: true, noEmit: true, skipLibCheck: true, target: "es2022",
      module: "nodenext", moduleResolution: "nodenext", lib: ["es2022", "dom"], types: [],
    },
    files: ["items.ts"],
  }));
  let output = "";
  try {
    execFileSync(path.join(modules, ".bin/tsc"), ["-p", work, "--pretty", "false"],
      { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    output = `${e.stdout ?? ""}${e.stderr ?? ""}`;
    if (!output.includes("items.ts(")) {
      console.error(`wire check: tsc failed:\n${output}`);
      process.exit(2);
    }
  }
  const items = [...dedupe.values()];
  let current = null;
  for (const text of output.split("\n")) {
    const m = text.match(/items\.ts\((\d+),\d+\): error (TS\d+: .*)/);
    if (m) {
      const index = Number(m[1]) - head.length - 1;
      current = items[index];
      if (!current) {
        console.error(`wire check: tsc failed outside the items:\n${output}`);
        process.exit(2);
      }
      current.error = current.error ? `${current.error}; ${m[2]}` : m[2];
    } else if (current && text.startsWith("  ")) {
      current.error += ` ${text.trim()}`;
    }
  }
  for (const d of items) for (const c of d.users) c.failed = d.error ?? null;
  fs.rmSync(work, { recursive: true, force: true });
}
for (const c of checks) if (c.zod && !c.failed) c.failed = checkZod(c);

// ---- the report -----------------------------------------------------------

if (selftest) {
  let wrong = 0;
  for (const c of checks) {
    const got = c.failed ? "fail" : "pass";
    const want = c.line.expect?.[c.part] ?? c.line.expect;
    if (got !== want) {
      ++wrong;
      console.log(`self-test: ${c.line.test} (${c.kind}) should ${want}, did ${got}` +
        (c.failed ? `: ${String(c.failed).slice(0, 300)}` : ""));
    }
  }
  const lacking = lines.filter((l) => !l.unlike_peer && !checks.some((c) => c.line === l));
  for (const l of lacking) { ++wrong; console.log(`self-test: ${l.test} was not checked`); }
  console.log(`wire check self-test: ${checks.length - wrong} of ${checks.length} verdicts right`);
  process.exit(wrong ? 1 : 0);
}

const byKind = new Map();
for (const c of checks) {
  if (!byKind.has(c.kind)) byKind.set(c.kind, { passed: 0, failed: [] });
  const k = byKind.get(c.kind);
  if (c.failed) k.failed.push(c); else k.passed++;
}
const cut = (s, n = 600) => (s.length > n ? `${s.slice(0, n)}…` : s);
let unexpected = 0, expected = 0;
const report = [];
for (const [kind, k] of [...byKind.entries()].sort()) {
  if (!k.failed.length) continue;
  if (knownDrift[kind]) { expected += k.failed.length; continue; }
  unexpected += k.failed.length;
  const seen = new Set();
  report.push(`FAIL ${kind}: ${k.failed.length} of ${k.failed.length + k.passed}`);
  for (const c of k.failed) {
    const why = `${c.failed}`;
    if (seen.has(why) || seen.size >= (process.env.WIRE_CHECK_ALL ? 1000 : 3)) continue;
    seen.add(why);
    report.push(`  in ${c.line.test || "(no test)"}: ${cut(why)}`);
    report.push(`    ${cut(JSON.stringify(c.value ?? c.line.body ?? null), 400)}`);
  }
}
console.log(report.join("\n"));
const kinds = [...byKind.keys()];
console.log(`wire check: ${checks.length} items of ${kinds.length} kinds from ${lines.length} ` +
  `exchanges, ${dedupe.size} distinct OpenAI literals (tsc ${Date.now() - started} ms)`);
for (const [kind, why] of Object.entries(knownDrift)) {
  const k = byKind.get(kind);
  if (!k) console.log(`known drift, not met in this run: ${kind}`);
  else if (k.failed.length) {
    console.log(`known drift, still failing (${k.failed.length}): ${kind}: ${why}`);
    console.log(`  e.g. ${cut(String(k.failed[0].failed), 300)}`);
  } else console.log(`known drift that passes now, take it off known_drift.json: ${kind}`);
}
for (const [where, count] of unlike) console.log(`left out as unlike the peer (${count}): ${where}`);
console.log(unexpected ? `wire check: ${unexpected} items differ from the SDKs` :
  `wire check: passed (${expected} known drift)`);
process.exit(unexpected ? 1 : 0);
