// What the official OpenAI client makes of the chat route's limits: a prompt longer than the
// context (whole, streamed and through the stream helper, with the client's default retries),
// the newer name of the output limit, and the identity of a whole reply. Prints one JSON line.
//   node openai_limits_client.mjs <openai module dir> <base-url> <model> <over-long prompt length>
import path from "node:path";
import { pathToFileURL } from "node:url";

const [moduleDir, base, model, longLength] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(path.join(moduleDir, "index.mjs")).href);
let requests = 0;
// The default retry policy stays on: a refusal the client took for a server fault would be
// sent again, and counted here.
const client = new OpenAI({
  apiKey: "sk-local",
  baseURL: base,
  fetch: (url, init) => {
    requests += 1;
    return fetch(url, init);
  },
});

const long = {
  model,
  messages: [{ role: "user", content: "a".repeat(Number(longLength)) }],
  max_tokens: 4,
};

async function refusal(run) {
  const before = requests;
  try {
    await run();
    return { refused: false };
  } catch (e) {
    return {
      refused: true,
      status: e.status ?? null,
      code: e.code ?? null,
      type: e.type ?? null,
      message: e.error?.message ?? null,
      requests: requests - before,
    };
  }
}

const over = {
  whole: await refusal(() => client.chat.completions.create(long)),
  streamed: await refusal(async () => {
    for await (const _ of await client.chat.completions.create({ ...long, stream: true })) {
      // a refusal comes before the first chunk
    }
  }),
  helper: await refusal(() => client.chat.completions.stream(long).finalChatCompletion()),
};

const short = { model, messages: [{ role: "user", content: "abc" }], top_k: 1 };
const limited = await client.chat.completions.create({ ...short, max_completion_tokens: 3 });
const streamedLimited = await client.chat.completions
  .stream({ ...short, max_completion_tokens: 3, stream_options: { include_usage: true } })
  .finalChatCompletion();

console.log(
  JSON.stringify({
    over,
    limited: {
      completion_tokens: limited.usage.completion_tokens,
      finish: limited.choices[0].finish_reason,
      streamed_completion_tokens: streamedLimited.usage?.completion_tokens ?? null,
    },
    whole: {
      id: limited.id ?? null,
      object: limited.object ?? null,
      created: limited.created ?? null,
      model: limited.model ?? null,
      index: limited.choices[0].index ?? null,
    },
  }),
);
