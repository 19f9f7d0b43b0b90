// Signal restore: what the writer wrote comes back field by field, in order,
// and damaged files give what can be read.
#include <string>
#include <vector>

#include "cv_client.h"
#include "cv_outfile.h"
#include "cv_restore.h"
#include "fileio_fixture.h"

using namespace fileio_test;

namespace {

class RestoreTest : public WorkFolder {
protected:
    static std::vector<cv_signal> three() {
        return {make_signal(0, false), make_signal(1, true), make_signal(2, false)};
    }
    static std::vector<cv_signal> restore() {
        std::vector<cv_signal> list;
        read_signal_vector(list);
        return list;
    }
    static void expect_list(const std::vector<cv_signal>& got, const std::vector<cv_signal>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) expect_same_signal(got[i], want[i], "entry " + std::to_string(i));
    }
};

TEST_F(RestoreTest, UnfinishedFileGivesTheWrittenListInOrder) {
    const std::vector<cv_signal> list = three();
    client.outfile.write(list);
    expect_list(restore(), list);
}

TEST_F(RestoreTest, RestoredAndExtendedListIsWrittenRestoredFirst) {
    std::vector<cv_signal> list = three();
    client.outfile.write(list);
    std::vector<cv_signal> again = restore();
    again.push_back(make_signal(3, true));
    again.push_back(make_signal(4, false));
    client.outfile.write(again);
    list.push_back(make_signal(3, true));
    list.push_back(make_signal(4, false));
    expect_list(restore(), list);
}

TEST_F(RestoreTest, FinishedFileGivesListAndBestPulses) {
    cv_state().max_coadd = 3;
    // Levels without a pulse hold -inf, which the number reader cannot take
    // back; level 1 holds a recorded pulse.
    best_pulse_t& bp = cv_state().best_pulses[1];
    bp.fft_num = 3;
    bp.peak_bin = 77;
    bp.peak_power = 44.5;
    bp.scale = 1;
    bp.dm = 260;
    bp.period = 0;
    bp.num_std_devs = 8.5;
    bp.time_series_len = 2;
    bp.time_series[0] = 9;
    bp.time_series[1] = 250;
    const std::vector<cv_signal> list = three();
    client.outfile.write(list);
    client.outfile.complete();
    std::vector<cv_signal> got = restore();
    ASSERT_EQ(got.size(), 6u);
    expect_list({got.begin(), got.begin() + 3}, list);
    expect_same_signal(got[4], to_signal(cv_state().best_pulses[1]), "best pulse 1");
    EXPECT_EQ(got[4].time_series.data.size(), 64u);
}

TEST_F(RestoreTest, TwoElementsOnOneLine) {
    const std::vector<cv_signal> list = three();
    client.outfile.write(list);
    std::string text = read_file("pulse.out");
    // Join the end of the first element with the start of the second.
    size_t end = text.find("</cv_signal>\n");
    text.erase(end + std::strlen("</cv_signal>"), 1);
    write_file("pulse.out", text);
    expect_list(restore(), list);
}

TEST_F(RestoreTest, TwoElementsOnTheLastLineWithoutLineFeed) {
    std::string one = make_signal(0, false).print_xml(false, false, true, "cv_signal");
    std::string two = make_signal(1, true).print_xml(false, false, true, "cv_signal");
    for (std::string* t : {&one, &two})
        for (char& c : *t)
            if (c == '\n') c = ' ';
    // Both end on the file's last line, which has no line end: neither is kept.
    write_file("pulse.out", "<pulses>\n" + one + two);
    EXPECT_TRUE(restore().empty());
    // With a line end after them both are restored.
    write_file("pulse.out", "<pulses>\n" + one + two + "\n");
    expect_list(restore(), {make_signal(0, false), make_signal(1, true)});
}

TEST_F(RestoreTest, CutOffLastElementIsDropped) {
    const std::vector<cv_signal> list = three();
    client.outfile.write(list);
    const std::string text = read_file("pulse.out");
    const size_t last = text.rfind("<cv_signal>");
    // Cut anywhere inside the last element, with or without a final LF.
    for (size_t cut : {last + 1, last + 40, text.size() - 14, text.size() - 5}) {
        write_file("pulse.out", text.substr(0, cut));
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_list(restore(), {list[0], list[1]});
    }
}

TEST_F(RestoreTest, LastEndTagWithoutLineFeedEndsTheReading) {
    const std::vector<cv_signal> list = three();
    client.outfile.write(list);
    std::string text = read_file("pulse.out");
    text.pop_back();
    write_file("pulse.out", text);
    expect_list(restore(), {list[0], list[1]});
}

TEST_F(RestoreTest, EmptyOrForeignFileGivesEmptyList) {
    write_file("pulse.out", "");
    EXPECT_TRUE(restore().empty());
    write_file("pulse.out", "<corvane_output>\n<pulses>\n");
    EXPECT_TRUE(restore().empty());
}

TEST_F(RestoreTest, MissingFileSaysSoOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    std::vector<cv_signal> list = restore();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "No signal file pulse.out, signal vector will remain empty\n");
    EXPECT_TRUE(list.empty());
}

}  // namespace
