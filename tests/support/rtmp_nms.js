// node-media-server as an RTMP ingest server for the end-to-end tests: RTMP
// only, on one address and port. What a publisher sends is taken back through
// the server's own playback: on each new publish an ffmpeg client plays the
// stream from the server and copies it, timestamps untouched, into
// <dir>/rec/<stream>-<unix ms>.flv. The server keeps a publish open for a
// while after its publisher has gone, and a publisher that comes back in
// that time continues it, so one recording may span several connections.
//
// Usage: node rtmp_nms.js MODULE_DIR ADDR PORT DIR
// "listening" goes to stdout once the RTMP port accepts. SIGTERM stops the
// server, which ends the recorders' reads; each closes its file, then this
// process exits.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");

const [moduleDir, addr, port, dir] = process.argv.slice(2);
if (!dir) {
  console.error("usage: rtmp_nms.js MODULE_DIR ADDR PORT DIR");
  process.exit(2);
}
const NodeMediaServer = require(path.join(moduleDir, "node_modules", "node-media-server"));
const net = require("net");

fs.mkdirSync(path.join(dir, "rec"), { recursive: true });
const config = {
  bind: addr,
  rtmp: { port: Number(port) },
  store: { path: path.join(dir, "data") },
  webadmin: { enable: false },
};
const nms = new NodeMediaServer(config, path.join(dir, "nms.json"));

// streamPath -> the ffmpeg process recording it
const recorders = new Map();
const host = addr.includes(":") ? `[${addr}]` : addr;

nms.on("postPublish", (session) => {
  const streamPath = session.streamPath;
  if (recorders.has(streamPath)) return;  // a continued publish, or a second publisher of the stream
  const name = streamPath.split("/").pop();
  const file = path.join(dir, "rec", `${name}-${Date.now()}.flv`);
  const log = fs.openSync(path.join(dir, "recorder.log"), "a");
  const rec = spawn("/usr/bin/ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "warning",
    "-i", `rtmp://${host}:${port}${streamPath}`, "-c", "copy", "-copyts", "-flush_packets", "1", "-f", "flv", file],
  // A process group of its own: a test that kills the server hard leaves the
  // recorder to see the connection end and close its file.
  { stdio: ["ignore", log, log], detached: true });
  fs.closeSync(log);
  recorders.set(streamPath, rec);
  rec.on("exit", () => {
    if (recorders.get(streamPath) === rec) recorders.delete(streamPath);
  });
});

nms.run();

// Ready once the port accepts (a plain TCP connect, closed at once).
function announceWhenListening() {
  const probe = net.connect({ host: addr, port: Number(port) }, () => {
    probe.destroy();
    console.log("listening");
  });
  probe.on("error", () => setTimeout(announceWhenListening, 20));
}
announceWhenListening();

let stopping = false;
process.on("SIGTERM", async () => {
  if (stopping) return;
  stopping = true;
  // Closing the server's connections ends the recorders' reads: each one
  // writes out what it holds and closes its file.
  const ends = [...recorders.values()].map((rec) => new Promise((resolve) => {
    rec.on("exit", resolve);
    setTimeout(() => { rec.kill("SIGKILL"); resolve(); }, 5000).unref();
  }));
  await nms.stop();
  await Promise.all(ends);
  process.exit(0);
});
