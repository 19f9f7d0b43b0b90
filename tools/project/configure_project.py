#!/usr/bin/env python3
"""Turns the project make_project made into Corvane's: the app, its daemons
and the server settings a quorum of two needs. Run in the project
folder, as the project's user, when the project is made and at every start
(a project made before gets this version's settings):

    configure_project.py [--spot-check FRACTION] PROJECT_ROOT [VALIDATOR]

VALIDATOR: "framework" (default), cv_validator, BOINC's validator framework
with tools/validate/ linked in; or "script", BOINC's script_validator
starting cv_validate for every result and pair (some 20 times the cost);
without it, the one the project was made with. FRACTION: the share of
canonical results whose strongest entries the project's own search client
confirms before they count (default 1, every one)."""
import sys
import xml.etree.ElementTree as ET

# The validators log at BOINC's normal level (3): why a result is invalid,
# each replica search and spot check with its cost.
VALIDATORS = {
    # Confirmed by a replica search with the project's own search client
    # (bin/corvane): entries in one result only, and (spot checks, against accounts that
    # return the same forgery) the canonical result's strongest entries.
    'framework': 'cv_validator -d 3 --app corvane --replica {root}/bin/corvane --spot_check {spot}',
    'script': ('script_validator -d 3 --app corvane'
               ' --init_script "cv_validate_init files"'
               ' --compare_script "cv_validate_compare files files2"'),
}
ASSIMILATOR = 'script_assimilator -d 2 --app corvane --script "cv_assimilate wu_id files"'
WORKGEN = 'cv_workgen'
REPORT = 'cv_report_daemon'


def sub(parent, tag, text=None):
    e = ET.SubElement(parent, tag)
    if text is not None:
        e.text = text
    return e


def configure(root, validator=None, spot='1'):
    tree = ET.parse(root + '/config.xml')
    config = tree.getroot().find('config')
    daemons = tree.getroot().find('daemons')
    if validator is None:  # the one the project was made with
        cmds = [d.findtext('cmd') or '' for d in daemons.findall('daemon')]
        validator = 'script' if any(c.startswith('script_validator') for c in cmds) else 'framework'
    # Two replicas of one work unit never go to one volunteer: the validator
    # would compare a host with itself.
    # Uploads carry the scheduler's certificate: a host can write only the
    # files of its own results, each at most its max_nbytes; a finished upload
    # is made read-only, so it is never overwritten or appended to (the
    # handler logs a host that tries).
    for tag in ('ignore_upload_certificates', 'dont_generate_upload_certificates'):
        for e in config.findall(tag):
            config.remove(e)
    for tag, value in [('one_result_per_user_per_wu', '1'), ('one_result_per_host_per_wu', '1'),
                       ('max_wus_in_progress', '4'), ('min_sendwork_interval', '0'),
                       ('daily_result_quota', '500'), ('report_grace_period', '60'),
                       ('fuh_set_completed_permission', '0440')]:
        e = config.find(tag)
        if e is None:
            e = sub(config, tag)
        e.text = value
    # One entry per program: a project made before keeps its daemons, with
    # this version's command lines.
    wanted = [VALIDATORS[validator].format(root=root, spot=spot), ASSIMILATOR, WORKGEN, REPORT]
    programs = {c.split()[0] for c in wanted}
    for d in daemons.findall('daemon'):
        if (d.findtext('cmd') or '').split()[:1] and d.findtext('cmd').split()[0] in programs:
            daemons.remove(d)
    for cmd in wanted:
        sub(sub(daemons, 'daemon'), 'cmd', cmd)
    tree.write(root + '/config.xml')

    ptree = ET.parse(root + '/project.xml')
    if not any(a.findtext('name') == 'corvane' for a in ptree.getroot().findall('app')):
        app = sub(ptree.getroot(), 'app')
        sub(app, 'name', 'corvane')
        sub(app, 'user_friendly_name', 'Corvane')
    ptree.write(root + '/project.xml')


def spot_fraction(text):
    try:
        f = float(text)
    except ValueError:
        f = -1
    if not 0 <= f <= 1:
        sys.exit('configure_project.py: the spot-check fraction must be a number from 0 to 1, not %r' % text)
    return '%g' % f


if __name__ == '__main__':
    args = sys.argv[1:]
    spot = '1'
    if len(args) >= 2 and args[0] == '--spot-check':
        spot = spot_fraction(args[1])
        args = args[2:]
    if len(args) not in (1, 2) or (len(args) == 2 and args[1] not in VALIDATORS):
        sys.exit('usage: configure_project.py [--spot-check FRACTION] PROJECT_ROOT [framework|script]')
    configure(args[0], args[1] if len(args) == 2 else None, spot)
