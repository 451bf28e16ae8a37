// Streamed chats every EVERY seconds through the official OpenAI client while one long
// transcription runs on the same server (sent by curl), each chat's time to its first text event recorded; the
// same chats alone first. Prints one JSON line with the times and their median, 90th percentile
// and maximum for both.
//   node stt_beside_chat.mjs <openai module dir> <base url> <recording> [every s] [alone n]
import { execFile } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, base, recording, everyArg, aloneArg] = process.argv.slice(2);
const every = Number(everyArg ?? 2) * 1000;
const aloneCount = Number(aloneArg ?? 10);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const client = new OpenAI({ apiKey: "sk-local", baseURL: base, maxRetries: 0, timeout: 3600000 });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function firstToken(i) {
  const t0 = performance.now();
  const stream = await client.chat.completions.create({
    model: "m",
    messages: [{ role: "user", content: `Say something about the number ${i}.` }],
    max_tokens: 4,
    stream: true,
  });
  let first = null;
  for await (const chunk of stream) {
    if (first === null && chunk.choices.some((c) => (c.delta.content ?? "") !== "")) {
      first = (performance.now() - t0) / 1000;
    }
  }
  return first ?? (performance.now() - t0) / 1000;
}

function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { n: s.length, median: at(0.5), p90: at(0.9), max: s[s.length - 1] };
}

const alone = [];
for (let i = 0; i < aloneCount; ++i) {
  alone.push(await firstToken(i));
  await sleep(200);
}

// The transcription is sent by curl: Node's fetch, under the client, gives up on a reply whose
// head takes more than 300 s, which a long recording's does.
let done = false;
const t0 = performance.now();
const transcription = new Promise((resolve, reject) => {
  execFile(
    "curl",
    ["-s", "-F", `file=@${recording}`, `${base}/audio/transcriptions`],
    { maxBuffer: 1 << 26 },
    (err, stdout) => {
      done = true;
      if (err) return reject(err);
      resolve({ seconds: (performance.now() - t0) / 1000, chars: JSON.parse(stdout).text.length });
    },
  );
});
// The upload and its features come first: chats start once the encoder runs.
await sleep(3000);
const beside = [];
for (let i = 0; !done; ++i) {
  const started = performance.now();
  const t = await firstToken(1000 + i);
  if (!done) beside.push(t);
  await sleep(Math.max(0, every - (performance.now() - started)));
}
const stt = await transcription;
console.log(
  JSON.stringify({
    alone: summary(alone),
    beside: summary(beside),
    transcription_seconds: stt.seconds,
    transcript_chars: stt.chars,
    beside_times: beside.map((x) => Math.round(x * 1000) / 1000),
  }),
);
