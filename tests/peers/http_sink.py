"""A real HTTP server for tests: takes every POST on a free port of 127.0.0.1 and writes each
request as a folder of small files (method, path, each header by its lower-case name, body)
into the folder given on the command line. Prints "PORT <n>" once it listens; runs until its
standard input closes.

usage: http_sink.py FOLDER [--status N] [--stall]

--status answers every request with that status (200 unless told).
--stall reads the request, records it, and never answers."""

import argparse
import http.server
import os
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--stall", action="store_true")
    options = parser.parse_args()
    count = 0
    lock = threading.Lock()
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            nonlocal count
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                count += 1
                name = os.path.join(options.folder, f"{count:04d}")
            os.mkdir(name + ".tmp")
            record = {"method": self.command.encode(), "path": self.path.encode(), "body": body}
            for key, value in self.headers.items():
                record["header." + key.lower()] = value.encode("latin-1")
            for field, data in record.items():
                with open(os.path.join(name + ".tmp", field), "wb") as out:
                    out.write(data)
            os.rename(name + ".tmp", name)
            if options.stall:
                stop.wait()  # until the test ends
                return
            self.send_response(options.status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    stop.set()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
