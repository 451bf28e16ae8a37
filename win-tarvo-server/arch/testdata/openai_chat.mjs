// One chat request through the official OpenAI client, answered whole and streamed. Prints one
// JSON line {"whole": text, "streamed": text}.
//   node openai_chat.mjs <openai module dir> <base url> <request JSON file>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, base, requestFile] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const client = new OpenAI({ apiKey: "sk-local", baseURL: base, maxRetries: 0, timeout: 120000 });
const params = JSON.parse(fs.readFileSync(requestFile, "utf8"));
const whole = await client.chat.completions.create(params);
let streamed = "";
for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
  for (const c of chunk.choices) streamed += c.delta.content ?? "";
}
console.log(JSON.stringify({ whole: whole.choices[0].message.content, streamed }));
