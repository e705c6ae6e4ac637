// Colours and fonts as a form's design gives them.
#pragma once

#include "platform/vcl/system.h"

namespace vcl {

// The system colours a design may name; the toolkit's palette supplies them.
enum class TColor { clWindowText, clBtnFace };

// Character sets: the code page in which a control's texts are held.
inline constexpr int ANSI_CHARSET = 0;       // Western, code page 1252
inline constexpr int DEFAULT_CHARSET = 1;    // treated as ANSI_CHARSET
inline constexpr int SHIFTJIS_CHARSET = 128; // Japanese, code page 932 (Shift-JIS)

struct TFont {
    int Charset = DEFAULT_CHARSET;
    TColor Color = TColor::clWindowText;
    // The characters' height in pixels, negative as a design gives it (-12
    // gives 12-pixel characters); a positive value is taken as the same size.
    int Height = -11;
    // The face name, in the code page of Charset.  A face the machine lacks is
    // replaced by its nearest installed twin, else the default sans face.
    AnsiString Name = "Tahoma";
};

}  // namespace vcl
