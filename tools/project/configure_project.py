#!/usr/bin/env python3
"""Turns the project make_project made into Corvane's: the app, its daemons
and the server settings a quorum of two needs. Run once, in the project
folder, as the project's user: configure_project.py PROJECT_ROOT [VALIDATOR]

VALIDATOR: "framework" (default), cv_validator, BOINC's validator framework
with tools/validate/ linked in; or "script", BOINC's script_validator
starting cv_validate for every result and pair (some 20 times the cost)."""
import sys
import xml.etree.ElementTree as ET

VALIDATORS = {
    # Entries in one result only are confirmed by a replica search with the
    # project's own search client (bin/corvane).
    'framework': 'cv_validator -d 2 --app corvane --replica {root}/bin/corvane',
    'script': ('script_validator -d 2 --app corvane'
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


def configure(root, validator):
    tree = ET.parse(root + '/config.xml')
    config = tree.getroot().find('config')
    # Two replicas of one work unit never go to one volunteer: the validator
    # would compare a host with itself.
    for tag, value in [('one_result_per_user_per_wu', '1'), ('one_result_per_host_per_wu', '1'),
                       ('max_wus_in_progress', '4'), ('min_sendwork_interval', '0'),
                       ('daily_result_quota', '500'), ('report_grace_period', '60')]:
        e = config.find(tag)
        if e is None:
            e = sub(config, tag)
        e.text = value
    daemons = tree.getroot().find('daemons')
    have = {d.findtext('cmd') for d in daemons.findall('daemon')}
    for cmd in (VALIDATORS[validator].format(root=root), ASSIMILATOR, WORKGEN, REPORT):
        if cmd not in have:
            sub(sub(daemons, 'daemon'), 'cmd', cmd)
    tree.write(root + '/config.xml')

    ptree = ET.parse(root + '/project.xml')
    if not any(a.findtext('name') == 'corvane' for a in ptree.getroot().findall('app')):
        app = sub(ptree.getroot(), 'app')
        sub(app, 'name', 'corvane')
        sub(app, 'user_friendly_name', 'Corvane')
    ptree.write(root + '/project.xml')


if __name__ == '__main__':
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in VALIDATORS):
        sys.exit('usage: configure_project.py PROJECT_ROOT [framework|script]')
    configure(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else 'framework')
