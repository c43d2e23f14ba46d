#!/usr/bin/env python3
"""Turns the measurements of bench/run into a table and a verdict.

Usage: report.py RESULTS_DIR [--report-only] [--into FILE]

Prints a Markdown table of every figure beside its target (also written to
RESULTS_DIR/summary.md) and exits 1 when a target is missed, unless
--report-only is given. Times are medians of all the runs that hyperfine
made of a command, pooled over the rounds. With --into, the table and the
machine's description also replace what stands between the two marker
lines of FILE (bench/README.md), so that the page shows one run.
"""
import glob
import json
import os
import re
import statistics
import sys

MIB_KIB = 1024
# name, title, the most velquarn's median may be of curl's
TIME_CASES = [
    ('models', 'models list, 4 KiB', 1.0),
    ('big16', 'reply of 16 MiB', 1.0),
    ('big17', 'reply of 17 MiB (16 MiB written)', 1.0),
    ('gzip', 'gzip reply, 20 MiB decoded (16 MiB written)', 1.0),
    ('https-models', 'HTTPS models list, 4 KiB', 0.40),
    ('https-big16', 'HTTPS reply of 16 MiB', 1.0),
    # The CA bundle is parsed here, as curl parses it on every HTTPS run.
    ('https-bundle', 'HTTPS models list, authority in the CA bundle only',
     None),
]
MEMORY_CASES = [(name, title) for name, title, _ in TIME_CASES]
# The steps of an HTTPS run, each timed with everything before it.
BREAKDOWN_STEPS = [
    ('bare', 'process start and library loading'),
    ('initialised', 'libcurl and OpenSSL initialised, '
                    'trust store chosen'),
    ('plain-http', 'connection, request and reply (plain HTTP)'),
    ('https', 'TLS: context, handshake, certificate check'),
]
# The static program: name, title, what it is compared with, the most its
# median may be of that one's.
STATIC_TIME_CASES = [
    ('models', 'models list, 4 KiB', 'curl', 0.30),
    ('https-models', 'HTTPS models list, 4 KiB', 'curl', 0.25),
    ('big16', 'reply of 16 MiB', 'velquarn', 1.0),
    ('gzip', 'gzip reply, 20 MiB decoded (16 MiB written)', 'velquarn', 1.0),
]
STATIC_MEMORY_LIMIT = 0.6  # of curl's peak
# With bench/run --static-before: the cases where the static program may
# not be slower than the one before (the others are shown).
STATIC_BEFORE_LIMITS = {'https-models': 1.0}
FIRST_BYTE_LIMIT_MS = 50.0
FLAT_LIMIT_KIB = 1024
PROMPT_RUN_LIMIT_KIB = 32 * MIB_KIB
# The lines of bench/README.md between which --into writes the table.
TABLE_BEGIN = '<!-- bench/run table: begin -->'
TABLE_END = '<!-- bench/run table: end -->'


class Report:

    def __init__(self):
        self.rows = []
        self.missed = []

    def section(self, title):
        self.rows.append(None)
        self.rows.append((f'**{title}**', '', '', '', '', ''))

    def row(self, measure, ours, theirs, figure, target, met):
        """`met` is True, False, or None for a figure without a target."""
        verdict = {True: 'yes', False: '**no**', None: '-'}[met]
        self.rows.append((measure, ours, theirs, figure, target, verdict))
        if met is False:
            self.missed.append(measure)

    def markdown(self):
        head = ('Measure', 'velquarn', 'reference', 'figure', 'target', 'met')
        lines = ['| ' + ' | '.join(head) + ' |',
                 '|' + '---|' * len(head)]
        for row in self.rows:
            if row is not None:
                lines.append('| ' + ' | '.join(row) + ' |')
        return '\n'.join(lines) + '\n'


def read(path):
    with open(path) as f:
        return f.read().strip()


