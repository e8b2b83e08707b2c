#!/usr/bin/env node
// A scripted stand-in for the Anthropic Messages API on loopback, so tests can drive the real
// claude CLI through known phases (streaming, running a tool, waiting for the model, waiting at
// a permission prompt) without a network or a real model.
//
// Usage: node messages-api.mjs [--port N] [--verbose]
// Prints "listening <port>" on stdout once ready, then "turn-end <ms since the epoch>" each time
// a turn of the main conversation ends; stops on SIGTERM/SIGINT.
//
// The behaviour is chosen by directives in the user's prompt (the newest user message that
// carries text other than tool results and <system-reminder> blocks):
//   @stream N  a text answer streamed over N seconds
//   @sleep N   a Bash tool_use running `sleep N`, then a short final answer
//   @burn N    a Bash tool_use keeping one core busy for N seconds, then a short final answer
//   @background N  a Bash tool_use running `sleep N` in the background (run_in_background),
//              then a short final answer while it still runs
//   @ask       a Bash tool_use that the default permission mode asks about, then a short answer
//   @think N   N seconds before the first byte of the response
//   @stall N   the answer starts (headers, message_start), then nothing for N seconds: a
//              connection that stalls mid-stream
//   @fail      an HTTP 500 overloaded-style error (for error-path tests)
// Directives run in order; `@stream 3 @sleep 5` streams for 3 s, then runs the tool.
// Anything else gets a short immediate text answer.
//
// Main conversation or side request: only the main conversation offers the model the Bash tool,
// so a request whose `tools` list has no tool named "Bash" (title/topic generation, quota
// checks, summaries, which the CLI sends to a small model with its own system prompt) always
// gets an immediate short text answer and never a tool_use.

import http from 'node:http';
import { randomBytes } from 'node:crypto';

const args = process.argv.slice(2);
let port = 0;
let verbose = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--verbose') verbose = true;
  else {
    process.stderr.write(`messages-api: unknown argument ${args[i]}\n`);
    process.exit(2);
  }
}

const log = (line) => process.stderr.write(`messages-api: ${line}\n`);
const newId = (prefix) => `${prefix}_${randomBytes(12).toString('hex')}`;
const sleep = (ms, signal) =>
  new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const onAbort = () => { clearTimeout(timer); resolve(); };
    const timer = setTimeout(() => { signal.removeEventListener('abort', onAbort); resolve(); }, ms);
    signal.addEventListener('abort', onAbort, { once: true });
  });

// --- reading the conversation ------------------------------------------------------------

function blocksOf(message) {
  if (typeof message.content === 'string') return [{ type: 'text', text: message.content }];
  return Array.isArray(message.content) ? message.content : [];
}

// The prompt text of a user message, without the reminders the CLI injects; '' for a message
// that only carries tool results.
function promptText(message) {
  return blocksOf(message)
    .filter((b) => b.type === 'text' && typeof b.text === 'string')
    .map((b) => b.text.replace(/<system-reminder>[\s\S]*?<\/system-reminder>/g, ''))
    .join('\n')
    .trim();
}

function findPrompt(messages) {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    const text = promptText(m);
    if (text !== '') return { index: i, text };
  }
  return { index: -1, text: '' };
}

function parseDirectives(text) {
  const out = [];
  const re = /@(stream|sleep|burn|think|stall|background|ask|fail)\b(?:\s+(\d+(?:\.\d+)?))?/g;
  let m;
  while ((m = re.exec(text)) !== null) {
    out.push({ kind: m[1], seconds: m[2] === undefined ? 0 : Number(m[2]) });
  }
  return out;
}

function toolCommand(d) {
  switch (d.kind) {
    case 'sleep': return { command: `sleep ${d.seconds}`, description: `Sleep ${d.seconds} seconds` };
    // `timeout` ends the loop cleanly (status 124 is folded into 0) so the tool reports success.
    case 'burn': return {
      command: `timeout ${d.seconds} sh -c 'while :; do :; done' || true`,
      description: `Keep one core busy for ${d.seconds} seconds`,
    };
    case 'background': return {
      command: `sleep ${d.seconds}`, description: `Sleep ${d.seconds} seconds in the background`,
      run_in_background: true,
    };
    // Creating a file is outside what the default mode runs unasked.
    case 'ask': return { command: 'touch ./asked-file', description: 'Create asked-file' };
    default: return null;
  }
}

