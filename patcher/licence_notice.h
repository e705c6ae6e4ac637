// The lines both programs print under their version line (--version): the
// copyright and the licence, as the LICENSE file at the top of the source
// tree gives them in full.
#pragma once

namespace quorbel {

inline constexpr char kLicenceNotice[] =
    "Copyright (C) 2026 the Quorbel developers.\n"
    "License GPL-2.0-or-later: GNU GPL version 2 or later <https://www.gnu.org/licenses/old-licenses/gpl-2.0.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace quorbel