def pooled_times(results, pattern):
    """Every run's time in seconds, by command name, over all rounds."""
    times = {}
    for path in sorted(glob.glob(os.path.join(results, pattern))):
        with open(path) as f:
            for result in json.load(f)['results']:
                times.setdefault(result['command'], []).extend(result['times'])
    return times


def ms(seconds):
    return f'{seconds * 1000:.1f} ms'


def mib(kib):
    return f'{kib / MIB_KIB:.1f} MiB'


def spread(label, run):
    """One line of detail: the runs of one command."""
    return (f'{label:20} runs {len(run):3}'
            f'  median {ms(statistics.median(run)):>9}'
            f'  mean {ms(statistics.mean(run)):>9}'
            f' ± {ms(statistics.stdev(run)):>8}  min {ms(min(run)):>9}')


def round_ratios(results, name):
    """velquarn's median over curl's, round by round: how much the ratio
    moves with the machine's load."""
    ratios = []
    for path in glob.glob(os.path.join(results, f'timing/{name}-*.json')):
        with open(path) as f:
            medians = {result['command']: result['median']
                       for result in json.load(f)['results']}
        ratios.append(medians['velquarn'] / medians['curl'])
    return ratios


def timing(report, results, details):
    report.section('Time (median of all runs; ratio by round in brackets)')
    for name, title, limit in TIME_CASES:
        times = pooled_times(results, f'timing/{name}-*.json')
        ours = statistics.median(times['velquarn'])
        theirs = statistics.median(times['curl'])
        ratio = ours / theirs
        rounds = round_ratios(results, name)
        reference = 'curl --compressed' if name == 'gzip' else 'curl'
        report.row(f'{title}, vs {reference}', ms(ours), ms(theirs),
                   f'{ratio:.2f} ({min(rounds):.2f}-{max(rounds):.2f})',
                   'shown' if limit is None else f'≤ {limit:.2f}',
                   None if limit is None else ratio <= limit)
        for command in ('velquarn', 'curl'):
            details.append(spread(f'{name} {command}', times[command]))


def memory(report, results):
    report.section('Peak memory (maximum resident set size)')

    def kib(name):
        return int(read(os.path.join(results, 'memory', name)))

    for name, title in MEMORY_CASES:
        ours, theirs = kib(f'velquarn-{name}'), kib(f'curl-{name}')
        report.row(title, mib(ours), mib(theirs), f'{ours / theirs:.2f}',
                   '≤ curl', ours <= theirs)
    small, large = kib('velquarn-big1'), kib('velquarn-big16')
    report.row('flat: reply of 1 MiB against 16 MiB', mib(small), '',
               f'{large - small:+d} KiB at 16 MiB',
               f'within {FLAT_LIMIT_KIB} KiB',
               abs(large - small) <= FLAT_LIMIT_KIB)
    prompt = kib('velquarn-responses-1mib-prompt')
    report.row('responses, 1 MiB prompt from stdin', mib(prompt), '', '',
               f'< {mib(PROMPT_RUN_LIMIT_KIB)}',
               prompt < PROMPT_RUN_LIMIT_KIB)


def startup(report, results, details):
    report.section('Start-up, beside a bare program linked the same way')
    times = pooled_times(results, 'startup/startup-*.json')
    bare = statistics.median(times['bare'])
    commands = (('help', '--help'), ('no-key', 'models without a key'))
    for name, title in commands:
        ours = statistics.median(times[name])
        report.row(f'{title}, time vs bare', ms(ours), ms(bare),
                   f'{ours / bare:.2f}', 'shown', None)
    for command, run in times.items():
        details.append(spread(f'start-up {command}', run))

    traces = {}
    path = os.path.join(results, 'startup', 'traces.tsv')
    for line in read(path).splitlines():
        name, config, sockets = line.split('\t')
        traces[name] = (int(config), int(sockets))

    def syscalls(name):
        return read(os.path.join(results, 'startup', f'syscalls-{name}'))

    for name, title in commands:
        config, sockets = traces[name]
        report.row(f'{title}: OpenSSL configuration files opened, sockets',
                   f'{config}, {sockets}', '',
                   f'{syscalls(name)} system calls '
                   f'(bare: {syscalls("bare")})', '0, 0',
                   config == 0 and sockets == 0)
    config, sockets = traces['models']
    # No run reads OpenSSL's configuration (trust.h): the control shows
    # the sockets alone.
    report.row('control, models with a key: the same counts',
               f'{config}, {sockets}', '',
               f'{syscalls("models")} system calls', '0, > 0',
               config == 0 and sockets > 0)


