// The bundles of `make package`: their files, dynamic sections and XML (and
// the checker's verdict on damaged copies), the static x86-64 client alone
// in an empty root against the development build, and the static ARM64
// client under bare qemu, alone in an empty root, against the x86-64 one.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
    // The viewer's floor is the one the start code of Debian 12's toolchain
    // sets (__libc_start_main); the client has none.
    EXPECT_EQ(floor, "2.34") << c.out;
    const std::string client = "corvane_" CV_VERSION "_" + platform, viewer = "cv_graphics_" CV_VERSION "_" + platform;
    const std::string kernel = platform == kX86 ? "3.2.0" : "3.7.0";
    EXPECT_NE(c.out.find(client + " static, Linux " + kernel + "\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(viewer + " glibc 2.34: __libc_start_main"), std::string::npos) << c.out;
    const std::string readme = read_file(dir + "/README");
    EXPECT_NE(readme.find("glibc " + floor + " or newer"), std::string::npos);
    EXPECT_NE(readme.find("any Linux " + kernel + " or newer"), std::string::npos);
    EXPECT_NE(readme.find(platform), std::string::npos);

    const std::string info = read_file(dir + "/app_info.xml"), version = read_file(dir + "/version.xml");
    EXPECT_EQ(tag_value(info, "app_name"), "corvane");
    EXPECT_EQ(tag_value(info, "version_num"), std::to_string(CV_VERSION_NUM));
    EXPECT_EQ(tag_value(info, "platform"), platform);
    // api_version: the BOINC API the client is built with.
    const std::string api = tag_value(info, "api_version");
    EXPECT_NE(read_file(packaged_client(platform)).find("API_VERSION_" + api), std::string::npos) << api;
    EXPECT_EQ(tag_value(version, "api_version"), api);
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

// The packaged client is one static program: no dynamic section (so no
// NEEDED) and no program interpreter.
TEST_P(Bundle, ClientIsOneStaticProgram) {
    TempDir logs("static");
    const std::string client = packaged_client(GetParam());
    ASSERT_EQ(run_shell("readelf -d '" + client + "' > '" + (logs / "dynamic") + "' 2>&1"), 0);
    ASSERT_EQ(run_shell("readelf -lW '" + client + "' > '" + (logs / "program") + "' 2>&1"), 0);
    EXPECT_NE(read_file(logs / "dynamic").find("There is no dynamic section"), std::string::npos)
        << read_file(logs / "dynamic");
    EXPECT_NE(read_file(logs / "program").find("Elf file type is EXEC"), std::string::npos) << read_file(logs / "program");
    EXPECT_EQ(read_file(logs / "program").find("INTERP"), std::string::npos) << read_file(logs / "program");
}

INSTANTIATE_TEST_SUITE_P(Platforms, Bundle, testing::Values(kX86, kArm), [](const testing::TestParamInfo<const char*>& i) {
    return std::string(i.param).substr(0, std::string(i.param).find('-'));
});

// A damaged copy of the x86-64 bundle: the checker fails and names what is wrong.
TEST(DamagedBundle, CheckerNamesWhatIsWrong) {
    for (const char* p : {kX86, kArm})
        if (!bundle_missing(p).empty()) GTEST_SKIP() << bundle_missing(p);
    const std::string client = "corvane_" CV_VERSION "_" + std::string(kX86);
    const std::string viewer = "cv_graphics_" CV_VERSION "_" + std::string(kX86);
    struct Case {
        const char* what;
        std::string damage;  // a shell command run in the copy
        std::string platform, message;
    } cases[] = {
        {"client of the other platform", "cp '" + packaged_client(kArm) + "' " + client, kX86,
         client + " is built for AArch64, not for x86_64-pc-linux-gnu"},
        {"checked as the other platform", "true", kArm, "app_info.xml is not for aarch64-unknown-linux-gnu"},
        {"missing image", "rm background", kX86, "app_info.xml names background, which is not in the bundle"},
        {"a shared library of its own", "cp -L /usr/lib/x86_64-linux-gnu/libjpeg.so.62 .", kX86,
         "libjpeg.so.62 is a shared library (libjpeg.so.62): the bundle brings none"},
        {"a dynamic client", "cp '" + bin_path("corvane") + "' " + client, kX86,
         client + " is not static: it needs libboinc_api.so.7"},
        {"a viewer that needs the C++ library", "cp '" + bin_path("cv_graphics") + "' " + viewer, kX86,
         viewer + " needs libstdc++.so.6, which is not the system's: the bundle brings no libraries"},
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

// BOINC's application libraries as build_boinc.sh leaves them for the
// bundle builds: a second call reuses them, and each archive holds code.
TEST(BoincLibraries, AreBuiltOnceAndHoldCode) {
    const char* env = getenv("CV_BOINC_LIBS_ROOT");
    const std::string root = env && *env ? env : "/opt/corvane-boinc";
    struct Archive {
        const char* name;
        const char* function;
    };
    const Archive archives[] = {{"libboinc_api.a", "boinc_init"}, {"libboinc.a", "boinc_fopen"},
                                {"libboinc_graphics2.a", "boinc_graphics_loop"}};
    for (const char* arch : {"x86_64", "aarch64"}) {
        const std::string dir = root + "/lib-" + arch;
        if (!exists(dir + "/BUILT")) GTEST_SKIP() << "no " << dir << " (make package builds it)";
        TempDir logs("boinc_libs");
        const Outcome o = run({"/bin/sh", package_tool("build_boinc.sh"), arch}, "", 120, logs / "out", logs / "err");
        EXPECT_TRUE(o.exited && o.status == 0) << arch << ": " << o.describe() << "\n" << read_file(logs / "err");
        EXPECT_EQ(read_file(logs / "out"), "") << arch << ": built again";
        for (const Archive& a : archives) {
            const std::string syms = logs / a.name;
            ASSERT_EQ(run_shell("nm -C --defined-only '" + dir + "/" + a.name + "' > '" + syms + "'"), 0) << dir << a.name;
            // A C name ends the line; a C++ one goes on with its parameters.
            const std::string text = read_file(syms), code = std::string(" T ") + a.function;
            EXPECT_TRUE(text.find(code + "\n") != std::string::npos || text.find(code + "(") != std::string::npos)
                << arch << " " << a.name << " has no code for " << a.function;
        }
    }
}

// The script's refusals: one line, and 64 for a usage error.
TEST(BoincLibraries, BuildScriptRefusesBadArguments) {
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"", 64, "Usage: build_boinc.sh ARCH [JOBS]"},
        {"sparc", 64, "build_boinc: unknown architecture sparc (x86_64 or aarch64)"},
        {"x86_64 many", 64, "build_boinc: JOBS must be a number, not many"},
        {"x86_64 2 3", 64, "Usage: build_boinc.sh ARCH [JOBS]"},
    };
    for (const Case& c : cases) {
        TempDir logs("boinc_args");
        const int status = run_shell("sh '" + package_tool("build_boinc.sh") + "' " + c.args + " > '" + (logs / "out") +
                                     "' 2> '" + (logs / "err") + "'");
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_NE(read_file(logs / "err").find(c.message), std::string::npos) << c.args << ":\n" << read_file(logs / "err");
    }
    TempDir logs("boinc_source");
    const int status = run_shell("CV_BOINC_SOURCE=/nonexistent/boinc.tar.xz sh '" + package_tool("build_boinc.sh") +
                                 "' x86_64 2> '" + (logs / "err") + "'");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(logs / "err"),
              "build_boinc: no BOINC source at /nonexistent/boinc.tar.xz (set CV_BOINC_SOURCE)\n");
}

// A command prefix that runs a program with root as its only file system
// (chroot; in a user namespace of its own when not root); empty when no
// such root can be made here.
std::vector<std::string> chrooted(const std::string& root) {
    std::vector<std::string> prefix = {"/usr/sbin/chroot", root};
    if (geteuid() != 0) prefix.insert(prefix.begin(), {"/usr/bin/unshare", "--user", "--map-root-user"});
    std::vector<std::string> probe = prefix;
    probe[probe.size() - 1] = "/";
    probe.push_back("/bin/true");
    const Outcome o = run(probe, "", 30);
    return o.exited && o.status == 0 ? prefix : std::vector<std::string>{};
}

// The folder's files by name and size, one a line.
std::string listing(const std::string& dir) {
    std::vector<std::string> files = list_dir(dir);
    std::sort(files.begin(), files.end());
    std::string s;
    for (const auto& f : files) s += f + "\n";
    return s;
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
    // A root file system of the work unit, the wisdom and the given
    // programs, each at the top under its own name.
    std::string empty_root(const std::string& name, const std::string& wisdom, const std::vector<std::string>& programs) {
        const std::string r = folder(name, wisdom);
        for (const auto& p : programs) {
            const std::string to = r + "/" + p.substr(p.rfind('/') + 1);
            EXPECT_TRUE(write_file(to, read_file(p)) && chmod(to.c_str(), 0755) == 0) << to;
        }
        return r;
    }
    // Runs the client at the top of root in it, the logs outside it.
    Outcome run_in_root(const std::vector<std::string>& prefix, const std::vector<std::string>& program,
                        const std::vector<std::string>& args, double timeout_s, std::string* result) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), program.begin(), program.end());
        argv.insert(argv.end(), args.begin(), args.end());
        const Outcome o = run(argv, "", timeout_s, dir_ / "root_stdout.txt", dir_ / "root_console.txt");
        if (result) *result = read_file(prefix[prefix.size() - 1] + "/pulse.out");
        return o;
    }
    std::string root_console() { return read_file(dir_ / "root_console.txt"); }
    static std::unique_ptr<TempDir> suite_dir_;
    static std::string* wu_;
    TempDir dir_{"packaged"};
};
std::unique_ptr<TempDir> PackagedClient::suite_dir_(new TempDir("packaged_wu"));
std::string* PackagedClient::wu_ = nullptr;

