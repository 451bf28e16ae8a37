// One chat request through the official OpenAI client with its default retries, which are
// meant for the server's own failures. Prints one JSON line {"status", "sends", "error"}:
// the status of the error it raised (0: none), how many times the request went out, and the
// error object of the reply.
//   node openai_refusal.mjs <openai module dir> <base url> <request JSON file>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, base, requestFile] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
let sends = 0;
const counting = (url, init) => {
  sends += 1;
  return fetch(url, init);
};
const client = new OpenAI({ apiKey: "sk-local", baseURL: base, timeout: 120000, fetch: counting });
const params = JSON.parse(fs.readFileSync(requestFile, "utf8"));
let status = 0;
let error = null;
try {
  await client.chat.completions.create(params);
} catch (e) {
  status = e.status ?? -1;
  error = e.error ?? null;
}
console.log(JSON.stringify({ status, sends, error }));
