// Drives a kest gateway with the official OpenAI SDK on the routes besides chat: a Responses call
// plain and streamed, a text completion and an embedding (the SDK asks for base64 and decodes
// it). The text differs by model, so it prints what must hold of the answers as one JSON line;
// the caller compares it whole. KEST_BASE_URL is the gateway's base URL, such as
// http://127.0.0.1:8123/v1.
import OpenAI from "openai";

const client = new OpenAI({
  baseURL: process.env.KEST_BASE_URL,
  apiKey: "quay-house-pin",
  maxRetries: 0,
  timeout: 20000,
});
const model = "kest/coder";

const response = await client.responses.create({ model, input: "hello", max_output_tokens: 4 });

const stream = await client.responses.create({
  model,
  input: "hello",
  max_output_tokens: 4,
  stream: true,
});
const events = [];
let streamedText = "";
for await (const event of stream) {
  if (events.at(-1) !== event.type) events.push(event.type);
  if (event.type === "response.output_text.delta") streamedText += event.delta;
}

const completion = await client.completions.create({ model, prompt: "def add(", max_tokens: 4 });

const embedding = await client.embeddings.create({ model, input: "hello" });
const vector = embedding.data[0].embedding;

console.log(
  JSON.stringify({
    response: {
      status: response.status,
      text: response.output_text.length > 0,
      outputTokens: response.usage.output_tokens,
    },
    streamed: { events, text: streamedText.length > 0 },
    completion: {
      finish: completion.choices[0].finish_reason,
      text: completion.choices[0].text.length > 0,
      completionTokens: completion.usage.completion_tokens,
    },
    embedding: {
      vectors: embedding.data.length,
      dimensions: vector.length,
      numbers: Array.from(vector).every(Number.isFinite),
    },
  }),
);