// In a root that holds nothing but the client, the work unit and the
// wisdom (no loader, no library, no /dev, no /proc) the packaged x86-64
// client completes the demo work unit with the development build's result,
// byte for byte, planned from the same FFT wisdom. The development build
// cannot even start there.
TEST_F(PackagedClient, X86RunsAloneInAnEmptyRootAndMatchesTheDevelopmentBuild) {
    std::string dev;
    const std::string d = folder("dev");
    const Outcome od = run_client({}, bin_path("corvane"), d, kDemoArgs, 300, &dev);
    ASSERT_TRUE(od.exited && od.status == 0) << od.describe() << "\n" << read_file(d + "/stderr.txt");
    ASSERT_NE(dev.find("</corvane_output>"), std::string::npos);
    const std::string wisdom = read_file(d + "/wisdom.dat");

    const std::string dev_root = empty_root("dev_root", wisdom, {bin_path("corvane")});
    const std::vector<std::string> in_dev_root = chrooted(dev_root);
    if (in_dev_root.empty()) GTEST_SKIP() << "no chroot here: the client cannot be run alone";
    const Outcome oh = run_in_root(in_dev_root, {"/corvane"}, kDemoArgs, 60, nullptr);
    EXPECT_TRUE(oh.exited && oh.status == 127) << "the development build started alone: " << oh.describe();

    const std::string root = empty_root("root", wisdom, {packaged_client(kX86)});
    EXPECT_EQ(listing(root), "corvane_" CV_VERSION "_" + std::string(kX86) + "\nin.dat\nwisdom.dat\n");
    std::string packaged;
    const Outcome op = run_in_root(chrooted(root), {"/corvane_" CV_VERSION "_" + std::string(kX86)}, kDemoArgs, 300,
                                   &packaged);
    ASSERT_TRUE(op.exited && op.status == 0) << op.describe() << "\n" << root_console() << read_file(root + "/stderr.txt");
    EXPECT_TRUE(packaged == dev) << "the packaged client's pulse.out differs from the development build's ("
                                 << packaged.size() << " against " << dev.size() << " bytes)";
}