// The responses one prompt produces, in order: each tool directive ends a response (with the
// text/wait directives before it), and a final text answer closes the turn.
function plan(directives) {
  const responses = [];
  let pre = [];
  for (const d of directives) {
    if (toolCommand(d)) {
      responses.push({ pre, tool: d });
      pre = [];
    } else {
      pre.push(d);
    }
  }
  responses.push({ pre, tool: null });
  return responses;
}

// What to send for this request: a list of steps for the writer below.
function script(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const tools = Array.isArray(body.tools) ? body.tools : [];
  const main = tools.some((t) => t && t.name === 'Bash');
  if (!main) return { side: true, steps: [{ type: 'text', text: 'Scripted reply.' }], stop: 'end_turn' };

  const prompt = findPrompt(messages);
  const directives = parseDirectives(prompt.text);
  const responses = plan(directives);
  // Which response of the plan is due: one per assistant message since the prompt.
  const done = messages.slice(prompt.index + 1).filter((m) => m.role === 'assistant').length;
  const due = responses[Math.min(done, responses.length - 1)];

  const steps = [];
  for (const d of due.pre) {
    if (d.kind === 'think') steps.push({ type: 'wait', seconds: d.seconds });
    else if (d.kind === 'stall') steps.push({ type: 'stall', seconds: d.seconds });
    else if (d.kind === 'stream') steps.push({ type: 'stream', seconds: d.seconds });
    else if (d.kind === 'fail') return { fail: true };
  }
  if (due.tool) {
    steps.push({ type: 'tool', input: toolCommand(due.tool) });
    return { steps, stop: 'tool_use' };
  }
  const hasText = steps.some((s) => s.type === 'stream');
  if (!hasText) steps.push({ type: 'text', text: done > 0 ? 'The command finished.' : 'Scripted answer.' });
  return { steps, stop: 'end_turn' };
}

// --- writing the answer ------------------------------------------------------------------

const STREAM_WORDS = 'The quick brown fox jumps over the lazy dog while the scripted model keeps talking. '.split(' ');

class Writer {
  constructor(res, streaming, model, signal) {
    this.res = res;
    this.streaming = streaming;
    this.model = model;
    this.signal = signal;
    this.blocks = [];
    this.outputTokens = 0;
    this.started = false;
  }

  event(type, data) {
    if (this.signal.aborted || !this.streaming) return;
    this.res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  }

