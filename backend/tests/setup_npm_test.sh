#!/usr/bin/env bash
# scripts/setup says which folder it installs npm packages into, and npm's notice that a newer npm
# exists (which tells the user to update npm) stays out of its output. Setup runs on a scratch tree
# with one npm folder, against a local registry whose npm is always newer than the one installed,
# with a home of its own so npm does look for an update. A plain npm ci there first shows that the
# notice appears where nothing keeps it out.
set -euo pipefail
source_dir=${1:?usage: setup_npm_test.sh SOURCE-DIR}
work=$(mktemp -d /tmp/mirelo-setup-npm-test.XXXXXX)
registry=
cleanup() {
  if [ -n "$registry" ]; then kill "$registry" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$work/tree
mkdir -p "$tree/scripts/deps" "$tree/app"
cp "$source_dir/scripts/setup" "$tree/scripts/"
: >"$tree/scripts/deps/none.apt"
echo app >"$tree/scripts/deps/app.npm"

# The registry writes the folder's package.json and lockfile (they name its port), then "ready".
python3 - "$work" "$tree/app" <<'PY' &
import base64, hashlib, http.server, io, json, os, sys, tarfile
work, app = sys.argv[1], sys.argv[2]
manifest = json.dumps({"name": "tiny", "version": "1.0.0"}).encode()
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w:gz") as tar:
    info = tarfile.TarInfo("package/package.json")
    info.size = len(manifest)
    tar.addfile(info, io.BytesIO(manifest))
tarball = buf.getvalue()
integrity = "sha512-" + base64.b64encode(hashlib.sha512(tarball).digest()).decode()

class Registry(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        base = f"http://127.0.0.1:{self.server.server_port}"
        if self.path.endswith(".tgz"):
            body, kind = tarball, "application/octet-stream"
        elif self.path.strip("/") == "npm":
            body = json.dumps({"name": "npm", "dist-tags": {"latest": "999.0.0"}, "versions": {"999.0.0": {
                "name": "npm", "version": "999.0.0", "dist": {"tarball": f"{base}/npm/-/npm-999.0.0.tgz"}}}}).encode()
            kind = "application/json"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Registry)
port = server.server_port
with open(os.path.join(app, "package.json"), "w") as f:
    json.dump({"name": "app", "version": "1.0.0", "private": True, "dependencies": {"tiny": "1.0.0"}}, f)
with open(os.path.join(app, "package-lock.json"), "w") as f:
    json.dump({"name": "app", "version": "1.0.0", "lockfileVersion": 3, "requires": True, "packages": {
        "": {"name": "app", "version": "1.0.0", "dependencies": {"tiny": "1.0.0"}},
        "node_modules/tiny": {"version": "1.0.0", "resolved": f"http://127.0.0.1:{port}/tiny/-/tiny-1.0.0.tgz",
                              "integrity": integrity}}}, f)
with open(os.path.join(work, "port"), "w") as f:
    f.write(str(port))
open(os.path.join(work, "ready"), "w").close()
server.serve_forever()
PY
registry=$!
for _ in $(seq 600); do
  [ -e "$work/ready" ] && break
  kill -0 "$registry" 2>/dev/null || fail "the registry did not start"
  sleep 0.1
done
[ -e "$work/ready" ] || fail "the registry did not start within a minute"
port=$(cat "$work/port")

# npm as a new user has it: no configuration but this registry, outside any CI.
clean_npm_env() {
  local home=$1
  shift
  mkdir -p "$home"
  env -i PATH="$PATH" HOME="$home" npm_config_registry="http://127.0.0.1:$port/" \
    npm_config_globalconfig="$work/no-global-npmrc" "$@"
}
notice='npm install -g npm@999.0.0'

cp -r "$tree/app" "$work/plain"
(cd "$work/plain" && clean_npm_env "$work/home-plain" npm ci --loglevel=error) >"$work/plain.out" 2>&1 ||
  { cat "$work/plain.out" >&2; fail "a plain npm ci against the registry failed"; }
grep -qF "$notice" "$work/plain.out" ||
  { cat "$work/plain.out" >&2; fail "a plain npm ci does not tell of the newer npm, so the check below shows nothing"; }

clean_npm_env "$work/home-setup" "$tree/scripts/setup" >"$work/setup.out" 2>&1 ||
  { cat "$work/setup.out" >&2; fail "setup failed"; }
[ -f "$tree/app/node_modules/tiny/package.json" ] || { cat "$work/setup.out" >&2; fail "setup did not install the package"; }
grep -qxF "setup: npm ci in app" "$work/setup.out" || { cat "$work/setup.out" >&2; fail "setup does not say what it installs"; }
if grep -qF "$notice" "$work/setup.out"; then
  cat "$work/setup.out" >&2
  fail "setup passes on npm's notice to update npm"
fi
echo "setup: installs quietly, says so, and passes on no notice to update npm"
