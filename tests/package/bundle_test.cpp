// The bundles of `make package`: their files, dynamic sections and XML (and
// the checker's verdict on damaged copies), the packaged x86-64 client with
// the Debian BOINC, FFTW and C++ libraries hidden against the development
// build, and the ARM64 client under qemu against the x86-64 one.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "package_util.h"

namespace {

using namespace cvtest;

struct Checked {
    Outcome outcome;
    std::string out, err;
};

Checked check_bundle(const std::string& dir, const std::string& platform) {
    TempDir logs("check");
    Checked c;
    c.outcome = run({"/bin/sh", package_tool("check_bundle.sh"), dir, platform}, "", 60, logs / "out", logs / "err");
    c.out = read_file(logs / "out");
    c.err = read_file(logs / "err");
    return c;
}

std::string tag_value(const std::string& xml, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const auto p = xml.find(open);
    if (p == std::string::npos) return "";
    const auto q = xml.find("</" + tag + ">", p);
    return xml.substr(p + open.size(), q - p - open.size());
}

class Bundle : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string why = bundle_missing(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// The checker's verdict (dynamic sections, platform, the files the XML
// names), the highest GLIBC_ version of each file, and the XML's values.
TEST_P(Bundle, IsSoundAndDescribedByItsXml) {
    const std::string platform = GetParam(), dir = bundle_dir(platform);
    const Checked c = check_bundle(dir, platform);
    std::cout << "check_bundle " << platform << ":\n" << c.out << c.err;
    ASSERT_TRUE(c.outcome.exited && c.outcome.status == 0) << c.outcome.describe() << "\n" << c.err;
    const auto floor_at = c.out.find("glibc floor ");
    ASSERT_NE(floor_at, std::string::npos) << c.out;
    const std::string floor = c.out.substr(floor_at + 12, c.out.find('\n', floor_at) - floor_at - 12);
    RecordProperty("glibc_floor_" + platform, floor);
    EXPECT_NE(read_file(dir + "/README").find("glibc " + floor + " or newer"), std::string::npos);
    EXPECT_NE(read_file(dir + "/README").find(platform), std::string::npos);

    const std::string info = read_file(dir + "/app_info.xml"), version = read_file(dir + "/version.xml");
    EXPECT_EQ(tag_value(info, "app_name"), "corvane");
    EXPECT_EQ(tag_value(info, "version_num"), std::to_string(CV_VERSION_NUM));
    EXPECT_EQ(tag_value(info, "platform"), platform);
    // api_version: the BOINC API the client is built with.
    const std::string api = tag_value(info, "api_version");
    EXPECT_NE(read_file(dir + "/libboinc_api.so.7").find("API_VERSION_" + api), std::string::npos) << api;
    EXPECT_EQ(tag_value(version, "api_version"), api);
    const std::string client = "corvane_" CV_VERSION "_" + platform, viewer = "cv_graphics_" CV_VERSION "_" + platform;
    EXPECT_NE(info.find("<file_name>" + client + "</file_name>\n            <main_program/>"), std::string::npos) << info;
    EXPECT_NE(info.find("<file_name>" + viewer + "</file_name>\n            <open_name>graphics_app</open_name>"),
              std::string::npos) << info;
    EXPECT_NE(version.find("<physical_name>" + client + "</physical_name>\n        <main_program/>"), std::string::npos);
    EXPECT_NE(version.find("<physical_name>" + viewer + "</physical_name>\n        <logical_name>graphics_app"),
              std::string::npos) << version;
    for (const char* image : {"velm_logo", "user_logo", "background"})
        EXPECT_NE(info.find(std::string("<open_name>") + image + "</open_name>"), std::string::npos) << image;
}

// The archive holds the folder, file for file.
TEST_P(Bundle, ArchiveHoldsTheFolder) {
    const std::string dir = bundle_dir(GetParam());
    TempDir logs("tar");
    ASSERT_EQ(run_shell("tar -tzf '" + dir + ".tar.gz' | sort > '" + (logs / "listed") + "'"), 0);
    std::vector<std::string> files = list_dir(dir);
    std::sort(files.begin(), files.end());
    const std::string name = dir.substr(dir.rfind('/') + 1);
    std::string expected = name + "/\n";
    for (const auto& f : files) expected += name + "/" + f + "\n";
    EXPECT_EQ(read_file(logs / "listed"), expected);
}

INSTANTIATE_TEST_SUITE_P(Platforms, Bundle, testing::Values(kX86, kArm), [](const testing::TestParamInfo<const char*>& i) {
    return std::string(i.param).substr(0, std::string(i.param).find('-'));
});

// A damaged copy of the x86-64 bundle: the checker fails and names what is wrong.
TEST(DamagedBundle, CheckerNamesWhatIsWrong) {
    for (const char* p : {kX86, kArm})
        if (!bundle_missing(p).empty()) GTEST_SKIP() << bundle_missing(p);
    const std::string client = "corvane_" CV_VERSION "_" + std::string(kX86);
    struct Case {
        const char* what;
        std::string damage;  // a shell command run in the copy
        std::string platform, message;
    } cases[] = {
        {"client of the other platform", "cp '" + packaged_client(kArm) + "' " + client, kX86,
         client + " is built for AArch64, not for x86_64-pc-linux-gnu"},
        {"checked as the other platform", "true", kArm, "app_info.xml is not for aarch64-unknown-linux-gnu"},
        {"missing image", "rm background", kX86, "app_info.xml names background, which is not in the bundle"},
        {"missing library", "rm libstdc++.so.6", kX86,
         "needs libstdc++.so.6, which is neither the system's nor in the bundle"},
        {"app_info names a file that is not there",
         "sed -i 's:</app_version>:<file_ref><file_name>cv_extra_table</file_name></file_ref></app_version>:' app_info.xml",
         kX86, "app_info.xml names cv_extra_table, which is not in the bundle"},
        {"version.xml names a file that is not there", "sed -i 's:>velm_logo<:>velm_logo_1<:' version.xml", kX86,
         "version.xml names velm_logo_1, which is not in the bundle"},
        {"missing app_info.xml", "rm app_info.xml", kX86, "app_info.xml is missing"},
    };
    for (const Case& c : cases) {
        TempDir copy("damaged");
        ASSERT_EQ(run_shell("cp -a '" + bundle_dir(kX86) + "/.' '" + copy.path() + "' && cd '" + copy.path() + "' && " +
                            c.damage),
                  0)
            << c.what;
        const Checked r = check_bundle(copy.path(), c.platform);
        EXPECT_TRUE(r.outcome.exited && r.outcome.status == 1) << c.what << ": " << r.outcome.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ":\n" << r.err;
    }
}

// The shared libraries a Debian build loads from the system, which the
// bundle brings itself; their real files, so the links stay.
std::vector<std::string> debian_libraries() {
    std::vector<std::string> files;
    for (const char* lib : {"libboinc_api.so.7", "libboinc.so.7", "libboinc_graphics2.so.7", "libfftw3f.so.3",
                            "libjpeg.so.62", "libstdc++.so.6", "libgcc_s.so.1"}) {
        char real[PATH_MAX];
        const std::string path = std::string("/usr/lib/x86_64-linux-gnu/") + lib;
        if (realpath(path.c_str(), real)) files.push_back(real);
    }
    return files;
}

// A command prefix that runs a program in a mount namespace of its own in
// which the files are empty (/dev/null mounted over each); empty when no such
// namespace can be made here.
std::vector<std::string> hiding(const std::vector<std::string>& files) {
    std::string script = "set -e;";
    for (const auto& f : files) script += " mount --bind /dev/null '" + f + "';";
    script += " exec \"$@\"";
    std::vector<std::string> prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0) prefix.insert(prefix.begin() + 1, {"--user", "--map-root-user"});
    prefix.insert(prefix.end(), {"/bin/sh", "-c", script, "sh"});
    std::vector<std::string> probe = prefix;
    probe.push_back("/bin/true");
    const Outcome o = run(probe, "", 30);
    return o.exited && o.status == 0 ? prefix : std::vector<std::string>{};
}

class PackagedClient : public testing::Test {
protected:
    static void SetUpTestSuite() {
        wu_ = new std::string(make_workunit(suite_dir_->path() + "/in.dat", kDemoWu));
    }
    static void TearDownTestSuite() {
        delete wu_;
        wu_ = nullptr;
    }
    void SetUp() override {
        if (!bundle_missing(kX86).empty()) GTEST_SKIP() << bundle_missing(kX86);
        ASSERT_FALSE(wu_->empty()) << "no demo work unit";
    }
    // A fresh run folder with the work unit and, when given, FFT wisdom.
    std::string folder(const std::string& name, const std::string& wisdom = "") {
        const std::string d = dir_ / name;
        mkdir(d.c_str(), 0755);
        write_file(d + "/in.dat", *wu_);
        if (!wisdom.empty()) write_file(d + "/wisdom.dat", wisdom);
        return d;
    }
    static std::unique_ptr<TempDir> suite_dir_;
    static std::string* wu_;
    TempDir dir_{"packaged"};
};
std::unique_ptr<TempDir> PackagedClient::suite_dir_(new TempDir("packaged_wu"));
std::string* PackagedClient::wu_ = nullptr;

// With Debian's BOINC, FFTW and C++ libraries invisible (the development
// build cannot start), the packaged client completes the demo work unit
// with the development build's result, byte for byte, planned from the same
// FFT wisdom.
TEST_F(PackagedClient, X86RunsWithoutTheSystemLibrariesAndMatchesTheDevelopmentBuild) {
    const std::vector<std::string> hide = hiding(debian_libraries());
    if (hide.empty()) GTEST_SKIP() << "no private mount namespace here: the libraries cannot be hidden";

    std::string dev;
    const std::string d = folder("dev");
    const Outcome od = run_client({}, bin_path("corvane"), d, kDemoArgs, 300, &dev);
    ASSERT_TRUE(od.exited && od.status == 0) << od.describe() << "\n" << read_file(d + "/stderr.txt");
    ASSERT_NE(dev.find("</corvane_output>"), std::string::npos);

    const std::string h = folder("hidden_dev", read_file(d + "/wisdom.dat"));
    const Outcome oh = run_client(hide, bin_path("corvane"), h, kDemoArgs, 60, nullptr);
    EXPECT_TRUE(oh.exited && oh.status == 127) << "the development build started with the libraries hidden: "
                                               << oh.describe();
    EXPECT_NE(read_file(h + "/console.txt").find("error while loading shared libraries"), std::string::npos)
        << read_file(h + "/console.txt");

    std::string packaged;
    const std::string p = folder("packaged", read_file(d + "/wisdom.dat"));
    const Outcome op = run_client(hide, packaged_client(kX86), p, kDemoArgs, 300, &packaged);
    ASSERT_TRUE(op.exited && op.status == 0) << op.describe() << "\n" << read_file(p + "/console.txt")
                                             << read_file(p + "/stderr.txt");
    EXPECT_TRUE(packaged == dev) << "the packaged client's pulse.out differs from the development build's ("
                                 << packaged.size() << " against " << dev.size() << " bytes)";
}

// The ARM64 client under user-mode qemu on the demo work unit cut to the
// eight DMs around the pulse and the train (the first small chunk of the
// first large one) and the data up to and with the pulse: the whole work
// unit takes 11 minutes under emulation, planning its transforms two more.
// Planned from pinned ARM64 wisdom, it finds the same signals as the x86-64
// client in the same order, powers within 1e-5.
TEST_F(PackagedClient, Arm64UnderQemuAgreesWithX86) {
    if (!bundle_missing(kArm).empty()) GTEST_SKIP() << bundle_missing(kArm);
    const std::string qemu = "/usr/bin/qemu-aarch64-static";
    if (!is_executable(qemu)) GTEST_SKIP() << "qemu-user-static is not installed";
    std::vector<std::string> args = kDemoArgs;
    args.insert(args.end(), {"-dm_chunk_large512", "-dm_chunk_small0", "-data_byte_limit393216"});

    std::string x86, arm;
    const std::string x = folder("x86");
    const Outcome ox = run_client({}, packaged_client(kX86), x, args, 300, &x86);
    ASSERT_TRUE(ox.exited && ox.status == 0) << ox.describe() << "\n" << read_file(x + "/stderr.txt");

    // The multiarch glibc (libc6:arm64), on which threads run under qemu.
    const std::string a = folder("arm", read_file(std::string(CV_SOURCE_DIR) + "/tests/package/wisdom_aarch64.dat"));
    const Outcome oa = run_client({qemu, "-L", "/"}, packaged_client(kArm), a, args, 600, &arm);
    ASSERT_TRUE(oa.exited && oa.status == 0) << oa.describe() << "\n" << read_file(a + "/console.txt")
                                             << read_file(a + "/stderr.txt");

    double largest = 0;
    const std::string why = compare_results(x86, arm, 1e-5, &largest);
    EXPECT_EQ(why, "");
    std::cout << "largest relative power difference x86-64 / ARM64: " << largest << "\n";
    RecordProperty("largest_relative_power_difference", std::to_string(largest));
    result_file r;
    std::string err;
    ASSERT_TRUE(parse_result_text(arm, "arm", r, err)) << err;
    EXPECT_GT(r.signals.size(), 5u) << "too few signals to compare";
}

}  // namespace