  begin() {
    if (this.started) return;
    this.started = true;
    this.id = newId('msg');
    if (!this.streaming) return;
    this.res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-cache',
      'request-id': newId('req'),
    });
    this.event('message_start', {
      message: {
        id: this.id, type: 'message', role: 'assistant', model: this.model, content: [],
        stop_reason: null, stop_sequence: null,
        usage: { input_tokens: 25, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
      },
    });
    this.event('ping', {});
  }

  async text(text, seconds = 0) {
    this.begin();
    const index = this.blocks.length;
    const block = { type: 'text', text: '' };
    this.blocks.push(block);
    this.event('content_block_start', { index, content_block: { type: 'text', text: '' } });
    const perSecond = 5;
    const chunks = seconds > 0 ? Math.max(1, Math.round(seconds * perSecond)) : 1;
    for (let i = 0; i < chunks && !this.signal.aborted; i++) {
      const piece = seconds > 0 ? `${STREAM_WORDS[i % STREAM_WORDS.length]} ` : text;
      block.text += piece;
      this.outputTokens += 1;
      this.event('content_block_delta', { index, delta: { type: 'text_delta', text: piece } });
      if (i % perSecond === perSecond - 1) this.event('ping', {});
      if (seconds > 0) await sleep(1000 / perSecond, this.signal);
    }
    if (seconds > 0) {
      block.text += '\nDone streaming.';
      this.event('content_block_delta', { index, delta: { type: 'text_delta', text: '\nDone streaming.' } });
    }
    this.event('content_block_stop', { index });
  }

  tool(input) {
    this.begin();
    const index = this.blocks.length;
    const block = { type: 'tool_use', id: newId('toolu'), name: 'Bash', input };
    this.blocks.push(block);
    this.event('content_block_start', { index, content_block: { type: 'tool_use', id: block.id, name: 'Bash', input: {} } });
    const json = JSON.stringify(input);
    // Real answers split the arguments into several partial JSON deltas.
    const cut = Math.floor(json.length / 2);
    this.event('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: json.slice(0, cut) } });
    this.event('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: json.slice(cut) } });
    this.event('content_block_stop', { index });
    this.outputTokens += 20;
  }

  finish(stop) {
    this.begin();
    if (this.signal.aborted) return;
    if (this.streaming) {
      this.event('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: this.outputTokens } });
      this.event('message_stop', {});
      this.res.end();
      return;
    }
    const body = JSON.stringify({
      id: this.id, type: 'message', role: 'assistant', model: this.model, content: this.blocks,
      stop_reason: stop, stop_sequence: null,
      usage: { input_tokens: 25, output_tokens: this.outputTokens, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
    });
    this.res.writeHead(200, { 'content-type': 'application/json', 'request-id': newId('req') });
    this.res.end(body);
  }
}

async function answerMessages(body, res, signal) {
  const plan = script(body);
  const model = typeof body.model === 'string' ? body.model : 'claude-sonnet-4-5';
  if (verbose) {
    const prompt = findPrompt(Array.isArray(body.messages) ? body.messages : []);
    log(`messages model=${model} stream=${!!body.stream} side=${!!plan.side} tools=${(body.tools || []).length} ` +
        `messages=${(body.messages || []).length} prompt=${JSON.stringify(prompt.text.slice(0, 80))}`);
  }
  if (plan.fail) {
    sendJson(res, 500, { type: 'error', error: { type: 'api_error', message: 'Scripted failure' } });
    return;
  }
  const w = new Writer(res, body.stream === true, model, signal);
  for (const step of plan.steps) {
    if (signal.aborted) return;
    if (step.type === 'wait') await sleep(step.seconds * 1000, signal);
    else if (step.type === 'stall') {
      w.begin();
      await sleep(step.seconds * 1000, signal);
    }
    else if (step.type === 'stream') await w.text('', step.seconds);
    else if (step.type === 'text') await w.text(step.text);
    else if (step.type === 'tool') w.tool(step.input);
  }
  w.finish(plan.stop);
  // The end of a turn of the main conversation, for tests that time what a watcher of
  // the CLI saw: "turn-end <ms since the epoch>".
  if (!plan.side && plan.stop === 'end_turn' && !signal.aborted) process.stdout.write(`turn-end ${Date.now()}\n`);
}

// --- HTTP ---------------------------------------------------------------------------------

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function estimateTokens(body) {
  return Math.max(1, Math.round(JSON.stringify(body).length / 4));
}

const MODELS = ['claude-opus-4-5', 'claude-sonnet-4-5', 'claude-haiku-4-5'];

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const raw = Buffer.concat(chunks).toString('utf8');
  let body = {};
  if (raw !== '') {
    try { body = JSON.parse(raw); } catch { body = {}; }
  }
  if (verbose) log(`${req.method} ${url.pathname}${url.search} ${raw.length}B`);

  const controller = new AbortController();
  res.on('close', () => controller.abort());

  const path = url.pathname;
  if (req.method === 'POST' && path === '/v1/messages') return answerMessages(body, res, controller.signal);
  if (req.method === 'POST' && path === '/v1/messages/count_tokens') return sendJson(res, 200, { input_tokens: estimateTokens(body) });
  if (req.method === 'GET' && path === '/v1/models') {
    return sendJson(res, 200, {
      data: MODELS.map((id) => ({ type: 'model', id, display_name: id, created_at: '2025-01-01T00:00:00Z' })),
      has_more: false, first_id: MODELS[0], last_id: MODELS[MODELS.length - 1],
    });
  }
  if (req.method === 'GET' && path.startsWith('/v1/models/')) {
    const id = decodeURIComponent(path.slice('/v1/models/'.length));
    return sendJson(res, 200, { type: 'model', id, display_name: id, created_at: '2025-01-01T00:00:00Z' });
  }
  if (req.method === 'HEAD' || (req.method === 'GET' && path === '/')) return sendJson(res, 200, {});

  log(`unknown ${req.method} ${url.pathname}${url.search}`);
  sendJson(res, 404, { type: 'error', error: { type: 'not_found_error', message: `No scripted answer for ${path}` } });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => {
    log(`error ${err && err.stack ? err.stack.split('\n')[0] : err}`);
    if (!res.headersSent) sendJson(res, 500, { type: 'error', error: { type: 'api_error', message: 'stand-in failed' } });
    else res.end();
  });
});
server.keepAliveTimeout = 5000;

const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
  setTimeout(() => process.exit(0), 1000).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