def round_cpu_times(results, name):
    """User and system time of one step, the mean of each round: the
    machine's load moves them far less than the wall time."""
    times = []
    for path in glob.glob(os.path.join(results, f'breakdown/{name}-*.json')):
        with open(path) as f:
            for result in json.load(f)['results']:
                times.append(result['user'] + result['system'])
    return times


def breakdown(report, results, details):
    report.section('Where an HTTPS run of models spends its time '
                   '(each step timed with all before it)')
    medians = {}
    cpu = {}
    for name, _ in BREAKDOWN_STEPS:
        run = pooled_times(results, f'breakdown/{name}-*.json')[name]
        medians[name] = statistics.median(run)
        cpu[name] = statistics.median(round_cpu_times(results, name))
        details.append(spread(f'step {name}', run))
    total, total_cpu = medians['https'], cpu['https']
    before, before_cpu = 0.0, 0.0
    for name, title in BREAKDOWN_STEPS:
        share, share_cpu = medians[name] - before, cpu[name] - before_cpu
        report.row(title, ms(share), f'{ms(medians[name])} in all',
                   f'{share / total:.0%}; CPU {ms(share_cpu)}, '
                   f'{share_cpu / total_cpu:.0%}', 'shown', None)
        before, before_cpu = medians[name], cpu[name]

    opens = {}
    path = os.path.join(results, 'breakdown', 'bundle-opens.tsv')
    for line in read(path).splitlines():
        name, bundle, hashed = line.split('\t')
        opens[name] = (int(bundle), int(hashed))
    ours, theirs = opens['velquarn'], opens['curl']
    report.row('HTTPS models: the bundle opened, hashed certificates opened',
               f'{ours[0]}, {ours[1]}', f'curl {theirs[0]}, {theirs[1]}',
               '', 'bundle 0, hashed > 0', ours[0] == 0 and ours[1] > 0)
    fallback = opens['velquarn-bundle']
    report.row('control, authority in the bundle only: the same counts',
               f'{fallback[0]}, {fallback[1]}', '', '', 'bundle 1',
               fallback[0] == 1)


# Parts of one run by the functions whose inclusive instruction counts
# measure them (callgrind_annotate --inclusive=yes). The libraries are
# stripped, so the parts are told apart at their public entry points.
INSTRUCTION_PARTS = [
    ('process start and library loading', ['_dl_start', '_dl_init']),
    ('libcurl and OpenSSL initialised',
     ['curl_global_init']),
    ('TLS context and random generator set up', ['SSL_CTX_new',
                                                 'RAND_status']),
    ('CA bundle parsed', ['X509_STORE_load_file']),
    ('TLS handshake and certificate check', ['SSL_connect',
                                             '-X509_STORE_load_file']),
    ('clean-up at exit', ['exit']),
]


def inclusive_counts(path):
    """Instructions by function name, and the program's total."""
    counts = {}
    total = None
    line_pattern = re.compile(r'^\s*([\d,]+) \([^)]*\)\s+(\S+)')
    for line in read(path).splitlines():
        found = line_pattern.match(line)
        if not found:
            continue
        count = int(found.group(1).replace(',', ''))
        where = found.group(2)
        if where == 'PROGRAM':
            total = count
            continue
        # "file:function" or "???:function"; keep the first count seen,
        # the function's own (recursive entries carry a quote mark).
        name = where.rsplit(':', 1)[-1]
        counts.setdefault(name, count)
    return counts, total


