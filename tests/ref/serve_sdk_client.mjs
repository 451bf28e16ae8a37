// What the official OpenAI and Anthropic clients make of `vesk serve`'s /v1 routes: one JSON
// line per scenario, or {"raised": message} when the client threw.
//   node tests/ref/serve_sdk_client.mjs <base-url> <scenario> [argument]
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

const [base, scenario, arg] = process.argv.slice(2);
// The server's token, as every client of it sends it: the API key is the bearer.
const apiKey = process.env.VESK_SERVE_TOKEN ?? "no-token";
const openai = new OpenAI({ apiKey, baseURL: `${base}/v1`, maxRetries: 0 });
const anthropic = new Anthropic({ apiKey: null, authToken: apiKey, baseURL: base, maxRetries: 0 });
const messages = [{ role: "user", content: "hi" }];

const scenarios = {
  async chat() {
    const r = await openai.chat.completions.create({ model: arg ?? "m", messages });
    return { content: r.choices[0].message.content, model: r.model, usage: r.usage };
  },
  async chat_limit() {
    const r = await openai.chat.completions.create({ model: "vesk", messages, max_tokens: 3 });
    return { content: r.choices[0].message.content };
  },
  async chat_stream_model() {
    const deltas = [];
    for await (const chunk of await openai.chat.completions.create({ messages, model: arg, stream: true })) {
      if (chunk.choices[0].delta.content) deltas.push(chunk.choices[0].delta.content);
    }
    return { deltas };
  },
  async chat_wrong_key() {
    const other = new OpenAI({ apiKey: "0".repeat(64), baseURL: `${base}/v1`, maxRetries: 0 });
    await other.chat.completions.create({ model: "vesk", messages });
    return { answered: true };
  },
  async chat_stream() {
    const deltas = [];
    let finish = null;
    for await (const chunk of await openai.chat.completions.create({ messages, model: "", stream: true })) {
      const c = chunk.choices[0];
      if (c.delta.content) deltas.push(c.delta.content);
      if (c.finish_reason) finish = c.finish_reason;
    }
    return { deltas, finish };
  },
  async chat_helper() {
    const final = await openai.chat.completions.stream({ model: "m", messages }).finalChatCompletion();
    return { content: final.choices[0].message.content };
  },
  async models() {
    const list = await openai.models.list();
    const ids = list.data.map((m) => m.id);
    const one = arg ? await openai.models.retrieve(arg) : null;
    return { ids, one };
  },
  async responses() {
    const r = await openai.responses.create({ model: "m", input: "hello" });
    return { output_text: r.output_text, status: r.status };
  },
  async responses_stream() {
    const types = [];
    let text = "";
    let completed = null;
    for await (const event of await openai.responses.create({ model: "m", input: "hello", stream: true })) {
      types.push(event.type);
      if (event.type === "response.output_text.delta") text += event.delta;
      if (event.type === "response.completed") completed = event.response;
    }
    return {
      types,
      text,
      completed_text: completed?.output?.[0]?.content?.[0]?.text ?? null,
      status: completed?.status ?? null,
      usage: completed?.usage ?? null,
    };
  },
  async messages() {
    const r = await anthropic.messages.create({ model: "vesk", max_tokens: 256, messages });
    return { content: r.content, stop_reason: r.stop_reason, stop_sequence: r.stop_sequence, usage: r.usage };
  },
  async messages_stream() {
    let text = "";
    const stream = anthropic.messages.stream({ model: "vesk", max_tokens: 256, messages });
    stream.on("text", (t) => { text += t; });
    const final = await stream.finalMessage();
    return { text, final_text: final.content.map((b) => b.text).join(""), stop_reason: final.stop_reason };
  },
  async embeddings() {
    const r = await openai.embeddings.create({ model: arg, input: "hello", encoding_format: "float" });
    return { vectors: r.data.map((d) => d.embedding) };
  },
};

try {
  console.log(JSON.stringify(await scenarios[scenario]()));
} catch (e) {
  // The class and status a caller would catch; a TypeError here is a reply the client misread.
  console.log(JSON.stringify({ raised: String(e?.message ?? e), name: e?.constructor?.name, status: e?.status }));
}
