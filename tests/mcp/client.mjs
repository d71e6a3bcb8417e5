// Drives talvirune-mcp with the official MCP client over standard input and
// output, and prints what it saw as one JSON object for the test to check.
//
//   node client.mjs SERVER CALLS.json [SERVER_OPTION...]
//
// CALLS.json is a list of {"name": TOOL, "arguments": {...}}. The output has
// the server's identity, its tools, the input schemas the SDK could not
// compile, each call with whether the SDK finds its arguments valid and the
// result the server gave (or the SDK's error), and whether the session still
// answers a ping after them.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const [server, callsFile, ...serverOptions] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(callsFile, "utf8"));

const transport = new StdioClientTransport({
    command: server,
    args: serverOptions,
    env: process.env,
    stderr: "inherit",
});
const client = new Client({ name: "talvirune-e2e", version: "1.0.0" });
await client.connect(transport);

const { tools } = await client.listTools();
const validator = new AjvJsonSchemaValidator();
const schemaErrors = [];
const validators = new Map();
for (const tool of tools) {
    try {
        validators.set(tool.name, validator.getValidator(tool.inputSchema));
    } catch (error) {
        schemaErrors.push({ tool: tool.name, error: String(error) });
    }
}

const results = [];
for (const call of calls) {
    const check = validators.get(call.name);
    const valid = check ? check(call.arguments).valid : null;
    try {
        const result = await client.callTool({ name: call.name, arguments: call.arguments });
        results.push({ ...call, valid, result });
    } catch (error) {
        results.push({ ...call, valid, error: String(error) });
    }
}
const connected = await client.ping().then(() => true, () => false);

let unknownTool = null;
try {
    await client.callTool({ name: "login", arguments: {} });
} catch (error) {
    unknownTool = { code: error.code, message: error.message };
}

console.log(JSON.stringify({
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    tools,
    schemaErrors,
    results,
    connected,
    unknownTool,
}));
await client.close();
