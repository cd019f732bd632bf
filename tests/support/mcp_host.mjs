// A small MCP host for the tool adapter's tests: it runs the real MCP client against the real
// "everything" server over stdio, prints the server's tools/list entries as one JSON line, then
// answers each request line {"id", "name", "arguments"} with {"id", "result"} (the
// CallToolResult) or {"id", "error"} by performing tools/call.
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
const transport = new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" });
const client = new Client({ name: "vyx-test-host", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
process.stdout.write(JSON.stringify({ tools: listed.tools }) + "\n");

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const request = JSON.parse(line);
  try {
    const result = await client.callTool({ name: request.name, arguments: request.arguments ?? {} });
    process.stdout.write(JSON.stringify({ id: request.id, result }) + "\n");
  } catch (err) {
    process.stdout.write(JSON.stringify({ id: request.id, error: String(err?.message ?? err) }) + "\n");
  }
}
await client.close();
