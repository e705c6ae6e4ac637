// Another local user against the installer's temporary files.  The installer
// runs as root and runs a program it wrote to disk, so whoever can change
// what its temporary names lead to could make it write, delete or run
// anything.  The neighbour here is a real other user (a forked process with
// another uid): it pre-creates names, takes over folders, and acts at the two
// moments that matter, with the installer stopped there by the fault plan:
// right after the names were made, and after the tool was written but before
// it runs.
//
// Also what DeleteTempFiles removes when the names were swapped under it.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/install_steps.h"
#include "tests/install_robustness/install_harness.h"
#include "tests/support/disk_bytes.h"
#include "tests/support/text_files.h"

namespace {

using testsupport::read_text;

namespace fs = std::filesystem;
using installtest::InstallRun;

constexpr uid_t kNeighbour = 4242;  // another local user; no account is needed for the uid
const std::string kPrecious = "the neighbour must not reach this\n";

// Runs `act` as the neighbour in a child process and gives back what it said.
std::string as_neighbour(const std::function<std::string()>& act) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNeighbour, kNeighbour, kNeighbour) != 0 ||
            ::setresuid(kNeighbour, kNeighbour, kNeighbour) != 0)
            ::_exit(100);
        const std::string said = act();
        ssize_t ignored = ::write(out[1], said.data(), said.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the neighbour could not act (status " + std::to_string(status) + ")";
    return said;
}

// What succeeded of a neighbour's attempts, one line each.
std::string if_done(bool done, const std::string& what) { return done ? what + "\n" : std::string(); }

bool owned_by_neighbour(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == kNeighbour;
}

// A folder with an owner and a mode of the test's choosing.
std::string make_folder(const std::string& path, uid_t owner, mode_t mode) {
    fs::create_directory(path);
    if (::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot set up " + path);
    return path;
}

// What a folder holds, entry by entry: the kind, owner, inode and link target
// of each, to show that nothing in it changed.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const std::string& name : installtest::FolderEntries(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        std::string what =
            std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid) + "/" + std::to_string(st.st_ino);
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path).string();
        if (S_ISDIR(st.st_mode) && ::access(path.c_str(), R_OK) == 0)
            for (const auto& [inner, kind] : snapshot(path)) what += "; " + inner + " " + kind;
        entries[name] = what;
    }
    return entries;
}

