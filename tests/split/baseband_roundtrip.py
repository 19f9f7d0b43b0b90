"""GUPPI RAW recordings through the baseband package, for the splitter's tests.

  read FILE          reads FILE with baseband and prints what it found:
                     "rate HZ", "start MJD_DAY SECONDS", "sideband +1|-1",
                     "cards standard" when the first header's cards pass the
                     FITS card check (else the keys that fail),
                     one "frame N OFFSET_SAMPLES" per block, and "samples
                     equal" when the samples of every block baseband decodes
                     equal the payloads decoded here by the documented layout
                     (channel-major; per sample pol 0 re, im, pol 1 re, im).
  rewrite IN OUT [--drop K]...
                     writes OUT with baseband's own GUPPI header and frame
                     writer from the blocks of IN (read by baseband), leaving
                     out blocks K: the same samples, times and keys as IN as
                     baseband spells them (NPOL 4, no DIRECTIO, TBIN, a
                     HIERARCH card).
"""
import sys
import warnings

warnings.simplefilter("ignore")

import numpy as np  # noqa: E402
import astropy.units as u  # noqa: E402
from baseband import guppi  # noqa: E402


def frames(path):
    with guppi.open(path, "rb") as fr:
        while True:
            try:
                yield fr.read_frame(memmap=False)
            except EOFError:
                return


def own_payloads(path):
    """The payload of every block, decoded by the documented layout."""
    raw = open(path, "rb").read()
    pos, out = 0, []
    while pos < len(raw):
        cards = {}
        while True:
            card = raw[pos:pos + 80].decode("ascii")
            pos += 80
            if card.startswith("END"):
                break
            if card[8] == "=":
                cards[card[:8].strip()] = card[10:].split("/")[0].strip().strip("'").strip()
        if cards.get("DIRECTIO", "0") not in ("0", ""):
            pos = (pos + 511) // 512 * 512
        size = int(cards["BLOCSIZE"])
        nchan = int(cards["OBSNCHAN"])
        block = np.frombuffer(raw[pos:pos + size], dtype=np.int8).reshape(nchan, -1, 2, 2)
        out.append((int(cards.get("OVERLAP", 0)), block[..., 0] + 1j * block[..., 1]))
        pos += size
        if cards.get("DIRECTIO", "0") not in ("0", ""):
            pos = (pos + 511) // 512 * 512
    return out


def read(path):
    with guppi.open(path, "rb") as fr:
        h = fr.read_header()
    rate = h.sample_rate.to_value(u.Hz)
    print("rate %.9g" % rate)
    print("start %d %.9f" % (h["STT_IMJD"], h["STT_SMJD"] + float(h["STT_OFFS"])))
    print("sideband %+d" % (1 if h.sideband else -1))
    bad = []
    for card in h.cards:
        try:
            card.verify("exception")
        except Exception:
            bad.append(card.keyword)
    print("cards %s" % (" ".join(bad) if bad else "standard"))
    mine = own_payloads(path)
    equal = True
    for n, f in enumerate(frames(path)):
        print("frame %d %d" % (n, round(f.header.offset.to_value(u.s) * rate)))
        # baseband: (samples, pol, chan); here (chan, samples, pol).
        equal = equal and np.array_equal(f.data, mine[n][1].transpose(1, 2, 0))
    print("samples %s" % ("equal" if equal and len(mine) == n + 1 else "differ"))


def rewrite(src, dst, drop):
    with guppi.open(dst, "wb") as fw:
        for n, f in enumerate(frames(src)):
            if n in drop:
                continue
            h = f.header
            header = guppi.GUPPIHeader.fromvalues(
                BACKEND="GUPPI", TELESCOP=h["TELESCOP"], FRONTEND=h["FRONTEND"], SRC_NAME=h["SRC_NAME"],
                OBSFREQ=h["OBSFREQ"], CHAN_BW=h["CHAN_BW"], RA_STR=h["RA_STR"], DEC_STR=h["DEC_STR"],
                bps=8, complex_data=True, nchan=h.nchan, npol=2,
                sample_rate=h.sample_rate * (1 if h.sideband else -1),
                pktsize=h["PKTSIZE"], overlap=h.overlap, payload_nbytes=h.payload_nbytes,
                start_time=h.start_time, offset=h.offset)
            header["HIERARCH EXTRA_KEY"] = 1
            fw.write_frame(f.data, header)


def main(argv):
    if len(argv) == 2 and argv[0] == "read":
        read(argv[1])
    elif len(argv) >= 3 and argv[0] == "rewrite":
        drop = {int(argv[i + 1]) for i in range(3, len(argv), 2) if argv[i] == "--drop"}
        rewrite(argv[1], argv[2], drop)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
