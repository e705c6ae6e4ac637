// Root's file work done as the person it works for.
//
// Run as root through sudo or pkexec, the programs make, read, rename and
// remove files in the invoking user's folders, and read the files that user
// names (a payload set, a backup to restore).  With root's rights, a name the
// user swaps between two calls (a folder exchanged, a link planted) would make
// root change or read a file that user could not.  With the user's own
// file-system identity, the system itself refuses whatever the user could not
// do, and what is made belongs to the user from the start, so nothing has to be
// given away afterwards.
#pragma once

#include "platform/user_folders.h"

namespace platform {

// While alive, the file calls of the calling thread, and only of that thread,
// are checked as the user's: the user's id, group and supplementary groups,
// without root's power to pass by access rights.  Other threads keep root's
// rights (a disk transfer beside it is not disturbed); a thread started inside
// the scope starts with the user's identity, as every thread takes its
// creator's.  For a user who is the
// process's own (not acting for another) it changes nothing.
//
// When the identity cannot be taken (ok() is false), the thread is left as it
// was: the caller must then refuse the work rather than do it as root.
class ActingAsUser {
public:
    explicit ActingAsUser(const InvokingUser& user);
    ~ActingAsUser();
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;

    bool ok() const { return ok_; }

private:
    bool changed_ = false;
    bool ok_ = true;
    uint32_t saved_fsuid_ = 0;
    uint32_t saved_fsgid_ = 0;
    std::vector<uint32_t> saved_groups_;
};

}  // namespace platform