class HostileNeighbour : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be the installer and to become another user";
        // The neighbour must be able to reach the folders made for it.
        ASSERT_EQ(::chmod(base_.dir.path().c_str(), 0711), 0);
        disk_ = base_.fresh_disk("disk.img");
        work_ = base_.dir.file("neighbourhood");
        fs::remove_all(work_);
        make_folder(work_, 0, 0711);
        victim_ = work_ + "/victim";
        std::ofstream(victim_) << kPrecious;
        marker_ = work_ + "/the-neighbour-ran-as-root";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    // The stop points: right after the temporary names were made (the first
    // open of PrepareSectorZero), and after the tool and the boot loader were
    // written, before the batch file is (the third open of RunPatcher).
    std::string stop_plan() const {
        int64_t prepare = 0, patcher = 0;
        for (const installtest::StepMark& mark : base_.clean.marks) {
            if (mark.step == "PrepareSectorZero") prepare = mark.counts[0] + 1;
            if (mark.step == "RunPatcher") patcher = mark.counts[0] + 3;
        }
        return "0/open:" + std::to_string(prepare) + ":stop,0/open:" + std::to_string(patcher) + ":stop";
    }

    using Driven = installtest::DrivenInstall;

    // Runs the install with its temporary directory in `temp_dir`, calling
    // on_stop at each stop point before it goes on.
    Driven drive(const std::string& temp_dir, const std::function<void(int)>& on_stop) {
        installtest::InstallSetup setup{disk_ + "@2048", temp_dir, stop_plan(), "", base_.data_home()};
        return installtest::DriveInstall(setup, base_.dir.file("output"), on_stop);
    }

    void expect_victims_untouched() {
        EXPECT_EQ(read_text(victim_), kPrecious);
        EXPECT_FALSE(fs::exists(marker_)) << "the neighbour's program ran as root: " << read_text(marker_);
    }

    // Refused before anything was made or written, saying why.
    void expect_refused(const Driven& run, const std::string& folder, const std::string& reason) {
        EXPECT_EQ(run.status, installtest::kNothingWrittenStatus) << run.output;
        EXPECT_EQ(run.stops, 0) << "the install went on in an unsafe folder";
        EXPECT_NE(run.output.find("quorbel-installer: the temporary directory " + folder + " is not safe for the "
                                  "installer's files: " + reason),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("set TMPDIR to a folder that only you and root can change"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Failed In Installation"), std::string::npos) << run.output;
        EXPECT_EQ(installtest::RegionsOf(disk_), base_.pristine_regions);
    }

    const installtest::Baseline& base_ = installtest::SharedBaseline();
    std::string disk_, work_, victim_, marker_;
};

// The neighbour owns the temporary directory (a TMPDIR kept from the user's
// own session when the installer is started as root): it could rename the
// installer's private folder away and put a folder of its own in its place,
// then swap the tool for a program of its own before the installer runs it.
TEST_F(HostileNeighbour, ATemporaryDirectoryOfAnotherUserIsRefusedBeforeItCanBeTakenOver) {
    const std::string theirs = make_folder(work_ + "/neighbour-tmp", kNeighbour, 0755);
    const std::string marker = marker_;
    std::string taken;
    Driven run = drive(theirs, [&](int stop) {
        taken += as_neighbour([&]() {
            std::string done;
            for (const std::string& name : installtest::FolderEntries(theirs)) {
                const std::string path = theirs + "/" + name;
                if (stop == 0 && name.rfind("quorbel-installer-", 0) == 0 && !owned_by_neighbour(path)) {
                    done += if_done(::rename(path.c_str(), (path + ".moved").c_str()) == 0 &&
                                        ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0,
                                    "took over " + name);
                }
                if (stop == 1 && owned_by_neighbour(path) && fs::is_directory(path)) {
                    for (const std::string& file : installtest::FolderEntries(path)) {
                        if (file.size() < 4 || file.substr(file.size() - 4) != ".exe") continue;
                        const std::string tool = path + "/" + file;
                        ::unlink(tool.c_str());
                        std::ofstream(tool) << "#!/bin/sh\necho \"uid $(id -u)\" > " << marker << "\n";
                        done += if_done(::chmod(tool.c_str(), 0755) == 0, "swapped the tool " + file);
                    }
                }
            }
            return done;
        });
    });
    EXPECT_EQ(taken, "");
    expect_refused(run, theirs, "the folder " + theirs + " belongs to user 4242");
    EXPECT_TRUE(installtest::FolderEntries(theirs).empty()) << "the installer made files in the neighbour's folder";
    expect_victims_untouched();
}

// Which temporary directories the installer accepts: only those where nobody
// but root and its user can rename, remove or replace what lies on the way.
TEST_F(HostileNeighbour, OnlyATemporaryDirectoryNoOtherUserCanChangeIsUsed) {
    struct Case {
        const char* what;
        std::function<std::string()> make;  // gives the TMPDIR
        std::function<std::string(const std::string&)> refusal;  // empty when it is used
    };
    const std::string w = work_;
    const std::vector<Case> cases = {
        {"a folder of another user", [&] { return make_folder(w + "/theirs", kNeighbour, 0755); },
         [](const std::string& tmp) { return "the folder " + tmp + " belongs to user 4242"; }},
        {"a folder everyone may write to, without the sticky bit", [&] { return make_folder(w + "/open", 0, 0777); },
         [](const std::string& tmp) {
             return "the folder " + tmp + " can be written by other users and has no sticky bit";
         }},
        {"a folder of root inside a folder of another user",
         [&] {
             make_folder(w + "/home-of-neighbour", kNeighbour, 0755);
             return make_folder(w + "/home-of-neighbour/tmp", 0, 0755);
         },
         [&](const std::string&) { return "the folder " + w + "/home-of-neighbour belongs to user 4242"; }},
        {"a shared folder with the sticky bit, as /tmp is", [&] { return make_folder(w + "/shared", 0, 01777); },
         nullptr},
        {"another user's link in a shared folder, to a folder of root",
         [&] {
             make_folder(w + "/shared-with-link", 0, 01777);
             const std::string target = make_folder(w + "/rootfolder", 0, 0755);
             const std::string link = w + "/shared-with-link/my-tmp";
             fs::create_directory_symlink(target, link);
             if (::lchown(link.c_str(), kNeighbour, kNeighbour) != 0) throw std::runtime_error("lchown");
             return link;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk_ = base_.fresh_disk("disk.img");
        const std::string tmp = c.make();
        const std::string target = fs::canonical(tmp).string();
        Driven run = drive(tmp, [](int) {});
        if (c.refusal) {
            expect_refused(run, tmp, c.refusal(tmp));
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(run.stops, 2);
            EXPECT_EQ(installtest::WholeDiskDigest(disk_), base_.finished);
        }
        EXPECT_TRUE(installtest::FolderEntries(target).empty()) << "left in " << target;
    }
}

// The usual case: a shared temporary directory with the sticky bit, where the
// neighbour has laid traps at every name it could guess (links to a file of
// root's at the names of the form "tmp<hex>.tmp", ".exe" and ".bat", folders
// and a link with the installer's prefix) and then tries, at both stop
// points, to move, replace, enter, list or change the installer's folder and
// its tool.  Nothing of it succeeds, the install completes, and the traps are
// left as they were.
TEST_F(HostileNeighbour, TrapsAndAttacksInASharedStickyFolderReachNothing) {
    const std::string shared = make_folder(work_ + "/shared", 0, 01777);
    const std::string victim = victim_;
    const std::string victim_folder = make_folder(work_ + "/victim-folder", 0, 0755);
    std::ofstream(victim_folder + "/tmp1.tmp") << kPrecious;
    const std::string laid = as_neighbour([&]() {
        int failures = 0;
        char hex[8];
        for (unsigned n = 1; n <= 0xFFF; ++n) {
            std::snprintf(hex, sizeof hex, "%X", n);
            for (const char* suffix : {".tmp", ".tmp.exe", ".tmp.bat"})
                failures += ::symlink(victim.c_str(), (shared + "/tmp" + hex + suffix).c_str()) != 0;
        }
        for (const char* name : {"quorbel-installer-AAAAAA", "quorbel-installer-zzzzzz", "quorbel-installer-"}) {
            const std::string folder = shared + "/" + name;
            failures += ::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0;
            for (const char* file : {"/tmp1.tmp", "/tmp1.tmp.exe", "/patcher.log"})
                failures += ::symlink(victim.c_str(), (folder + file).c_str()) != 0;
        }
        failures += ::symlink(victim_folder.c_str(), (shared + "/quorbel-installer-XXXXXX").c_str()) != 0;
        return failures ? "could not lay " + std::to_string(failures) + " traps" : std::string();
    });
    ASSERT_EQ(laid, "");
    const auto traps = snapshot(shared);

    std::string succeeded;
    Driven run = drive(shared, [&](int stop) {
        // Worst case: the neighbour somehow learnt the names inside the folder.
        std::vector<std::string> folders, tools;
        for (const std::string& name : installtest::FolderEntries(shared)) {
            const std::string path = shared + "/" + name;
            if (name.rfind("quorbel-installer-", 0) != 0 || owned_by_neighbour(path)) continue;
            folders.push_back(path);
            for (const std::string& file : installtest::FolderEntries(path))
                if (file.ends_with(".exe")) tools.push_back(path + "/" + file);
        }
        succeeded += as_neighbour([&]() {
            std::string done;
            for (const std::string& folder : folders) {
                done += if_done(::rename(folder.c_str(), (folder + ".moved").c_str()) == 0, "moved " + folder);
                done += if_done(::rmdir(folder.c_str()) == 0, "removed " + folder);
                done += if_done(::chmod(folder.c_str(), 0777) == 0, "opened " + folder);
                done += if_done(::mkdir((folder + "/mine").c_str(), 0777) == 0, "made a folder in " + folder);
                done += if_done(::symlink(victim.c_str(), (folder + "/tmp1.tmp").c_str()) == 0, "linked in " + folder);
                int fd = ::open((folder + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                done += if_done(fd >= 0, "created a file in " + folder);
                if (fd >= 0) ::close(fd);
                done += if_done(::access(folder.c_str(), R_OK) == 0, "may list " + folder);
            }
            for (const std::string& tool : tools) {
                int fd = ::open(tool.c_str(), O_WRONLY);
                done += if_done(fd >= 0, "opened the tool " + tool + " for writing");
                if (fd >= 0) ::close(fd);
                done += if_done(::unlink(tool.c_str()) == 0, "removed the tool " + tool);
                done += if_done(::rename(tool.c_str(), (tool + ".old").c_str()) == 0, "moved the tool " + tool);
            }
            if (stop == 1 && tools.empty()) done += "the tool was not where it should be at this stop\n";
            return done;
        });
    });
    EXPECT_EQ(succeeded, "");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.stops, 2);
    EXPECT_EQ(installtest::WholeDiskDigest(disk_), base_.finished);
    EXPECT_EQ(snapshot(shared), traps) << "the installer touched the neighbour's names, or left its own";
    EXPECT_EQ(read_text(victim_folder + "/tmp1.tmp"), kPrecious);
    expect_victims_untouched();
}

// DeleteTempFiles removes names, never what they lead to: when the names in
// the private folder were swapped (by root, the only other one who can), a
// link goes and its target stays, a folder or a file it did not make stays,
// and so does the private folder that still holds them; when the private
// folder itself was swapped for a link, nothing behind the link is removed.
class DeleteSwappedNames : public testing::Test {
protected:
    void SetUp() override {
        tmp_ = make_folder(scratch_.file("tmp"), ::geteuid(), 0700);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        outside_ = make_folder(scratch_.file("outside"), ::geteuid(), 0755);
        ASSERT_EQ(MakeTempFileNames(session_), 1) << InstallFailureReason(session_);
        folder_ = fs::path(session_.TemplatePath).parent_path().string();
    }
    void TearDown() override {
        DeleteTempFiles(session_);
        ::unsetenv("TMPDIR");
    }
    std::string outside_file(const std::string& name) {
        const std::string path = outside_ + "/" + name;
        std::ofstream(path) << kPrecious;
        return path;
    }

    installtest::ScratchDir scratch_;
    installer::InstallSession session_;
    std::string tmp_, outside_, folder_;
};

TEST_F(DeleteSwappedNames, NamesSwappedInsideThePrivateFolderLoseOnlyTheLinks) {
    fs::create_symlink(outside_file("tool"), session_.PatcherPath);                 // the tool: a link outside
    fs::remove(session_.LoaderPath);
    fs::create_directory(session_.LoaderPath);                                      // the loader: a folder
    std::ofstream(std::string(session_.LoaderPath) + "/inside") << kPrecious;
    fs::remove(session_.TemplatePath);
    fs::create_hard_link(outside_file("template"), session_.TemplatePath);         // the template: a second name
    std::ofstream(folder_ + "/stranger") << kPrecious;                     // a file nobody made here

    testing::internal::CaptureStderr();
    DeleteTempFiles(session_);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_text(outside_ + "/tool"), kPrecious);
    EXPECT_EQ(read_text(outside_ + "/template"), kPrecious);
    EXPECT_FALSE(fs::is_symlink(session_.PatcherPath));
    EXPECT_FALSE(fs::exists(session_.TemplatePath));
    EXPECT_EQ(read_text(std::string(session_.LoaderPath) + "/inside"), kPrecious);
    EXPECT_EQ(read_text(folder_ + "/stranger"), kPrecious);
    std::vector<std::string> left = {fs::path(session_.LoaderPath).filename().string(), "stranger"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(installtest::FolderEntries(folder_), left);
    EXPECT_NE(err.find("cannot remove the temporary folder " + folder_), std::string::npos) << err;
}

TEST_F(DeleteSwappedNames, APrivateFolderSwappedForALinkIsNotEmptiedThroughIt) {
    // Behind the link: files of the very names the installer made.
    for (const char* path :
         {session_.PatcherPath, session_.LoaderPath, session_.TemplatePath, session_.BackupPath, session_.BatchPath})
        outside_file(fs::path(path).filename().string());
    outside_file(fs::path(session_.PatcherPath).stem().string());  // the placeholders without ".exe" and ".bat"
    outside_file(fs::path(session_.BatchPath).stem().string());
    outside_file("patcher.log");
    const auto before = snapshot(outside_);
    fs::rename(folder_, folder_ + ".moved");
    fs::create_directory_symlink(outside_, folder_);

    testing::internal::CaptureStderr();
    DeleteTempFiles(session_);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(snapshot(outside_), before) << err;
    EXPECT_TRUE(fs::is_symlink(folder_));
    EXPECT_NE(err.find("the temporary folder " + folder_ + " is no longer the one this run made"), std::string::npos)
        << err;
    fs::remove(folder_);
    fs::remove_all(folder_ + ".moved");
}

}  // namespace