// The ARM64 client under user-mode qemu with no -L, in a root that holds
// nothing but qemu (itself static), the client, the work unit and the
// wisdom, on the demo work unit cut to the eight DMs around the pulse and
// the train (the first small chunk of the first large one) and the data up
// to and with the pulse: the whole work unit takes 11 minutes under
// emulation, planning its transforms two more. Planned from pinned ARM64
// wisdom, it finds the same signals as the x86-64 client in the same order,
// powers within 1e-5.
TEST_F(PackagedClient, Arm64UnderBareQemuAloneInAnEmptyRootAgreesWithX86) {
    if (!bundle_missing(kArm).empty()) GTEST_SKIP() << bundle_missing(kArm);
    const std::string qemu = "/usr/bin/qemu-aarch64-static";
    if (!is_executable(qemu)) GTEST_SKIP() << "qemu-user-static is not installed";
    std::vector<std::string> args = kDemoArgs;
    args.insert(args.end(), {"-dm_chunk_large512", "-dm_chunk_small0", "-data_byte_limit393216"});

    std::string x86, arm;
    const std::string x = folder("x86");
    const Outcome ox = run_client({}, packaged_client(kX86), x, args, 300, &x86);
    ASSERT_TRUE(ox.exited && ox.status == 0) << ox.describe() << "\n" << read_file(x + "/stderr.txt");

    const std::string root = empty_root(
        "arm_root", read_file(std::string(CV_SOURCE_DIR) + "/tests/package/wisdom_aarch64.dat"), {qemu, packaged_client(kArm)});
    const std::vector<std::string> in_root = chrooted(root);
    if (in_root.empty()) GTEST_SKIP() << "no chroot here: the client cannot be run alone";
    EXPECT_EQ(listing(root), "corvane_" CV_VERSION "_" + std::string(kArm) + "\nin.dat\nqemu-aarch64-static\nwisdom.dat\n");
    const Outcome oa = run_in_root(in_root, {"/qemu-aarch64-static", "/corvane_" CV_VERSION "_" + std::string(kArm)},
                                   args, 900, &arm);
    ASSERT_TRUE(oa.exited && oa.status == 0) << oa.describe() << "\n" << root_console() << read_file(root + "/stderr.txt");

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
