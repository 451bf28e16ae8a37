// JSON mode through the official OpenAI client: the request file's chat parameters are sent with
// response_format json_object, whole and streamed, and each answer is judged by JSON.parse.
// Prints one JSON line.
//   node openai_json_mode.mjs <openai module dir> <request file>
// The request file holds {"base": url, "chat": chat parameters}.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, requestFile] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const req = JSON.parse(fs.readFileSync(requestFile, "utf8"));
const client = new OpenAI({ apiKey: "sk-local", baseURL: req.base, maxRetries: 0, timeout: 60000 });
const params = { ...req.chat, response_format: { type: "json_object" } };

function judge(text, finish) {
  let parses = true;
  try {
    JSON.parse(text);
  } catch {
    parses = false;
  }
  return { text, finish, parses };
}

const whole = await client.chat.completions.create(params);
let streamed = "";
let streamedFinish = null;
for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
  for (const c of chunk.choices) {
    streamed += c.delta.content ?? "";
    if (c.finish_reason) streamedFinish = c.finish_reason;
  }
}
console.log(
  JSON.stringify({
    whole: judge(whole.choices[0].message.content ?? "", whole.choices[0].finish_reason),
    streamed: judge(streamed, streamedFinish),
  }),
);
