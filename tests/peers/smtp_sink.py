"""A real SMTP server for tests: accepts every message on a free port of 127.0.0.1 and writes
each one, decoded by Python's own mail parser, as a folder of small files (one per field,
UTF-8) into the folder given on the command line. Prints "PORT <n>" once it listens; runs until
its standard input closes.

usage: smtp_sink.py FOLDER [--address A] [--port P] [--greeting-delay SECONDS]
                           [--stall-after-ehlo] [--session-log FILE]

--address and --port listen there instead, for a client whose SMTP port cannot be chosen
(port 25 inside a test's network namespace).
--greeting-delay holds back the 220 greeting, as servers with a greet pause do.
--stall-after-ehlo answers EHLO and then never answers MAIL FROM.
--session-log appends a line "open" to FILE as each connection is taken and "close" as the
client closes it (or it ends otherwise), in the order the server saw them."""

import argparse
import asyncio
import email
import email.header
import email.policy
import os
import socket
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


def decoded_header(message, name):
    return str(email.header.make_header(email.header.decode_header(message[name] or "")))


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.compat32)
        body = message.get_payload(decode=True) or b""
        charset = message.get_content_charset() or "ascii"
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": "\n".join(envelope.rcpt_tos),
            "raw": raw.decode("latin-1"),
            "subject": decoded_header(message, "Subject"),
            "from": decoded_header(message, "From"),
            "to": decoded_header(message, "To"),
            "content_type": message.get_content_type(),
            "charset": charset,
            "body": body.decode(charset, errors="replace"),
            "headers": "\n".join(message.keys()),
        }
        self.count += 1
        name = os.path.join(self.folder, f"{self.count:04d}")
        os.mkdir(name + ".tmp")
        for field, text in record.items():
            path = os.path.join(name + ".tmp", field)
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(text)
        os.rename(name + ".tmp", name)  # readers never see half a message
        return "250 OK"


class StallingSink(Sink):
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await asyncio.Event().wait()  # never set: the client gets no answer


class SinkSMTP(SMTP):
    def __init__(self, *args, greeting_delay, session_log, **kwargs):
        super().__init__(*args, **kwargs)
        self.greeting_delay = greeting_delay
        self.session_log = session_log
        self.greeted = False
        self.ended = False

    def log_session(self, event):
        if self.session_log:
            with open(self.session_log, "a", encoding="ascii") as out:
                out.write(event + "\n")

    def connection_made(self, transport):
        self.log_session("open")
        super().connection_made(transport)

    # A connection ends for the log when the client closes it: the server itself lets go of it
    # a few turns of its loop later, by which time the client may have opened the next one.
    def eof_received(self):
        self.log_end()
        return super().eof_received()

    def connection_lost(self, error):
        self.log_end()
        super().connection_lost(error)

    def log_end(self):
        if not self.ended:
            self.ended = True
            self.log_session("close")

    async def push(self, status):
        if not self.greeted and self.greeting_delay:  # the first line is the 220 greeting
            await asyncio.sleep(self.greeting_delay)
        self.greeted = True
        await super().push(status)


class SinkController(Controller):
    def __init__(self, handler, greeting_delay, **kwargs):
        super().__init__(handler, **kwargs)
        self.greeting_delay = greeting_delay
        self.session_log = None

    def factory(self):  # one server object per connection
        if not self.greeting_delay and not self.session_log:
            return super().factory()
        return SinkSMTP(self.handler, greeting_delay=self.greeting_delay,
                        session_log=self.session_log, **self.SMTP_kwargs)


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--greeting-delay", type=float, default=0.0)
    parser.add_argument("--stall-after-ehlo", action="store_true")
    parser.add_argument("--session-log")
    args = parser.parse_args()
    sink = (StallingSink if args.stall_after_ehlo else Sink)(args.folder)
    port = args.port or free_port(args.address)
    controller = SinkController(sink, args.greeting_delay, hostname=args.address, port=port)
    controller.start()
    # Only from here: start() opens and closes a connection of its own to see the server up.
    controller.session_log = args.session_log
    print(f"PORT {controller.port}", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
