// Drives a kest gateway in front of a real llama.cpp server with the official OpenAI SDK: a plain
// and a streamed chat completion, then a request that llama.cpp refuses. The models' text is
// random, so it prints what must hold of the answers as one JSON line; the caller compares it
// whole. KEST_BASE_URL is the gateway's base URL, such as http://127.0.0.1:8123/v1.
import OpenAI from "openai";

let requests = 0;
const client = new OpenAI({
  baseURL: process.env.KEST_BASE_URL,
  apiKey: "quay-house-pin",
  // The SDK's default: it asks again after a 5xx, never after a 4xx.
  maxRetries: 2,
  timeout: 20000,
  fetch: (url, init) => {
    requests++;
    return fetch(url, init);
  },
});
const messages = [{ role: "user", content: "hello world" }];

const plain = await client.chat.completions.create({ model: "kest/coder", messages, max_tokens: 8 });
const text = plain.choices[0].message.content;

const stream = await client.chat.completions.create({
  model: "kest/coder",
  messages,
  max_tokens: 8,
  stream: true,
});
let deltas = 0;
let streamFinish = null;
for await (const chunk of stream) {
  const choice = chunk.choices[0];
  if (choice?.delta?.content) deltas++;
  if (choice?.finish_reason) streamFinish = choice.finish_reason;
}

requests = 0;
let refused = "accepted";
try {
  await client.chat.completions.create({ model: "kest/coder", messages, max_tokens: "ten" });
} catch (e) {
  refused = {
    error: e.constructor.name,
    status: e.status,
    type: e.type,
    message: e.error?.message,
    requests,
  };
}

console.log(
  JSON.stringify({
    plain: {
      finish: plain.choices[0].finish_reason,
      text: typeof text === "string" && text.length > 0,
      completionTokens: plain.usage.completion_tokens,
    },
    streamed: { finish: streamFinish, deltas: deltas > 0 },
    refused,
  }),
);