def instructions(report, results):
    report.section('One HTTPS run of models in instructions (callgrind)')
    parts = {}
    totals = {}
    for name in ('velquarn', 'curl'):
        path = os.path.join(results, 'breakdown', f'callgrind-{name}.txt')
        counts, total = inclusive_counts(path)
        totals[name] = total
        rows = []
        for title, functions in INSTRUCTION_PARTS:
            value = 0
            for function in functions:
                sign = -1 if function.startswith('-') else 1
                value += sign * counts.get(function.lstrip('-'), 0)
            rows.append((title, value))
        rows.append(('everything else (the request and reply among it)',
                     total - sum(value for _, value in rows)))
        parts[name] = rows

    def millions(count):
        return f'{count / 1e6:.1f} M'

    for (title, ours), (_, theirs) in zip(parts['velquarn'], parts['curl']):
        report.row(title, millions(ours), f'curl {millions(theirs)}',
                   f'{ours / totals["velquarn"]:.0%} of velquarn\'s',
                   'shown', None)
    ratio = totals['velquarn'] / totals['curl']
    report.row('instructions in all', millions(totals['velquarn']),
               f'curl {millions(totals["curl"])}', f'{ratio:.2f}', 'shown',
               None)


# Parts of the static program's HTTPS run, by the functions that measure
# them (its symbols are all there). libcurl checks that the random
# generator is seeded before it makes its TLS context, which sets the
# generator up. A title that starts with "of which" is a part of the row
# before it.
STATIC_INSTRUCTION_PARTS = [
    ('libcurl and OpenSSL initialised', ['curl_global_init']),
    ('random generator first set up (seeding, provider fetches)',
     ['RAND_status']),
    ('TLS context set up', ['SSL_CTX_new_ex']),
    ('TLS handshake but the chain check (key exchange, the server\'s '
     'certificate read and its signature checked)',
     ['SSL_do_handshake', '-X509_verify_cert']),
    ('chain check', ['X509_verify_cert']),
    ('of which the anchor read from the hashed directory',
     ['X509_LOOKUP_by_subject_ex']),
    ('clean-up at exit', ['exit']),
]


def static_program(report, results, details):
    report.section('The static program (build-linux-x86_64), beside curl '
                   'and this build (median of all runs; by round in '
                   'brackets)')
    for name, title, reference, limit in STATIC_TIME_CASES:
        times = pooled_times(results, f'static/{name}-*.json')
        ours = statistics.median(times['static'])
        theirs = statistics.median(times[reference])
        rounds = []
        for path in glob.glob(os.path.join(results, f'static/{name}-*.json')):
            with open(path) as f:
                medians = {result['command']: result['median']
                           for result in json.load(f)['results']}
            rounds.append(medians['static'] / medians[reference])
        report.row(f'static, {title}, vs {reference}', ms(ours), ms(theirs),
                   f'{ours / theirs:.2f} ({min(rounds):.2f}-'
                   f'{max(rounds):.2f})', f'≤ {limit:.2f}',
                   ours / theirs <= limit)
        other = 'velquarn' if reference == 'curl' else 'curl'
        report.row(f'static, {title}, vs {other}', ms(ours),
                   ms(statistics.median(times[other])),
                   f'{ours / statistics.median(times[other]):.2f}', 'shown',
                   None)
        if 'static-before' in times:
            before = statistics.median(times['static-before'])
            limit = STATIC_BEFORE_LIMITS.get(name)
            report.row(f'static, {title}, vs the static program before',
                       ms(ours), ms(before), f'{ours / before:.2f}',
                       'shown' if limit is None else f'≤ {limit:.2f}',
                       None if limit is None else ours / before <= limit)
        details.append(spread(f'static {name}', times['static']))
        memory = int(read(os.path.join(results, 'memory', f'static-{name}')))
        curl = int(read(os.path.join(results, 'memory', f'curl-{name}')))
        report.row(f'static, {title}: peak memory', mib(memory), mib(curl),
                   f'{memory / curl:.2f}', f'≤ {STATIC_MEMORY_LIMIT:.2f}',
                   memory / curl <= STATIC_MEMORY_LIMIT)
    counts, total = inclusive_counts(
        os.path.join(results, 'breakdown', 'callgrind-static.txt'))
    accounted = 0
    for title, functions in STATIC_INSTRUCTION_PARTS:
        value = 0
        for function in functions:
            sign = -1 if function.startswith('-') else 1
            value += sign * counts.get(function.lstrip('-'), 0)
        if not title.startswith('of which'):
            accounted += value
        report.row(f'static HTTPS models: {title}', f'{value / 1e6:.1f} M',
                   '', f'{value / total:.0%}', 'shown', None)
    report.row('static HTTPS models: everything else, and in all',
               f'{(total - accounted) / 1e6:.1f} M', f'{total / 1e6:.1f} M',
               f'{(total - accounted) / total:.0%}', 'shown', None)
    before = os.path.join(results, 'breakdown', 'callgrind-static-before.txt')
    if os.path.exists(before):
        _, before_total = inclusive_counts(before)
        report.row('static HTTPS models, instructions, vs the static program before',
                   f'{total / 1e6:.1f} M', f'{before_total / 1e6:.1f} M',
                   f'{total / before_total:.2f}', 'shown', None)


