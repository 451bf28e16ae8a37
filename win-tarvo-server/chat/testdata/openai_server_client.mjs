// What the official OpenAI client gets from a running server: one chat request answered whole,
// streamed and through the stream helper, the model list, and embeddings with and without a
// dimensions cut. Prints one JSON line.
//   node openai_server_client.mjs <openai module dir> <request file>
// The request file holds {"base": url, "chat": chat parameters, "embed": inputs, "dimensions": n}.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, requestFile] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const req = JSON.parse(fs.readFileSync(requestFile, "utf8"));
const client = new OpenAI({ apiKey: "sk-local", baseURL: req.base, maxRetries: 0, timeout: 60000 });
const params = req.chat;

const whole = await client.chat.completions.create(params);
let streamed = "";
let streamedFinish = null;
let streamedChunks = 0;
for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
  streamedChunks += 1;
  for (const c of chunk.choices) {
    streamed += c.delta.content ?? "";
    if (c.finish_reason) streamedFinish = c.finish_reason;
  }
}
const helper = await client.chat.completions.stream(params).finalChatCompletion();
const models = await client.models.list();
// The client asks for base64 unless told otherwise; the server speaks only "float".
const embed = { model: params.model, input: req.embed, encoding_format: "float" };
const full = await client.embeddings.create(embed);
const cut = await client.embeddings.create({ ...embed, dimensions: req.dimensions });

console.log(
  JSON.stringify({
    whole: whole.choices[0].message.content,
    whole_finish: whole.choices[0].finish_reason,
    whole_usage: whole.usage,
    streamed,
    streamed_finish: streamedFinish,
    streamed_chunks: streamedChunks,
    helper: helper.choices[0].message.content,
    helper_finish: helper.choices[0].finish_reason,
    models: models.data.map((m) => m.id),
    embeddings: full.data.map((d) => d.embedding),
    embeddings_usage: full.usage,
    cut: cut.data.map((d) => d.embedding),
  }),
);
