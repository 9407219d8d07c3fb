// Drives a kest gateway with the official OpenAI SDK: one plain and one streamed chat completion,
// then the model list. Prints one JSON line with what the SDK made of the answers; the caller
// compares it whole. KEST_BASE_URL is the gateway's base URL, such as http://127.0.0.1:8123/v1.
import OpenAI from "openai";

const client = new OpenAI({
  baseURL: process.env.KEST_BASE_URL,
  apiKey: "quay-house-pin",
  maxRetries: 0,
  timeout: 10000,
});
const messages = [{ role: "user", content: "add two numbers in python" }];

const plain = await client.chat.completions.create({ model: "kest/coder", messages });

const stream = await client.chat.completions.create({ model: "kest/fast", messages, stream: true });
const deltas = [];
for await (const chunk of stream) {
  const content = chunk.choices[0]?.delta?.content;
  if (content) deltas.push(content);
}

const models = await client.models.list();
const aliases = [];
for await (const model of models) {
  if (model.id.startsWith("kest/")) aliases.push(model.id);
}

console.log(
  JSON.stringify({
    plain: plain.choices[0].message.content,
    finish: plain.choices[0].finish_reason,
    streamed: deltas,
    aliases,
  }),
);
