// What the official OpenAI client makes of the server's chat-completion event stream: the
// stream helper's final completion, and the reasoning deltas seen on a raw iteration of the
// same stream, as one JSON line per scenario.
//   node tests/ref/chat_stream_client.mjs <base-url> <scenario>...
import OpenAI from "openai";

const [base, ...scenarios] = process.argv.slice(2);
const client = new OpenAI({ apiKey: "sk-local", baseURL: base, maxRetries: 0 });
const tools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      parameters: { type: "object", properties: { city: { type: "string" } } },
    },
  },
];

for (const model of scenarios) {
  const params = {
    model,
    messages: [{ role: "user", content: "hi" }],
    stream_options: { include_usage: true },
    tools,
    logprobs: model === "logprobs",
  };
  const final = await client.chat.completions.stream(params).finalChatCompletion();
  let reasoning = "";
  let chunks = 0;
  for await (const chunk of await client.chat.completions.create({ ...params, stream: true })) {
    chunks += 1;
    for (const c of chunk.choices) reasoning += c.delta.reasoning_content ?? "";
  }
  const choice = final.choices[0];
  console.log(
    JSON.stringify({
      model,
      id_prefix: final.id.slice(0, 9),
      object: final.object,
      role: choice.message.role,
      content: choice.message.content,
      tool_calls: (choice.message.tool_calls ?? []).map((t) => ({
        id: t.id,
        name: t.function.name,
        arguments: t.function.arguments,
      })),
      finish_reason: choice.finish_reason,
      usage: final.usage,
      logprob_tokens: (choice.logprobs?.content ?? []).map((e) => e.token),
      reasoning,
      chunks,
    }),
  );
}
