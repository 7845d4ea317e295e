// A real WebDAV share for the sync journeys: lighttpd with its WebDAV module
// on a free loopback port, Basic authorisation against one user, its
// configuration, files and log in a temporary directory. A port the system
// just handed out may be taken again before lighttpd binds it, so a start
// that fails tries another; the wait is bounded. Its data is throwaway:
// `stop` kills it.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const lighttpd = "/usr/sbin/lighttpd";
export const davUser = "alice";
export const davPassword = "app-password-1";

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const accepts = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });

/** Starts the share with the folders `folders` under its root; answers its base address and `stop`. */
export async function startWebDav(folders = []) {
  if (!existsSync(lighttpd)) throw new Error(`lighttpd is missing: ${lighttpd}`);
  const root = mkdtempSync(join(tmpdir(), "vellamor-dav-"));
  mkdirSync(join(root, "data"));
  mkdirSync(join(root, "tmp"));
  for (const folder of folders) mkdirSync(join(root, "data", folder), { recursive: true });
  writeFileSync(join(root, "users"), `${davUser}:${davPassword}\n`);
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    writeFileSync(
      join(root, "lighttpd.conf"),
      [
        `server.document-root = "${root}/data"`,
        `server.bind = "127.0.0.1"`,
        `server.port = ${port}`,
        `server.upload-dirs = ( "${root}/tmp" )`,
        `server.errorlog = "${root}/error.log"`,
        `server.modules = ( "mod_webdav", "mod_auth", "mod_authn_file" )`,
        // Without a type for every file GET sends no ETag.
        `mimetype.assign = ( "" => "application/octet-stream" )`,
        `webdav.activate = "enable"`,
        `webdav.is-readonly = "disable"`,
        `auth.backend = "plain"`,
        `auth.backend.plain.userfile = "${root}/users"`,
        `auth.require = ( "/" => ( "method" => "basic", "realm" => "sync", "require" => "valid-user" ) )`,
        "",
      ].join("\n"),
    );
    const child = spawn(lighttpd, ["-D", "-f", join(root, "lighttpd.conf")], { stdio: "ignore" });
    let ended = false;
    child.once("exit", () => (ended = true));
    const deadline = Date.now() + 5_000;
    while (!ended && Date.now() < deadline) {
      if (await accepts(port)) {
        return {
          url: `http://127.0.0.1:${port}/`,
          file: (path) => join(root, "data", path),
          stop: async () => {
            if (!ended) {
              child.kill("SIGKILL");
              await new Promise((r) => child.once("exit", r));
            }
            rmSync(root, { recursive: true, force: true });
          },
        };
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    if (!ended) child.kill("SIGKILL");
  }
  rmSync(root, { recursive: true, force: true });
  throw new Error("lighttpd did not start");
}