def first_byte(report, results):
    report.section('Streaming')
    with open(os.path.join(results, 'first_byte.json')) as f:
        result = json.load(f)
    delay = result.get('delay_ms')
    before_rest = result.get('before_rest') is True
    met = (delay is not None and delay <= FIRST_BYTE_LIMIT_MS and before_rest
           and result['status'] == 0 and result['body_intact'])
    report.row('first piece on stdout (a pipe) after the server sent it',
               'never' if delay is None else f'{delay:.1f} ms', '',
               'before the rest' if before_rest else 'not before the rest',
               f'≤ {FIRST_BYTE_LIMIT_MS:.0f} ms', met)


def checks(report, results):
    report.section('Output')
    for line in read(os.path.join(results, 'checks.tsv')).splitlines():
        name, figure, target, met = line.split('\t')
        report.row(name, figure, '', '', target, met == '1')


def write_into(path, text):
    """Replaces the lines between TABLE_BEGIN and TABLE_END of `path` by
    `text`; the markers stay. Fails when either marker is missing."""
    with open(path) as f:
        page = f.read()
    begin = page.find(TABLE_BEGIN)
    end = page.find(TABLE_END)
    if begin < 0 or end < begin:
        sys.exit(f'report.py: {path} lacks the lines {TABLE_BEGIN} and '
                 f'{TABLE_END}')
    begin += len(TABLE_BEGIN)
    with open(path, 'w') as f:
        f.write(page[:begin] + '\n' + text + page[end:])


def main():
    results = sys.argv[1]
    options = sys.argv[2:]
    report_only = '--report-only' in options
    into = None
    if '--into' in options:
        position = options.index('--into') + 1
        if position >= len(options):
            sys.exit('report.py: --into needs a file')
        into = options[position]
    report = Report()
    details = []
    timing(report, results, details)
    memory(report, results)
    startup(report, results, details)
    breakdown(report, results, details)
    instructions(report, results)
    static_program(report, results, details)
    first_byte(report, results)
    checks(report, results)

    text = report.markdown()
    meta = read(os.path.join(results, 'meta.txt'))
    with open(os.path.join(results, 'summary.md'), 'w') as f:
        f.write(f'{text}\n```\n{meta}\n' + '\n'.join(details) + '\n```\n')
    if into is not None:
        write_into(into, f'{text}\n```\n{meta}\n```\n')
    print(text)
    print(meta)
    print('\n'.join(details))
    if report.missed:
        print('\nmissed: ' + '; '.join(report.missed))
        if not report_only:
            return 1
    else:
        print('\nevery target met')
    return 0


if __name__ == '__main__':
    sys.exit(main())
