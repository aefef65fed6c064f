// CTest entry: skips (status 77) until scripts/test has installed the client packages.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "@modelcontextprotocol", "sdk", "package.json"))) {
  console.log("skipped: run `npm ci` in tests/mcp-client (scripts/test does)");
  process.exit(77);
}
await import("./client.test.mjs");
