"""What the project's own daemons share: where the project is, its database
connection (every value bound by MySQLdb), and the names it accepts."""
import os
import re
import time
import xml.etree.ElementTree as ET

import MySQLdb

ROOT = os.environ.get('CV_PROJECT_ROOT') or os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# Work unit and file names the project creates: nothing a path or a shell
# could read as anything but one file name.
SAFE_NAME = re.compile(r'^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$')


def config():
    c = ET.parse(os.path.join(ROOT, 'config.xml')).getroot().find('config')
    return {k: c.findtext(k) or '' for k in ('db_name', 'db_user', 'db_passwd', 'db_host')}


def connect(attempts=60):
    """The project's database; waits out a database restart."""
    c = config()
    for i in range(attempts):
        try:
            db = MySQLdb.connect(host=c['db_host'], user=c['db_user'], passwd=c['db_passwd'],
                                 db=c['db_name'], autocommit=True)
            return db
        except MySQLdb.OperationalError:
            if i + 1 == attempts:
                raise
            time.sleep(2)


def query(db, sql, args=()):
    cur = db.cursor()
    cur.execute(sql, args)
    rows = cur.fetchall()
    cur.close()
    return rows


def stop_requested():
    return os.path.exists(os.path.join(ROOT, 'stop_daemons'))


def log(msg):
    print('%s %s' % (time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime()), msg), flush=True)
