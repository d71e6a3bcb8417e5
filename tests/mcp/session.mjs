// Drives one session of talvirune-mcp with the official MCP client as an
// agent host would: a ping while a call waits on a slow service, that call
// cancelled, two calls at once, the tools listed again when the client
// declares a root, an upload with progress from it, one from outside it,
// and a call on a line past the server's bound. Prints what it saw as one
// JSON object for the test to check.
//
//   node session.mjs SERVER LOG ROOT INSIDE OUTSIDE [SERVER_OPTION...]
//
// LOG is the fake service's request log; the service stalls /api/me forever
// and /api/listings/lente for a while. ROOT is the folder declared as the
// client's root, INSIDE an image in it, OUTSIDE an image elsewhere.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListRootsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [server, log, root, inside, outside, ...serverOptions] = process.argv.slice(2);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const logged = () =>
    readFileSync(log, "utf8")
        .split("\n")
        .filter((line) => line !== "")
        .map((line) => JSON.parse(line));
const stallNoted = (event, path) => logged().some((entry) => entry.stall === event && entry.path === path);
async function waitFor(condition, ms) {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
        if (condition()) {
            return true;
        }
    }
    return condition();
}
const settle = (promise) => promise.then((result) => ({ result }), (error) => ({ error: String(error) }));

const transport = new StdioClientTransport({ command: server, args: serverOptions, env: process.env, stderr: "inherit" });
const client = new Client({ name: "talvirune-e2e", version: "1.0.0" }, { capabilities: { roots: { listChanged: true } } });
let roots = [];
let rootsAsked = 0;
client.setRequestHandler(ListRootsRequestSchema, async () => {
    rootsAsked += 1;
    return { roots };
});
await client.connect(transport);
// No root yet: the tool that reads files is not offered.
const listedBefore = (await client.listTools()).tools.map((tool) => tool.name);

// Every message each way, in order, by id and method.
const received = [];
const sent = [];
const summary = (message) => ({ id: message.id, method: message.method, params: message.params });
const receive = transport.onmessage;
transport.onmessage = (message, extra) => {
    received.push(summary(message));
    receive(message, extra);
};
const send = transport.send.bind(transport);
transport.send = (message, options) => {
    sent.push(summary(message));
    return send(message, options);
};
const callId = (name) => sent.filter((m) => m.method === "tools/call" && m.params.name === name).at(-1).id;

// A ping while a call waits on a service that does not answer, then the
// call cancelled.
const controller = new AbortController();
let slowSettled = false;
const slow = settle(client.callTool({ name: "me", arguments: {} }, undefined, { signal: controller.signal }))
    .finally(() => { slowSettled = true; });
const slowReached = await waitFor(() => stallNoted("begin", "/api/me"), 5000);
const pingStart = Date.now();
const ping = await settle(client.ping());
const pingMs = Date.now() - pingStart;
const pingBeforeCall = !slowSettled;
const slowId = callId("me");
controller.abort("the test cancels it");
const cancelled = await slow;
const connectionClosed = await waitFor(() => stallNoted("closed", "/api/me"), 5000);

// Two calls at once, each waiting a while on the service.
const both = await Promise.all([1, 2].map(() => settle(client.callTool({ name: "listings_get", arguments: { slug: "lente" } }))));

// An upload from the client's root, with progress; one from elsewhere.
roots = [{ uri: `file://${encodeURI(root)}`, name: "photos" }];
await client.sendRootsListChanged();
await waitFor(() => rootsAsked >= 2, 5000);
await client.ping(); // the server has read the roots by the time it answers this
const listChanged = received.filter((m) => m.method === "notifications/tools/list_changed").length;
const uploadTool = (await client.listTools()).tools.find((tool) => tool.name === "images_add");
const progress = [];
const upload = await settle(client.callTool({ name: "images_add", arguments: { slug: "remplacement-osteopathe-a-toulouse", file: inside } },
    undefined, { onprogress: (update) => progress.push(update) }));
const uploadId = callId("images_add");
const refused = await settle(client.callTool({ name: "images_add", arguments: { slug: "remplacement-osteopathe-a-toulouse", file: outside } }));

// A call whose line is past the server's 16 MiB, written as the client
// writes every request, its id last: refused at once, not left to the
// client's time-out.
const longStart = Date.now();
const tooLong = await settle(client.callTool({ name: "listings_get", arguments: { slug: "s".repeat(17 << 20) } },
    undefined, { timeout: 20000 }));
const tooLongMs = Date.now() - longStart;

// Long enough for a reply to the cancelled call to arrive, were one sent.
await sleep(500);
await client.ping();
console.log(JSON.stringify({
    slowReached,
    ping,
    pingMs,
    pingBeforeCall,
    cancelled,
    connectionClosed,
    answeredAfterCancel: received.filter((m) => m.id === slowId && m.method === undefined).length,
    both,
    rootsAsked,
    listedBefore,
    listChanged,
    uploadDescription: uploadTool?.description ?? null,
    progress,
    progressBeforeResult: received.findIndex((m) => m.id === uploadId && m.method === undefined) >
        received.findLastIndex((m) => m.method === "notifications/progress"),
    upload,
    refused,
    tooLong,
    tooLongMs,
}));
await client.close();
