// Drives a kest gateway with the official Anthropic SDK, as Claude Code does: a message plain,
// one streamed through the beta API with an anthropic-beta header and Claude Code's ?beta=true,
// and a token count with the key in x-api-key instead. Prints what must hold of the answers as one
// JSON line; the caller compares it whole. KEST_BASE_URL is the gateway without /v1, such as
// http://127.0.0.1:8123.
import Anthropic from "@anthropic-ai/sdk";

const options = { baseURL: process.env.KEST_BASE_URL, maxRetries: 0, timeout: 20000 };
const client = new Anthropic({ ...options, apiKey: "quay-house-pin" });
const model = "kest/coder";
const messages = [{ role: "user", content: "hello" }];

const plain = await client.messages.create({ model, max_tokens: 4, messages });

const stream = await client.beta.messages.create(
  { model, max_tokens: 4, messages, stream: true, betas: ["fine-grained-tool-streaming-2025-05-14"] },
  { query: { beta: "true" } },
);
const events = [];
let streamedText = "";
for await (const event of stream) {
  if (events.at(-1) !== event.type) events.push(event.type);
  if (event.type === "content_block_delta") streamedText += event.delta.text;
}

// This SDK sends its key as a bearer token; Claude Code with an API key sends x-api-key.
const keyed = new Anthropic({
  ...options,
  apiKey: null,
  defaultHeaders: { "x-api-key": "quay-house-pin" },
});
const count = await keyed.messages.countTokens({ model, messages });

console.log(
  JSON.stringify({
    plain: {
      stop: plain.stop_reason,
      blocks: plain.content.map((b) => b.type),
      text: plain.content[0].text.length > 0,
      outputTokens: plain.usage.output_tokens,
    },
    streamed: { events, text: streamedText.length > 0 },
    counted: count.input_tokens > 0,
  }),
);
