// GUPPI RAW recordings: a sequence of blocks, each an ASCII header of
// 80-character cards ("KEYWORD = value", ended by an END card) and a payload
// of 8-bit complex dual-polarisation samples, channel-major: channel 0's
// samples, then channel 1's, ...; per sample pol 0 (re, im), pol 1 (re, im).
// With DIRECTIO = 1 the header and the payload are each padded to a multiple
// of 512 bytes, as the direct-I/O writers lay them out.
#ifndef CV_GUPPI_H
#define CV_GUPPI_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace guppi {

constexpr std::size_t kCardBytes = 80;
constexpr std::size_t kMaxCards = 4096;                // a header of more is refused
constexpr long long kMaxBlockBytes = 1LL << 30;        // BLOCSIZE bound
constexpr long kMaxChannels = 65536;
constexpr int kSampleBytes = 4;                        // 2 pols x (re, im) x 8 bits
// Plausible complex sample rates of one channel, and sky frequencies (MHz):
// outside them a header is damaged, whatever its keys agree on.
constexpr double kMinSampleRate = 1e3, kMaxSampleRate = 1e10;
constexpr double kMaxObsFreq = 1e6;

// The cards of one header, in file order; string values without their quotes.
struct header {
    std::vector<std::pair<std::string, std::string>> cards;
    std::size_t bytes = 0;  // header length in the file, END card and padding included

    // The last value of key; false when absent.
    bool find(const std::string& key, std::string& value) const;
};

// Reads one header starting at the current position of f. Returns 1 when a
// header was read (f then stands at its payload), 0 at a clean end of file
// (no byte left), -1 with a one-line reason in error.
int read_header(FILE* f, header& h, std::string& error);

// The same on bytes in memory (for the fuzz target and tests): consumes at
// most n bytes from data.
int parse_header(const char* data, std::size_t n, header& h, std::string& error);

// The values of one block header that the splitter uses, checked.
struct block_info {
    long long blocsize = 0;     // payload bytes
    long nchan = 0;             // OBSNCHAN
    int npol = 0;               // NPOL as written (2 or 4, the same layout)
    double obsfreq = 0;         // MHz, centre of the band
    double obsbw = 0;           // MHz, negative when channels run downward
    double chan_bw = 0;         // MHz, signed like obsbw
    double sample_rate = 0;     // complex samples per second per channel
    long long overlap = 0;      // samples a block repeats from the next one
    long long ntime = 0;        // samples per channel per block
    long long pktidx = 0;
    long long piperblk = 0;     // PKTIDX step per block when the header says (else 0)
    long long pktsize = 0;      // PKTSIZE, bytes per packet (0: absent); PKTIDX x PKTSIZE
                                //   is then the block's byte offset in the stream
    long stt_imjd = 0;          // start: MJD day,
    double stt_sec = 0;         //   seconds of that day (STT_SMJD + STT_OFFS)
    double ra_hours = 0, dec_deg = 0;
    bool position_known = true;  // false: no RA_STR/DEC_STR nor RA/DEC (ra, dec 0)
    bool directio = false;
    std::string src_name, telescope, frontend;

    // Centre frequency of channel c, MHz.
    double chan_freq(long c) const { return obsfreq - obsbw / 2 + (static_cast<double>(c) + 0.5) * chan_bw; }
    // Payload bytes in the file, padding included.
    long long payload_span() const { return directio ? (blocsize + 511) / 512 * 512 : blocsize; }
    // Samples per channel in one packet (PKTSIZE present).
    long long packet_samples() const { return pktsize / (static_cast<long long>(nchan) * kSampleBytes); }
};

// Checks a header and fills info; false with a one-line reason naming the
// key. sample_rate > 0 is the user's rate (complex samples per second per
// channel), taken instead of CHAN_BW, OBSBW and TBIN, which then only give
// the direction of the band.
bool interpret(const header& h, block_info& info, std::string& error, double sample_rate = 0);

// Whether b describes the same stream as a (layout, frequencies, rate, start,
// source); false with the first key that differs.
bool same_stream(const block_info& a, const block_info& b, std::string& error);

// "hh:mm:ss.s" (hours) or "+dd:mm:ss.s" (degrees) as a number; false when
// it is not one.
bool parse_sexagesimal(const std::string& text, double& value);

// One header card "KEY     = value" padded to 80 characters (a string value
// is quoted); values longer than a card are cut.
std::string card(const std::string& key, const std::string& value, bool quoted);
// A number card in the fixed format: the value right-aligned in columns 11-30.
std::string number_card(const std::string& key, const std::string& value);
std::string end_card();

}  // namespace guppi

#endif
