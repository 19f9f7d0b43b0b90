#!/usr/bin/env python3
"""Checks a campaign's outcome in the project's database and the catalogue,
and prints its figures. Exit 0 when every check holds, 1 otherwise.

campaign_check.py --prefix REC --cheater USER_NAME --pulse S ... --train P ...
    --t0 EPOCH --cpu S --jd0 JD --rate HZ --signal-chan C [--min-cheats N]"""
import argparse
import glob
import json
import os
import sqlite3
import statistics
import subprocess
import sys

import cvproject


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--prefix', required=True)
    p.add_argument('--cheater', required=True)
    p.add_argument('--pulse', type=float, action='append', default=[], help='injected pulse, s from start')
    p.add_argument('--train', type=float, action='append', default=[], help='injected period, samples')
    p.add_argument('--t0', type=float, required=True)
    p.add_argument('--cpu', type=float, required=True, help='server processor seconds used')
    p.add_argument('--jd0', type=float, required=True)
    p.add_argument('--rate', type=float, required=True)
    p.add_argument('--signal-chan', type=int, required=True)
    p.add_argument('--min-cheats', type=int, default=1)
    a = p.parse_args()
    if not cvproject.SAFE_NAME.match(a.prefix):
        sys.exit('campaign_check: unsafe prefix')
    db = cvproject.connect()
    q = lambda sql, args=(): cvproject.query(db, sql, args)
    failures = []

    def check(ok, what):
        print('%-4s %s' % ('ok' if ok else 'FAIL', what))
        if not ok:
            failures.append(what)

    like = a.prefix.replace('_', '\\_') + '\\_%'
    wus = q('SELECT id, name, create_time, assimilate_state, canonical_resultid, error_mask '
            'FROM workunit WHERE name LIKE %s ORDER BY id', (like,))
    check(len(wus) > 0, '%d work units created' % len(wus))
    check(len({w[1] for w in wus}) == len(wus), 'no work unit created twice')
    check(all(w[3] == 2 for w in wus), 'every work unit assimilated (%d of %d)'
          % (sum(w[3] == 2 for w in wus), len(wus)))
    good = [w for w in wus if w[4]]
    check(len(good) == len(wus), 'every work unit has a canonical result (%d failed)' % (len(wus) - len(good)))
    cheater = q('SELECT id FROM user WHERE name=%s', (a.cheater,))
    cheater_id = cheater[0][0] if cheater else -1
    results = q('SELECT r.id, r.workunitid, r.userid, r.outcome, r.validate_state, r.granted_credit, r.name '
                'FROM result r JOIN workunit w ON w.id = r.workunitid WHERE w.name LIKE %s', (like,))
    by_wu = {}
    for r in results:
        by_wu.setdefault(r[1], []).append(r)
    # Returned by the cheater: a success, or one init refused (validate error).
    cheats = [r for r in results if r[2] == cheater_id and r[3] in (1, 6)]
    check(len(cheats) >= a.min_cheats, 'the cheating host returned %d forged results' % len(cheats))
    check(all(r[4] == 2 for r in cheats), 'every forged result invalid (%d of %d)'
          % (sum(r[4] == 2 for r in cheats), len(cheats)))
    check(all(r[5] == 0 for r in cheats), 'no credit for forged results')
    honest_valid = [r for r in results if r[2] != cheater_id and r[4] == 1]
    check(all(r[5] > 0 for r in honest_valid), 'credit for every valid honest result (%d)' % len(honest_valid))
    canon = {w[0]: w[4] for w in wus}
    canon_user = {r[0]: r[2] for r in results}
    check(all(canon_user.get(c) != cheater_id for c in canon.values() if c), 'no forged result canonical')
    cheated_wus = {r[1] for r in cheats}
    check(all(sum(1 for r in by_wu[w] if r[3] == 1 and r[4] == 1 and r[2] != cheater_id) >= 2 for w in cheated_wus
              if canon.get(w)),
          'another replica sent and returned for each of the %d work units a forgery reached' % len(cheated_wus))

    cat = sqlite3.connect(os.path.join(cvproject.ROOT, 'catalog', 'catalog.sqlite'))
    rows = cat.execute("SELECT wu_name, source FROM results WHERE wu_name LIKE ? ESCAPE '\\'", (like,)).fetchall()
    names = [r[0] for r in rows]
    check(len(names) == len(set(names)) == len(good), 'catalogue: each of the %d work units stored once (%d rows)'
          % (len(good), len(names)))
    # Every row is the kept canonical result of its work unit, and no
    # canonical result is forged (above): the forgeries never reached it.
    kept = {os.path.realpath(os.path.join(cvproject.ROOT, 'results', w[1] + '.out')) for w in good}
    check(all(os.path.realpath(r[1]) in kept for r in rows), 'catalogue holds only the canonical results')
    runs = {}
    assim_t = {}
    with open(os.path.join(cvproject.ROOT, 'catalog', 'assimilated.csv')) as f:
        for line in f:
            parts = line.strip().split(',')
            if len(parts) >= 4 and parts[1].startswith(a.prefix + '_'):
                runs[parts[1]] = runs.get(parts[1], 0) + 1
                assim_t.setdefault(parts[1], float(parts[3]))

    # Injections in the catalogue, as its list gives them: one candidate per
    # event, wherever (polarisations, overlapping work units) it was seen.
    listed = subprocess.run([os.path.join(cvproject.ROOT, 'bin', 'cv_catalog'), 'list', '--db',
                             os.path.join(cvproject.ROOT, 'catalog', 'catalog.sqlite'), '--format', 'json'],
                            stdout=subprocess.PIPE, check=True).stdout
    cands = json.loads(listed)
    found_p = 0
    for t in a.pulse:
        jd = a.jd0 + t / 86400.0
        hits = [c for c in cands if c['kind'] == 'single' and abs(c['mjd'] + 2400000.5 - jd) * 86400 < 0.005]
        found_p += bool(hits)
        print('     pulse at %.4f s: %d candidates (%s)'
              % (t, len(hits), ' '.join(str(c['seen_in']) for c in hits)))
    found_t = 0
    for per in a.train:
        hits = []
        for c in cands:
            if c['kind'] != 'train' or not c['period_ms']:
                continue
            ratio = c['period_ms'] * 1e-3 * a.rate / per
            if any(abs(ratio * m / n - 1) < 0.01 for n in range(1, 9) for m in range(1, 9)):
                hits.append(c)
        found_t += bool(hits)
        print('     train of period %g samples: %d candidates (periods %s samples)'
              % (per, len(hits), ' '.join('%.1f' % (c['period_ms'] * 1e-3 * a.rate) for c in hits)))
    print('     injections recovered: %d of %d pulses, %d of %d trains' % (found_p, len(a.pulse), found_t, len(a.train)))
    check(found_p + found_t > 0 or not (a.pulse or a.train), 'injections found in the catalogue')

    # Figures.
    lat = [assim_t[w[1]] - w[2] for w in wus if w[1] in assim_t]
    if lat:
        span = max(assim_t.values()) - min(w[2] for w in wus)
        print('figures:')
        print('  work units                      %d (%d results, %d forged)' % (len(wus), len(results), len(cheats)))
        print('  work units per hour end to end  %.0f (%.0f s from the first create_work to the last assimilation)'
              % (len(wus) * 3600 / span, span))
        print('  create_work to assimilation     median %.0f s, max %.0f s' % (statistics.median(lat), max(lat)))
        print('  server CPU per work unit        %.2f s (database, web server, CGI, daemons: %.1f s)'
              % (a.cpu / len(wus), a.cpu))
        print('  assimilator handler runs        %d for %d work units' % (sum(runs.values()), len(runs)))
    if failures:
        print('campaign: %d checks failed' % len(failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
