#!/usr/bin/env python3
"""Time to first byte through a pipe: is the reply streamed?

Starts a one-shot HTTP server on 127.0.0.1 that answers the first request
with the head of a 200 reply and the first piece of its body, waits one
second, then sends the rest. Runs the command given after "--" (in which
"{base}" stands for the server's base URL, also put in VELQUARN_BASE_URL),
reads its standard output through a pipe, and prints one JSON object: how
long after the first piece was sent it came out of the pipe, whether it
came out whole before the rest was sent, and whether the whole body came
out unchanged. Both times are taken from the same monotonic clock.

Usage: first_byte.py [--piece BYTES] [--rest BYTES] -- COMMAND ARGS...
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

PAUSE_SECONDS = 1.0


def body_of(size, mark):
    line = b'{"id":"velquarn-first-byte-%d","object":"model"},' % mark
    return (line * (size // len(line) + 1))[:size]


def serve(listener, first, rest, times):
    connection, _ = listener.accept()
    with connection:
        request = b''
        while b'\r\n\r\n' not in request:
            chunk = connection.recv(65536)
            if not chunk:
                return
            request += chunk
        head = (b'HTTP/1.1 200 OK\r\n'
                b'Content-Type: application/json\r\n'
                b'Content-Length: %d\r\n'
                b'Connection: close\r\n\r\n' % (len(first) + len(rest)))
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Taken before the send, so the delay measured is never too small.
        times['first_sent'] = time.monotonic()
        connection.sendall(head + first)
        time.sleep(PAUSE_SECONDS)
        times['rest_sent'] = time.monotonic()
        connection.sendall(rest)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--piece', type=int, default=1000)
    parser.add_argument('--rest', type=int, default=100000)
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command
    if not command:
        parser.error('no command given')

    first = body_of(args.piece, 1)
    rest = body_of(args.rest, 2)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    base = 'http://127.0.0.1:%d/v1' % listener.getsockname()[1]

    times = {}
    server = threading.Thread(target=serve,
                              args=(listener, first, rest, times),
                              daemon=True)
    server.start()
    environment = dict(os.environ, VELQUARN_BASE_URL=base)
    command = [word.replace('{base}', base) for word in command]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, env=environment)
    output = b''
    first_seen = None  # when the whole first piece had come out
    while True:
        chunk = os.read(child.stdout.fileno(), 65536)
        if not chunk:
            break
        output += chunk
        if first_seen is None and len(output) >= len(first):
            first_seen = time.monotonic()
    status = child.wait()
    server.join(timeout=5)
    listener.close()

    result = {'status': status, 'bytes': len(output),
              'body_intact': output == first + rest}
    if first_seen is not None and 'first_sent' in times:
        result['delay_ms'] = round((first_seen - times['first_sent']) * 1000,
                                   3)
        result['before_rest'] = ('rest_sent' in times
                                 and first_seen < times['rest_sent'])
    json.dump(result, sys.stdout)
    sys.stdout.write('\n')


if __name__ == '__main__':
    main()
