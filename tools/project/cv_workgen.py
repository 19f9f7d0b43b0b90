#!/usr/bin/env python3
"""The work generator daemon: turns splitter output into work units.

Every folder under work/ that holds a splitter manifest (<rec>_manifest.csv,
written last, so its work units are complete) is a recording. Its work units
are created in manifest order with create_work whenever fewer than --ready
results of the app wait unsent. A work unit is named after its file; a name
the database already holds is never created again, so a restart anywhere
(here, in create_work, in the database) doubles nothing. The manifest stays
beside the work units for the catalogue.

Estimates come from the sizing table (processor seconds against the work
unit's bytes, README "Sizing work units"): rsc_fpops_est = seconds x p_fpops,
rsc_fpops_bound = 10 x that, at least --min-bound-s seconds of the host."""
import argparse
import csv
import glob
import math
import os
import signal
import subprocess
import sys
import time

import cvproject

# (datasize bytes, CPU seconds) at fft_len 8192, 32 DM indices, short buffer half the data.
SIZING = [(65536, 0.29), (262144, 3.48), (1048576, 165.22)]
PLANNING_S = 1.0  # FFT plans of a first run in a fresh slot


def cpu_seconds(nbytes):
    """Log-log interpolation of the sizing table, extended at both ends."""
    pts = SIZING
    i = 0 if nbytes <= pts[1][0] else 1
    (x0, y0), (x1, y1) = pts[i], pts[i + 1]
    k = math.log(y1 / y0) / math.log(x1 / x0)
    return y0 * (max(nbytes, 1) / x0) ** k + PLANNING_S


def recordings():
    """(folder, manifest) of every complete split, oldest first."""
    found = []
    for m in glob.glob(os.path.join(cvproject.ROOT, 'work', '*', '*_manifest.csv')):
        found.append((os.path.getmtime(m), os.path.dirname(m), m))
    return [(d, m) for _, d, m in sorted(found)]


def manifest_files(folder, manifest):
    """The work unit files a manifest lists, in its order. Names are checked:
    the manifest picks nothing outside its folder."""
    out = []
    with open(manifest, newline='') as f:
        for row in csv.reader(f):
            if not row or not row[0].endswith('.wu'):
                continue  # the header line
            name = row[0]
            if not cvproject.SAFE_NAME.match(name):
                cvproject.log('skipping unsafe name %r in %s' % (name, manifest))
                continue
            out.append((name[:-3], os.path.join(folder, name)))
    return out


class generator:
    def __init__(self, args):
        self.args = args
        self.db = cvproject.connect()
        self.appid = cvproject.query(self.db, 'SELECT id FROM app WHERE name=%s', ('corvane',))[0][0]

    def unsent(self):
        return cvproject.query(
            self.db, 'SELECT COUNT(*) FROM result WHERE appid=%s AND server_state=2',
            (self.appid,))[0][0]

    def exists(self, name):
        return bool(cvproject.query(self.db, 'SELECT id FROM workunit WHERE name=%s', (name,)))

    def create(self, name, path):
        fname = os.path.basename(path)
        nbytes = os.path.getsize(path)
        est = cpu_seconds(nbytes) * self.args.p_fpops
        bound = max(10 * est, self.args.min_bound_s * self.args.p_fpops)
        run = lambda cmd: subprocess.run(cmd, cwd=cvproject.ROOT, check=True,
                                         stdout=subprocess.DEVNULL)
        # stage_file keeps a file already staged with the same content.
        run(['bin/stage_file', '--copy', path])
        run(['bin/create_work', '--appname', 'corvane', '--wu_name', name,
             '--wu_template', 'templates/corvane_in', '--result_template', 'templates/corvane_out',
             '--rsc_fpops_est', '%.4g' % est, '--rsc_fpops_bound', '%.4g' % bound,
             '--delay_bound', str(self.args.delay_bound), fname])
        cvproject.log('created %s (%d bytes, est %.3g, bound %.3g)' % (name, nbytes, est, bound))

    def one_pass(self):
        """Creates work until --ready results wait; returns the number created."""
        want = self.args.ready - self.unsent()
        made = 0
        for folder, manifest in recordings():
            for name, path in manifest_files(folder, manifest):
                if made >= want or cvproject.stop_requested():
                    return made
                if self.exists(name):
                    continue
                self.create(name, path)
                made += 1
        return made


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--ready', type=int, default=int(os.environ.get('CV_WORKGEN_READY', '20')),
                   help='unsent results to keep ready (default 20)')
    p.add_argument('--p-fpops', type=float, default=4e9, help="a typical host's benchmark")
    p.add_argument('--min-bound-s', type=float, default=600,
                   help='least run time allowed a task on a typical host (default 600 s)')
    p.add_argument('--delay-bound', type=int, default=3600, help='seconds a host has (default 3600)')
    p.add_argument('--sleep', type=float, default=5, help='seconds between passes')
    p.add_argument('--once', action='store_true', help='one pass, then exit')
    p.add_argument('-d', type=int, default=2, help='debug level (ignored; BOINC daemons take it)')
    args = p.parse_args()
    # BOINC's bin/stop signals its daemons: nothing is half done between
    # create_work calls, so exit at once.
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(0))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    g = generator(args)
    while True:
        try:
            g.one_pass()
        except Exception as e:  # the database went away: reconnect and go on
            cvproject.log('pass failed: %s' % e)
            time.sleep(args.sleep)
            g = generator(args)
        if args.once or cvproject.stop_requested():
            return 0
        time.sleep(args.sleep)


if __name__ == '__main__':
    sys.exit(main())
