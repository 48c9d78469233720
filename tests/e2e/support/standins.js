// Stand-ins for the outside world, all on 127.0.0.1: the maker's site, a
// proxy that lets nothing out, the tunnel program and installed models.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
}

// The maker's site: `answer(request)` gives {status, body} for each request
// ({method, path, query, headers, body}); every request is kept in `seen`.
export async function startSite(answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const raw = Buffer.concat(chunks);
      let body = null;
      try {
        body = JSON.parse(raw.toString("utf8"));
      } catch (e) {
        body = raw;
      }
      const request = { method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body };
      seen.push(request);
      const reply = answer(request) || { status: 404, body: { error: "not here" } };
      res.writeHead(reply.status || 200, { "content-type": "application/json" });
      res.end(JSON.stringify(reply.body ?? {}));
    });
  });
  await listen(server);
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A proxy for https_proxy that refuses every tunnel and keeps the hosts asked
// for, so that a test shows where the server tried to go and nothing leaves.
export async function startRefusingProxy() {
  const asked = [];
  const server = http.createServer((req, res) => res.writeHead(403).end());
  server.on("connect", (req, socket) => {
    asked.push(req.url);
    socket.end("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
  });
  await listen(server);
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    asked,
    env: { https_proxy: url, HTTPS_PROXY: url, http_proxy: url, HTTP_PROXY: url, no_proxy: "127.0.0.1", NO_PROXY: "127.0.0.1" },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A folder holding a stand-in tunnel program, to put first on PATH: it
// prints `lines` to its error output and stays until it is ended.
export function tunnelProgram(lines) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-bin-"));
  const text = lines.map((l) => l.replace(/'/g, "")).join("\\n");
  fs.writeFileSync(path.join(dir, "cloudflared"), `#!/bin/sh\nprintf '${text}\\n' >&2\nexec sleep 300\n`, { mode: 0o755 });
  return dir;
}

// A model as an install leaves it: its files and model.json.
export function fakeInstall(modelsDir, id, repo, files = { "weights.bin": 3_000_000 }) {
  const folder = path.join(modelsDir, id);
  fs.mkdirSync(folder, { recursive: true });
  const listed = [];
  for (const [name, size] of Object.entries(files)) {
    fs.writeFileSync(path.join(folder, name), Buffer.alloc(size));
    listed.push({ path: name, size });
  }
  const manifest = { id, repo, revision: "0123456789abcdef", installedAt: "2026-01-01T00:00:00Z", files: listed };
  fs.writeFileSync(path.join(folder, "model.json"), JSON.stringify(manifest));
}
