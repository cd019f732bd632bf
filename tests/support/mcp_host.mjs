// A small MCP host for the tool adapter's tests: it runs the real MCP client against the real
// "everything" server over stdio, prints the server's tools/list entries as one JSON line, then
// answers each request line {"id", "name", "arguments"} with {"id", "result"} (the
// CallToolResult) or {"id", "error"} by performing tools/call, and {"id"} with {"id",
// "server_pid"}. The first line also names the server's process id ("server_pid").
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");

// The server over stdio; when its process goes away the client rejects the calls in flight, and
// the next request starts a new server.
let client;
let transport;
async function start() {
  transport = new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" });
  const made = new Client({ name: "vyx-test-host", version: "1.0.0" });
  await made.connect(transport);
  made.onclose = () => {
    if (client === made) client = undefined;
  };
  client = made;
  return made;
}

const listed = await (await start()).listTools();
process.stdout.write(JSON.stringify({ tools: listed.tools, server_pid: transport.pid }) + "\n");

// Each request line is handled as it comes, so calls overlap as a host's do.
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const request = JSON.parse(line);
  (async () => {
    try {
      if (request.name === undefined) {  // {"id"}: the running server's process id
        process.stdout.write(JSON.stringify({ id: request.id, server_pid: client ? transport.pid : null }) + "\n");
        return;
      }
      const result = await (client ?? (await start())).callTool({ name: request.name, arguments: request.arguments ?? {} });
      process.stdout.write(JSON.stringify({ id: request.id, result }) + "\n");
    } catch (err) {
      process.stdout.write(JSON.stringify({ id: request.id, error: String(err?.message ?? err) }) + "\n");
    }
  })();
}
await client?.close();
