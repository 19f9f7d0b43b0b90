// The maker and the summary as programs: options, reproducibility, the
// injected pulse's dispersion convention, and a default work unit searched
// by the real client.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <fftw3.h>

#include "cv_client.h"
#include "fileio_fixture.h"

using namespace fileio_test;

namespace {

// The tests run inside the temporary folder, so the programs and the checks share files by plain
// relative names.
class FileToolsTest : public WorkFolder {
protected:
    // The options go into the command line as they are, so callers can add shell redirections such
    // as "> help.txt" to them.
    std::string mkwu(const std::string& opts) { return bin("cv_mkwu") + " " + opts; }
};

TEST_F(FileToolsTest, HelpDocumentsEveryOption) {
    ASSERT_EQ(run(mkwu("--help > help.txt")), 0);
    const std::string help = read_file("help.txt");
    // The entries are literal pieces of the help text, formulas included. Rewording the help means
    // changing this list too.
    for (const char* opt :
         {"--out", "--raw-out", "--name", "--encoding", "--seed", "--datasize", "--fft-len", "--dm-low", "--dm-high",
          "--dm-chunk-large", "--dm-chunk-small", "--max-coadd", "--fold-buf-bytes-short", "--high-pass",
          "--ffa-threshold", "--threshold LEVEL=VALUE", "--receiver-s4-id", "--receiver-name", "--ra0", "--ra1",
          "--dec0", "--dec1", "--jd0", "--jd1", "--nsamples", "--bits-per-sample", "--length", "--no-length",
          "--pulse dm=D,sign=S,pos=SAMPLE,width=W,amp=A", "--train dm=D,sign=S,period=P,width=W,amp=A,phase=PH",
          "exp(i*pi*dm*f^2/(1+0.00176*f))", "conj(c) for sign +1", "noise rms per", "dm-pc=X", "--guppi FILE",
          "--nchan N", "--npol 2|4", "--signal-chan C", "--block-samples N", "--overlap N", "--obsfreq MHZ",
          "--chan-bw MHZ", "--blocks-per-file N", "--drop-blocks", "--directio", "--chirp-ratio R",
          "S = (2/pi) amp^2 / (1 + amp^2 w / dm)", "--dm-pc X", "Exit status"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

TEST_F(FileToolsTest, BadOptionsAreRefused) {
    // In order: no options, an unknown option, a value that is not a number, an unknown encoding,
    // a sign other than 1 or -1, an unknown pulse key, a threshold without LEVEL=VALUE, and an
    // option without its value.
    for (const char* opts : {"", "--out x --bogus 1", "--out x --fft-len abc", "--out x --encoding x-nothing",
                             "--out x --pulse dm=3,sign=2", "--out x --pulse foo=1", "--out x --threshold 3",
                             "--out x --datasize"}) {
        EXPECT_EQ(run(mkwu(std::string(opts) + " 2> err.txt")), 2) << opts;
        // The message has to start with the program's name; rfind with position 0 looks nowhere
        // else.
        EXPECT_EQ(read_file("err.txt").rfind("cv_mkwu: ", 0), 0u) << opts;
    }
}

TEST_F(FileToolsTest, SameSeedSameFileOtherSeedOtherData) {
    // The trailing blank separates these options from the ones appended below.
    const std::string opts = "--datasize 4096 --pulse pos=5000 --train period=700 ";
    ASSERT_EQ(run(mkwu(opts + "--seed 5 --out a.dat --raw-out a.raw")), 0);
    // Also covers the "--option=value" spelling, which must give the same file as the spelling
    // with a blank.
    ASSERT_EQ(run(mkwu(opts + "--seed=5 --out=b.dat")), 0);
    ASSERT_EQ(run(mkwu(opts + "--seed 6 --out c.dat --raw-out c.raw")), 0);
    EXPECT_EQ(read_file("a.dat"), read_file("b.dat"));
    // Compares the raw samples and not the work unit files, so that a difference in header text
    // alone could not pass.
    EXPECT_NE(read_file("a.raw"), read_file("c.raw"));
    // About half of the bits are set in noise.
    const std::string raw = read_file("a.raw");
    long ones = 0;
    for (unsigned char c : raw) ones += __builtin_popcount(c);
    // With 4096 bytes, or 32768 bits, the share of set bits scatters by about 0.0028 in pure
    // noise, so 0.02 leaves some seven standard deviations.
    EXPECT_NEAR(static_cast<double>(ones) / (raw.size() * 8.0), 0.5, 0.02);
}

TEST_F(FileToolsTest, DataElementForm) {
    // 3000 bytes make 1000 groups of 3, each coded as 4 characters: 4000 characters, or 62 * 64 +
    // 32. The leading line feed and the 63 line ends add 64, which gives the length of 4064.
    ASSERT_EQ(run(mkwu("--out a.dat --datasize 3000")), 0);
    const std::string text = read_file("a.dat");
    // 1000 groups: a leading LF, 62 full lines of 64 and one of 32, each with its LF.
    EXPECT_NE(text.find("\n<data length=4064 encoding=\"x-velmaroc\">\n"), std::string::npos);
    // Nine characters: the line feed before the tag, the seven of the tag and the line feed after
    // it.
    EXPECT_EQ(text.substr(text.size() - 9), "\n</data>\n");
    // Without the length, encoding has to follow directly after the element name.
    ASSERT_EQ(run(mkwu("--out b.dat --datasize 3000 --no-length --encoding x-hex")), 0);
    EXPECT_NE(read_file("b.dat").find("\n<data encoding=\"x-hex\">"), std::string::npos);
}

// Unpacks 1-bit samples as the search does: bit 2m real, 2m+1 imaginary of
// sample 4k+m, set = +1.
std::vector<std::complex<double>> unpack(const std::string& raw, size_t first, size_t n) {
    // The caller must keep first + n within four times raw.size(), as there is no range check.
    // Sample 5, for example, is in byte 1 with m = 1, so bit 2 holds its real and bit 3 its
    // imaginary part; a byte of 0x04 gives (+1, -1).
    std::vector<std::complex<double>> out(n);
    for (size_t i = 0; i < n; i++) {
        size_t t = first + i;
        unsigned char b = static_cast<unsigned char>(raw[t / 4]);
        int m = static_cast<int>(t % 4);
        out[i] = {(b >> (2 * m)) & 1 ? 1.0 : -1.0, (b >> (2 * m + 1)) & 1 ? 1.0 : -1.0};
    }
    return out;
}

// Power of the de-dispersed chunk, as the search computes it: spectrum times
// c (sign +1) or conj(c) (sign -1), noise mean 1.
std::vector<double> dedispersed_power(const std::vector<std::complex<double>>& x, double dm, int sign) {
    // Transforms forward, turns the phase of each bin and transforms back, all in the one buffer.
    // A dm of 0 leaves the phases alone and gives the plain power, which the caller uses for
    // comparison.
    const int n = static_cast<int>(x.size());
    fftwf_complex* buf = fftwf_alloc_complex(n);
    // Both plans are made before the buffer is filled, so planning cannot disturb the samples
    // whatever planner flag is used.
    fftwf_plan fwd = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_1d(n, buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; i++) {
        buf[i][0] = static_cast<float>(x[i].real());
        buf[i][1] = static_cast<float>(x[i].imag());
    }
    fftwf_execute(fwd);
    for (int j = 0; j < n; j++) {
        // Frequency in cycles per sample. The upper half of the bins holds the negative
        // frequencies: with n = 4096, bin 3072 gives 0.75 and becomes -0.25.
        double f = static_cast<double>(j) / n;
        if (j >= n / 2) f -= 1;
        // For dm 264 and f = -0.25 this is pi * 16.5 / 0.99956, about 51.86 radians. It has to
        // stay the same formula the maker's help states.
        double ph = 3.141592653589793 * dm * f * f / (1 + 0.00176 * f);
        // The factor has magnitude 1, so it moves power in time without changing the total. The
        // wrong sign spreads a pulse further instead of gathering it.
        std::complex<double> c(std::cos(ph), sign > 0 ? std::sin(ph) : -std::sin(ph));
        std::complex<double> v = std::complex<double>(buf[j][0], buf[j][1]) * c;
        buf[j][0] = static_cast<float>(v.real());
        buf[j][1] = static_cast<float>(v.imag());
    }
    fftwf_execute(inv);
    std::vector<double> p(n);
    // FFTW does not scale, so the two transforms multiply amplitudes by n and powers by n * n. A
    // sample of (+-1, +-1) has power 2; dividing by 2 * n * n brings the mean to 1.
    for (int i = 0; i < n; i++)
        p[i] = (static_cast<double>(buf[i][0]) * buf[i][0] + static_cast<double>(buf[i][1]) * buf[i][1]) /
               (2.0 * n * n);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(buf);
    return p;
}

// at + w must not go beyond the end of p. For noise with mean 1 the sum is about w.
double window_sum(const std::vector<double>& p, size_t at, size_t w) {
    double s = 0;
    for (size_t i = at; i < at + w; i++) s += p[i];
    return s;
}

// The injected pulse comes back into focus exactly at its DM and sign, at
// its position, with the de-dispersion the search applies.
TEST_F(FileToolsTest, InjectedPulseRefocusesAtItsDmAndSign) {
    // These must agree with the numbers written out in the option string below. The dispersion
    // delay is about dm * f, up to 132 samples either way for dm 264, so a chunk of 4096 holds the
    // whole smeared pulse.
    const size_t n = 4096, pos = 70000, width = 16;
    for (int sign : {1, -1}) {
        const std::string opt = "--pulse dm=264,sign=" + std::to_string(sign) + ",pos=70000,width=16,amp=3";
        ASSERT_EQ(run(mkwu("--out wu.dat --raw-out raw.bin " + opt)), 0);
        const std::string raw = read_file("raw.bin");
        // Four samples a byte make 131072 samples, so the chunk read next, from 67952 up to 72048,
        // lies inside the data.
        ASSERT_EQ(raw.size(), 32768u);
        // Starting n / 2 before the pulse puts its first sample at index n / 2 = 2048 of the
        // chunk.
        std::vector<std::complex<double>> x = unpack(raw, pos - n / 2, n);
        std::vector<double> right = dedispersed_power(x, 264, sign);
        std::vector<double> wrong = dedispersed_power(x, 264, -sign);
        std::vector<double> none = dedispersed_power(x, 0, 1);
        const double focused = window_sum(right, n / 2, width);
        EXPECT_GT(focused, 16 + 10 * 4.0) << "sign " << sign;  // noise: mean 16, sd 4
        EXPECT_GT(focused, 2 * window_sum(wrong, n / 2, width)) << "sign " << sign;
        EXPECT_GT(focused, 2 * window_sum(none, n / 2, width)) << "sign " << sign;
        // No other 16-sample window of the chunk comes close.
        for (size_t at = 0; at + width <= n; at += width) {
            // Leaves out the windows at 2032, 2048 and 2064, the pulse's own and its neighbours,
            // into which some of its power may spill. As 2048 is a multiple of 16, the pulse fills
            // one window of this grid.
            if (at + width <= n / 2 - width || at >= n / 2 + 2 * width) {
                EXPECT_LT(window_sum(right, at, width), focused / 2) << "sign " << sign << " at " << at;
            }
        }
    }
}

TEST_F(FileToolsTest, DefaultWorkUnitIsSearchedToTheEnd) {
    // The name matters: the client is started below without options and looks for its input in the
    // working folder.
    ASSERT_EQ(run(mkwu("--out in.dat")), 0);
    ASSERT_EQ(run(bin("corvane") + " > out.txt 2> err.txt"), 0) << read_file("stderr.txt");
    const std::string text = read_file("pulse.out");
    EXPECT_EQ(text.rfind("<corvane_output>\n", 0), 0u);
    // Guards the next line, where a shorter text would make the start position wrap around and
    // substr throw. 18 is the length of the closing tag with its line feed.
    ASSERT_GE(text.size(), 18u);
    EXPECT_EQ(text.substr(text.size() - 18), "</corvane_output>\n");
    ASSERT_EQ(run(bin("cv_summary") + " pulse.out > summary.txt"), 0);
    const std::string summary = read_file("summary.txt");
    EXPECT_NE(summary.find("(finished)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Work unit: cv_mkwu_test"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Best pulse per coadd level:"), std::string::npos) << summary;
}

TEST_F(FileToolsTest, SummaryCountsAndRanksTheSignals) {
    std::strcpy(client.header.name, "wu_sum");
    cv_state().max_coadd = 2;
    // Even numbers give single pulses and odd ones repeating pulses, so there are three and two.
    std::vector<cv_signal> list = {make_signal(0, false), make_signal(1, true), make_signal(2, false),
                                   make_signal(3, true), make_signal(4, false)};
    // The strengths are set out of order, so that the list's own order cannot pass for a ranking.
    // The 90 is at coadd level 2 and the others at level 0, and the three rank the same by power
    // and by significance.
    list[0].peak_power = 30;
    list[2].peak_power = 90;
    list[4].peak_power = 60;
    list[1].num_std_devs = 8;
    list[3].num_std_devs = 12;
    client.outfile.write(list);
    // --top 2 applies to each kind on its own: two of the three single pulses are shown and both
    // repeating ones.
    ASSERT_EQ(run(bin("cv_summary") + " --top 2 pulse.out > s.txt"), 0);
    std::string s = read_file("s.txt");
    EXPECT_NE(s.find("(unfinished)"), std::string::npos) << s;
    EXPECT_NE(s.find("Work unit: wu_sum"), std::string::npos) << s;
    EXPECT_NE(s.find("Single pulses: 3\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Repeating pulses: 2\n"), std::string::npos) << s;
    // The two strongest single pulses, strongest first; the weakest is cut.
    size_t p90 = s.find("power      90.0000"), p60 = s.find("power      60.0000");
    EXPECT_NE(p90, std::string::npos) << s;
    EXPECT_LT(p90, p60) << s;
    EXPECT_EQ(s.find("power      30.0000"), std::string::npos) << s;
    EXPECT_LT(s.find("12.000 sigma"), s.find("8.000 sigma")) << s;
    // The best pulses are written by complete(), so an unfinished file has none to show.
    EXPECT_EQ(s.find("Best pulse per coadd level"), std::string::npos) << s;

    // Completes the file written above, so the counts must stay the same: the best pulses are not
    // to be added to the signals.
    client.outfile.complete();
    ASSERT_EQ(run(bin("cv_summary") + " pulse.out > s.txt"), 0);
    s = read_file("s.txt");
    EXPECT_NE(s.find("(finished)"), std::string::npos) << s;
    EXPECT_NE(s.find("Single pulses: 3\n"), std::string::npos) << s;
    // With max_coadd 2 the levels are 0 and 1, and no best pulse was recorded for level 1.
    EXPECT_NE(s.find("  level  1: none\n"), std::string::npos) << s;
}

// A wide block's power is the sum of its samples: raw power favours wide
// levels. Ranked by significance, as the catalogue ranks them, a narrow
// pulse far out in its tail comes before a wide one barely above its mean.
TEST_F(FileToolsTest, SummaryRanksSinglePulsesBySignificanceNotPower) {
    // The sum of 256 samples of mean 1 has a standard deviation of 16, which is where (400 - 256)
    // / 16 = 9 comes from. Ranked by raw power, this pulse would wrongly come first.
    std::vector<cv_signal> list = {make_signal(0, false), make_signal(2, false)};
    list[0].scale = 8;  // 256 samples: mean 256, 9 standard deviations at 400
    list[0].peak_power = 400;
    list[1].scale = 0;  // one sample: e^-60, beyond 10 sigma
    list[1].peak_power = 60;
    client.outfile.write(list);
    // With room for a single line, the one shown tells which pulse ranks first.
    ASSERT_EQ(run(bin("cv_summary") + " --top 1 pulse.out > s.txt"), 0);
    const std::string s = read_file("s.txt");
    // The pattern ends after "10.", so it fixes the whole sigmas and leaves the decimals open.
    EXPECT_NE(s.find("power      60.0000    10."), std::string::npos) << s;
    EXPECT_EQ(s.find("power     400.0000"), std::string::npos) << s;
}

// Seconds and pc/cm^3 from the header's sample rate and centre frequency,
// else from the search's design point; which coadd levels found nothing;
// no sigma for single pulses.
TEST_F(FileToolsTest, SummaryCountsInTheWorkUnitsOwnUnits) {
    std::vector<cv_signal> list = {make_signal(0, false), make_signal(2, false), make_signal(1, true)};
    list[0].peak_bin = 125000;  // 0.1 s at 1.25e6 samples/s, 0.05 s at 2.5e6
    list[1].scale = 2;
    list[2].scale = 3;
    list[2].period = 100;  // 800 samples
    // One round of the test: the header's sample rate and centre frequency, and three pieces of
    // text the summary must then contain. Zero in the header stands for a value not given and
    // leads to the defaults.
    struct c {
        double rate, freq;
        const char* units;
        const char* single;
        const char* period;
    };
    // 18.3 x (1.25 / 2.5)^2 x (1420 / 710)^3 = 36.6 DM indices per pc/cm3.
    const c cases[] = {
        {1.25e6, 710, "Units: 1.25e+06 samples/s (header), centre 710 MHz (header): 36.6 DM indices per pc/cm3",
         "dm    260 (   7.104 pc/cm3)  scale  0 (     1 samples)  peak_bin   125000 ( 100.0000 ms)",
         "period     100.0000 (800.00 samples, 640.000 us)"},
        {0, 0, "Units: 2.5e+06 samples/s (default), centre 1420 MHz (default): 18.3 DM indices per pc/cm3",
         "dm    260 (  14.208 pc/cm3)  scale  0 (     1 samples)  peak_bin   125000 (  50.0000 ms)",
         "period     100.0000 (800.00 samples, 320.000 us)"},
    };
    // The same signals are written in both rounds, so the differing figures come from the header
    // alone. DM 260 is 260 / 36.6 = 7.104 pc/cm3 in the first and 260 / 18.3 = 14.208 in the
    // second; 800 samples last 640 or 320 microseconds.
    for (const c& x : cases) {
        // Starts from a fresh header so that nothing set in the previous round carries over.
        client.header = workunit_header();
        std::strcpy(client.header.name, "wu_units");
        client.header.recorder_cfg.rec.sample_rate = x.rate;
        client.header.receiver_cfg.rec.center_freq = x.freq;
        // The level count is set both in the header and in the shared state; the state's value
        // decides how many best pulses complete() writes.
        client.header.analysis_cfg.rec.max_coadd = 4;
        cv_state().max_coadd = 4;
        client.outfile.write(list);
        client.outfile.complete();
        ASSERT_EQ(run(bin("cv_summary") + " pulse.out > s.txt"), 0);
        const std::string s = read_file("s.txt");
        // The single pulses are at levels 0 and 2. The repeating one at level 3 is not counted
        // among them, so 1 and 3 are the empty levels.
        for (const char* want : {x.units, x.single, x.period, "Single pulses per coadd level: 0:1 1:0 2:1 3:0\n",
                                 "  levels that found nothing: 1 3\n"})
            EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
        EXPECT_EQ(s.find("-100.000"), std::string::npos) << s;
    }
}

TEST_F(FileToolsTest, MakerTakesTheDmInPcCm3) {
    // 10 pc/cm3 is 183 DM indices at the work unit's 2.5e6 samples/s and 1420 MHz.
    ASSERT_EQ(run(mkwu("--out a.dat --raw-out a.raw --pulse dm=183,amp=4 --train dm=183,period=500")), 0);
    ASSERT_EQ(run(mkwu("--out b.dat --raw-out b.raw --pulse dm-pc=10,amp=4 --train dm-pc=10,period=500")), 0);
    EXPECT_EQ(read_file("a.raw"), read_file("b.raw"));
    // Here --dm-pc stands alone and has to serve both the pulse and the train, neither of which
    // names a dm.
    ASSERT_EQ(run(mkwu("--out d.dat --raw-out d.raw --dm-pc 10 --pulse amp=4 --train period=500")), 0);
    EXPECT_EQ(read_file("a.raw"), read_file("d.raw"));
    // Changes the pulse alone, from 10 to 11, and expects other data; otherwise the equal files
    // above could also come from a value that is ignored.
    ASSERT_EQ(run(mkwu("--out c.dat --raw-out c.raw --pulse dm-pc=11,amp=4 --train dm-pc=10,period=500")), 0);
    EXPECT_NE(read_file("a.raw"), read_file("c.raw"));
    // A negative or unreadable DM, a polarisation count other than 2 or 4, a signal channel equal
    // to the channel count, an overlap of 8192 and a zero bandwidth all have to end as usage
    // errors.
    for (const char* opts : {"--out x --pulse dm-pc=-1", "--out x --pulse dm-pc=abc", "--out x --dm-pc -2", "--guppi x --npol 3",
                             "--guppi x --nchan 2 --signal-chan 2", "--guppi x --overlap 8192", "--guppi x --chan-bw 0"}) {
        EXPECT_EQ(run(mkwu(std::string(opts) + " 2> err.txt")), 2) << opts;
        EXPECT_EQ(read_file("err.txt").rfind("cv_mkwu: ", 0), 0u) << opts;
    }
}

// Exit status 1 stands for a file that cannot be used, and 2 for a command line without a file.
TEST_F(FileToolsTest, SummaryRefusesMissingOrForeignFiles) {
    EXPECT_EQ(run(bin("cv_summary") + " nothing.out 2> err.txt"), 1);
    EXPECT_EQ(read_file("err.txt"), "cv_summary: cannot open nothing.out: No such file or directory\n");
    write_file("other.txt", "hello\n");
    EXPECT_EQ(run(bin("cv_summary") + " other.txt 2> err.txt"), 1);
    EXPECT_NE(read_file("err.txt").find("is not a result file"), std::string::npos);
    EXPECT_EQ(run(bin("cv_summary") + " 2> err.txt"), 2);
}

}  // namespace
