// Drives one session of talvirune-mcp with the official MCP client: calls
// one after the other, then runaway calls side by side while the client
// pings the server, then one more call to show the session still serves.
// Prints what it saw as one JSON object for the test to check.
//
//   node jq.mjs SERVER CALLS.json RUNAWAYS.json [SERVER_OPTION...]
//
// Both files are lists of {"name": TOOL, "arguments": {...}}. The output has
// each call with its result (or the client's error), each runaway with its
// result and how long it took, how many pings were answered while runaways
// ran, and the last call's result.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [server, callsFile, runawaysFile, ...serverOptions] = process.argv.slice(2);
const read = (file) => JSON.parse(readFileSync(file, "utf8"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) => promise.then((result) => ({ result }), (error) => ({ error: String(error) }));

const transport = new StdioClientTransport({ command: server, args: serverOptions, env: process.env, stderr: "inherit" });
const client = new Client({ name: "talvirune-e2e", version: "1.0.0" });
await client.connect(transport);

const results = [];
for (const call of read(callsFile)) {
    results.push({ ...call, ...(await settle(client.callTool(call))) });
}

let running = 0;
const runaways = read(runawaysFile).map(async (call) => {
    running += 1;
    const start = Date.now();
    const outcome = await settle(client.callTool(call));
    running -= 1;
    return { ...call, ...outcome, ms: Date.now() - start };
});
let pingsDuring = 0;
await sleep(100);
while (running > 0) {
    const answered = await settle(client.ping());
    if (answered.result && running > 0) {
        pingsDuring += 1;
    }
    await sleep(100);
}

const after = await settle(client.callTool({ name: "me", arguments: { jq: ".email" } }));
console.log(JSON.stringify({ results, runaways: await Promise.all(runaways), pingsDuring, after }));
await client.close();
