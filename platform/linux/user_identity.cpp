#include "platform/user_identity.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {

// The system calls themselves, not the C library's wrappers: the library makes
// setgroups apply to every thread of the process, the kernel keeps credentials
// per thread, and only the calling thread is to change.
bool set_thread_groups(const std::vector<uint32_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

std::vector<uint32_t> thread_groups() {
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0) return {};
    std::vector<uint32_t> groups(static_cast<size_t>(count));
    const long got = ::syscall(SYS_getgroups, groups.size(), groups.data());
    groups.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return groups;
}

// setfsuid and setfsgid answer with the previous value whatever happens; asking
// again with an impossible id tells the value in force.
uint32_t current_fsuid() { return static_cast<uint32_t>(::syscall(SYS_setfsuid, static_cast<uint32_t>(-1))); }
uint32_t current_fsgid() { return static_cast<uint32_t>(::syscall(SYS_setfsgid, static_cast<uint32_t>(-1))); }

std::vector<uint32_t> groups_of(const InvokingUser& user) {
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        int found = count;
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &found) >= 0) {
            groups.resize(static_cast<size_t>(found));
            return std::vector<uint32_t>(groups.begin(), groups.end());
        }
        count = found > count ? found : count * 2;
    }
    return {user.gid};
}

}  // namespace

ActingAsUser::ActingAsUser(const InvokingUser& user) {
    if (!user.acting_for_other) return;
    saved_fsuid_ = current_fsuid();
    saved_fsgid_ = current_fsgid();
    saved_groups_ = thread_groups();
    changed_ = true;
    // The groups first, the user's id last: once the file-system id is the
    // user's, the thread may no longer change the others.
    ::syscall(SYS_setfsgid, user.gid);
    ok_ = set_thread_groups(groups_of(user)) && current_fsgid() == user.gid;
    if (ok_) {
        ::syscall(SYS_setfsuid, user.uid);
        ok_ = current_fsuid() == user.uid;
    }
}

ActingAsUser::~ActingAsUser() {
    if (!changed_) return;
    ::syscall(SYS_setfsuid, saved_fsuid_);
    ::syscall(SYS_setfsgid, saved_fsgid_);
    set_thread_groups(saved_groups_);
}

}  // namespace platform
