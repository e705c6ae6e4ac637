#include "platform/user_identity.h"

namespace platform {

// On Windows the elevated program runs under the account of the person who
// started it: its file work in that person's folders is already theirs.
ActingAsUser::ActingAsUser(const InvokingUser&) {}
ActingAsUser::~ActingAsUser() = default;

}  // namespace platform
