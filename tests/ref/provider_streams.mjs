// What the vendors' own client libraries make of a recorded answer stream served by the test
// peer: the assembled text, reasoning, tool calls and usage, as one JSON line.
//   node tests/ref/provider_streams.mjs <anthropic|openai|responses|ollama> <base-url>
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { Ollama } from "ollama";

const [kind, base] = process.argv.slice(2);
const out = { text: "", thinking: "", tools: [], usage: {} };

async function anthropic() {
  const client = new Anthropic({ apiKey: "sk-ant-test", baseURL: base, maxRetries: 0 });
  const stream = client.messages.stream({
    model: "claude-sonnet-4-5",
    max_tokens: 1024,
    messages: [{ role: "user", content: "Read my notes" }],
  });
  const msg = await stream.finalMessage();
  for (const b of msg.content) {
    if (b.type === "text") out.text += b.text;
    if (b.type === "thinking") {
      out.thinking += b.thinking;
      out.signature = b.signature;
    }
    if (b.type === "tool_use") out.tools.push({ id: b.id, name: b.name, input: b.input });
  }
  out.stop = msg.stop_reason;
  out.usage = {
    input: msg.usage.input_tokens,
    output: msg.usage.output_tokens,
    cache_read: msg.usage.cache_read_input_tokens ?? 0,
    cache_write: msg.usage.cache_creation_input_tokens ?? 0,
  };
}

async function openai() {
  const client = new OpenAI({ apiKey: "sk-test", baseURL: base, maxRetries: 0 });
  const stream = client.chat.completions.stream({
    model: "gpt-4o-mini",
    messages: [{ role: "user", content: "Read my notes" }],
    stream_options: { include_usage: true },
  });
  stream.on("chunk", (c) => {
    const r = c.choices?.[0]?.delta?.reasoning_content;
    if (typeof r === "string") out.thinking += r;
  });
  const done = await stream.finalChatCompletion();
  const m = done.choices[0].message;
  out.text = m.content ?? "";
  for (const t of m.tool_calls ?? []) {
    out.tools.push({ id: t.id, name: t.function.name, input: JSON.parse(t.function.arguments) });
  }
  out.stop = done.choices[0].finish_reason;
  out.usage = {
    input: done.usage.prompt_tokens,
    output: done.usage.completion_tokens,
    cache_read: done.usage.prompt_tokens_details?.cached_tokens ?? 0,
    reasoning: done.usage.completion_tokens_details?.reasoning_tokens ?? 0,
  };
}

async function responses() {
  const client = new OpenAI({ apiKey: "sk-test", baseURL: base, maxRetries: 0 });
  const stream = client.responses.stream({ model: "gpt-4o", input: "hi" });
  const r = await stream.finalResponse();
  out.text = r.output_text;
  for (const item of r.output) {
    if (item.type === "reasoning") for (const s of item.summary) out.thinking += s.text;
  }
  out.id = r.id;
  out.usage = {
    input: r.usage.input_tokens,
    output: r.usage.output_tokens,
    cache_read: r.usage.input_tokens_details?.cached_tokens ?? 0,
    reasoning: r.usage.output_tokens_details?.reasoning_tokens ?? 0,
  };
}

async function ollama() {
  const client = new Ollama({ host: base });
  const parts = await client.chat({
    model: "llama3.2",
    messages: [{ role: "user", content: "hi" }],
    stream: true,
  });
  for await (const p of parts) {
    out.text += p.message?.content ?? "";
    if (p.done) {
      out.stop = p.done_reason;
      out.usage = { input: p.prompt_eval_count, output: p.eval_count };
    }
  }
}

const run = { anthropic, openai, responses, ollama }[kind];
if (!run) {
  console.error(`unknown client ${kind}`);
  process.exit(2);
}
run().then(
  () => console.log(JSON.stringify(out)),
  (e) => {
    console.error(String(e?.stack ?? e));
    process.exit(1);
  },
);
