// The MCP SDK's own client and server over stdio, the baseline of the gateway's tool call:
// run without arguments, it starts itself as an McpServer with one echo tool (a child process
// on stdio), connects the SDK's Client to it, and times tools/call of that tool in a loop for
// SECONDS (argv[2], default 1.5) after a warm-up. Prints one JSON line {median_us, p99_us,
// calls}. The packages are the tool adapter's test peers (tests/support/node_modules).
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "..", "tests", "support", "node_modules");
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);

if (process.argv[2] === "server") {
  const { McpServer } = await load("@modelcontextprotocol/sdk/dist/esm/server/mcp.js");
  const { StdioServerTransport } = await load("@modelcontextprotocol/sdk/dist/esm/server/stdio.js");
  const { z } = await load("zod/index.js");
  const server = new McpServer({ name: "echo", version: "1.0.0" });
  server.registerTool("echo", { description: "echoes its arguments", inputSchema: { n: z.number().int() } },
    async (args) => ({ content: [{ type: "text", text: JSON.stringify(args) }] }));
  await server.connect(new StdioServerTransport());
} else {
  const seconds = Number(process.argv[2] ?? "1.5");
  const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
  const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/stdio.js");
  const transport = new StdioClientTransport({
    command: process.execPath, args: [fileURLToPath(import.meta.url), "server"], stderr: "inherit" });
  const client = new Client({ name: "vyx-bench", version: "1.0.0" });
  await client.connect(transport);
  const call = () => client.callTool({ name: "echo", arguments: { n: 1 } });
  const first = await call();
  if (first.content?.[0]?.text !== '{"n":1}') throw new Error("unexpected echo: " + JSON.stringify(first));
  const clock = () => Number(process.hrtime.bigint()) / 1e9;
  let until = clock() + 0.2;
  while (clock() < until) await call();
  const samples = [];
  const end = clock() + seconds;
  let t = clock();
  while (t < end) {
    await call();
    const now = clock();
    samples.push(now - t);
    t = now;
  }
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.floor(q * (samples.length - 1))];
  process.stdout.write(JSON.stringify({ median_us: at(0.5) * 1e6, p99_us: at(0.99) * 1e6, calls: samples.length }) + "\n");
  await client.close();
}
