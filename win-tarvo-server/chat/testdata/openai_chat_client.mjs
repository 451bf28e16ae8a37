// What the official OpenAI client gets from the chat route for one prompt: the whole reply,
// the streamed deltas joined, and the stream helper's final completion, as one JSON line.
//   node openai_chat_client.mjs <openai module dir> <base-url> <prompt> <max tokens>
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, base, prompt, maxTokens] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
const client = new OpenAI({ apiKey: "sk-local", baseURL: base, maxRetries: 0 });
const params = {
  model: "tiny-chat",
  messages: [{ role: "user", content: prompt }],
  max_tokens: Number(maxTokens),
  top_k: 1,
};

const whole = await client.chat.completions.create(params);
let streamed = "";
let streamedFinish = null;
for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
  for (const c of chunk.choices) {
    streamed += c.delta.content ?? "";
    if (c.finish_reason) streamedFinish = c.finish_reason;
  }
}
const helper = await client.chat.completions.stream(params).finalChatCompletion();
const models = await client.models.list();
console.log(
  JSON.stringify({
    whole: whole.choices[0].message.content,
    whole_finish: whole.choices[0].finish_reason,
    streamed,
    streamed_finish: streamedFinish,
    helper: helper.choices[0].message.content,
    helper_finish: helper.choices[0].finish_reason,
    models: models.data.map((m) => m.id),
  }),
);
