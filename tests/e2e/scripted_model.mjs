// A scripted model on 127.0.0.1 that the stand-in backend forwards to, as it would to a real
// Messages-API endpoint. Each conversation is driven by the first plan whose `when` matches the
// newest plain text the user sent: the plan's calls are answered one per reply, in order, and
// its closing text ends the turn. Every request body is kept, so a test can look for what must
// never reach a model.
import { createServer } from "node:http";

let nextId = 0;

function textOf(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((b) => b && b.type === "text")
    .map((b) => b.text)
    .join("\n");
}

function reply(model, content, stopReason) {
  return {
    id: `msg_scripted_${++nextId}`,
    type: "message",
    role: "assistant",
    model,
    content,
    stop_reason: stopReason,
    stop_sequence: null,
    usage: { input_tokens: 1, output_tokens: 1 },
  };
}

// plans: [{ name, when: (userText) => bool, calls: [{ name, input, before? }], closing: "text" }]
// A call's `before` runs just before the call is sent, for a test to change the world then.
export async function startScriptedModel(plans) {
  const bodies = [];
  // What each tool call came back with, by the call's id: { name, input, text }.
  const results = new Map();
  const issued = new Map();

  const answer = (request) => {
    if (request.model !== "turn") return reply(request.model, [{ type: "text", text: "Scripted conversation" }], "end_turn");
    const messages = Array.isArray(request.messages) ? request.messages : [];
    for (const m of messages) {
      if (m.role !== "user" || !Array.isArray(m.content)) continue;
      for (const b of m.content) {
        if (b && b.type === "tool_result" && issued.has(b.tool_use_id) && !results.has(b.tool_use_id)) {
          const text = typeof b.content === "string" ? b.content : textOf(b.content);
          results.set(b.tool_use_id, { ...issued.get(b.tool_use_id), text });
        }
      }
    }
    // The newest plain text of the user, and how many of our calls came after it.
    let start = -1;
    for (let i = messages.length - 1; i >= 0; i--) {
      const m = messages[i];
      if (m.role === "user" && textOf(m.content).trim() !== "") {
        start = i;
        break;
      }
    }
    const said = start >= 0 ? textOf(messages[start].content) : "";
    const plan = plans.find((p) => p.when(said));
    if (!plan) return reply("turn", [{ type: "text", text: "Nothing scripted for that." }], "end_turn");
    let made = 0;
    for (const m of messages.slice(start + 1)) {
      if (m.role === "assistant" && Array.isArray(m.content)) made += m.content.filter((b) => b && b.type === "tool_use").length;
    }
    if (made < plan.calls.length) {
      const call = plan.calls[made];
      if (call.before) call.before();
      const id = `toolu_scripted_${++nextId}`;
      issued.set(id, { name: call.name, input: call.input, plan: plan.name });
      return reply("turn", [{ type: "tool_use", id, name: call.name, input: call.input }], "tool_use");
    }
    return reply("turn", [{ type: "text", text: plan.closing ?? "Done." }], "end_turn");
  };

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      bodies.push(body);
      let out;
      try {
        out = answer(JSON.parse(body));
      } catch (e) {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: { type: "invalid_request_error", message: String(e) } }));
        return;
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(out));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return {
    env: {
      TOLK_DEVSERVER_UPSTREAM_URL: `http://127.0.0.1:${port}/v1/messages`,
      TOLK_DEVSERVER_UPSTREAM_KEY: "scripted-test-key",
      TOLK_DEVSERVER_MODEL_TURN: "turn",
      TOLK_DEVSERVER_MODEL_META: "meta",
    },
    bodies,
    // The answers of one plan's calls, in the order they were made.
    resultsOf: (name) => [...results.values()].filter((r) => r.plan === name),
    close: () => new Promise((r) => server.close(r)),
  };
}
