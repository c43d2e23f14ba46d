#!/usr/bin/env python3
"""Writes the reply files of bench/run into the directory given.

models.json is a models list of about 4 KiB; big1.json, big16.json and
big17.json hold 1 MiB, 16 MiB (exactly 16,777,216 bytes) and 17 MiB of
model entries; big20.json.gz is gzip-coded and decodes to big20.json,
20 MiB; prompt.txt is a prompt of exactly 1 MiB (1,048,576 bytes), the
most that the program reads from standard input. The bytes are the same on
every run.
"""
import gzip
import os
import sys

MIB = 1024 * 1024


def entry(i):
    # Ids that differ in more than a counter, so that gzip has work to do.
    tag = (i * 2654435761) % 4294967296
    return ('{"id":"velquarn-%d-%08x","object":"model","created":%d,'
            '"owned_by":"velquarn"}' % (i, tag, 1700000000 + i * 37))


def models_list(size):
    """A models list of exactly `size` bytes (cut short for the large
    ones: its end is not JSON, which the tools do not care about)."""
    parts = ['{"object":"list","data":[']
    length = len(parts[0])
    i = 0
    while length < size:
        piece = ('' if i == 0 else ',') + entry(i)
        parts.append(piece)
        length += len(piece)
        i += 1
    return ''.join(parts).encode()[:size]


def small_list():
    """A well-formed models list of about 4 KiB."""
    entries = ','.join(entry(i) for i in range(44))
    return ('{"object":"list","data":[' + entries + ']}\n').encode()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)

    write('models.json', small_list())
    write('big1.json', models_list(MIB))
    write('big16.json', models_list(16 * MIB))
    write('big17.json', models_list(17 * MIB))
    big20 = models_list(20 * MIB)
    write('big20.json', big20)
    write('big20.json.gz', gzip.compress(big20, compresslevel=6, mtime=0))
    line = b'Summarise the following line of text, please.\n'
    write('prompt.txt', (line * (MIB // len(line) + 1))[:MIB])


if __name__ == '__main__':
    main()
