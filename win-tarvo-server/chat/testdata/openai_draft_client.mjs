// What the official OpenAI client gets from a running server for several chat requests, each
// answered whole and streamed. Prints one JSON line: {"whole": [...], "streamed": [...]}.
//   node openai_draft_client.mjs <openai module dir> <request file>
// The request file holds {"base": url, "bodies": [chat parameters, ...]}.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, requestFile] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const req = JSON.parse(fs.readFileSync(requestFile, "utf8"));
const client = new OpenAI({ apiKey: "sk-local", baseURL: req.base, maxRetries: 0, timeout: 60000 });

const whole = [];
const streamed = [];
for (const params of req.bodies) {
  const r = await client.chat.completions.create(params);
  whole.push(r.choices[0].message.content);
  let text = "";
  for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
    for (const c of chunk.choices) text += c.delta.content ?? "";
  }
  streamed.push(text);
}
console.log(JSON.stringify({ whole, streamed }));
