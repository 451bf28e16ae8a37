// One streamed chat request through the official OpenAI client, read until the stream ends or
// the client raises. Creates <marker file> once the first chunk has come, and prints one JSON
// line: {"chunks": n, "content": text, "error": null | {"class", "message", "api_error",
// "connection_error", "status"}}.
// With "whole" the request is sent unstreamed, through a client with its default retries (as an
// application would use it); the marker is created as it is sent and "chunks" stays 0.
//   node openai_stream_cut.mjs <openai module dir> <base url> <request JSON file> <marker file>
//        [whole]
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, base, requestFile, marker, mode] = process.argv.slice(2);
const whole = mode === "whole";
const mod = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const OpenAI = mod.default;
const options = { apiKey: "sk-local", baseURL: base, timeout: 120000 };
if (!whole) options.maxRetries = 0;
const client = new OpenAI(options);
const params = JSON.parse(fs.readFileSync(requestFile, "utf8"));
let chunks = 0;
let content = "";
let error = null;
try {
  if (whole) {
    const reply = client.chat.completions.create({ ...params, stream: false });
    fs.writeFileSync(marker, "");
    content = (await reply).choices[0].message.content;
  } else {
    for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
      if (chunks++ === 0) fs.writeFileSync(marker, "");
      for (const c of chunk.choices) content += c.delta.content ?? "";
    }
  }
} catch (e) {
  error = {
    class: e?.constructor?.name ?? typeof e,
    message: String(e?.message ?? e),
    api_error: e instanceof mod.APIError,
    connection_error: e instanceof mod.APIConnectionError,
    status: e?.status ?? null,
  };
}
console.log(JSON.stringify({ chunks, content, error }));
