// Fonts and texts: the design's character set names the code page its texts
// are held in (Shift-JIS for the Japanese design), whatever code page the
// machine itself uses.
#include <map>
#include <tuple>

#include "platform/windows/vcl/native.h"

namespace vcl {
namespace {

int CALLBACK NoteFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM found) {
    // Faces for vertical writing ("@...") draw every letter on its side.
    if (font->lfFaceName[0] == L'@') return 1;
    *reinterpret_cast<std::wstring*>(found) = font->lfFaceName;
    return 0;
}

// An installed face of that name (any face, when the name is empty) that
// holds the character set's glyphs; empty when there is none.
std::wstring InstalledFace(const std::wstring& face, BYTE charset) {
    LOGFONTW query{};
    query.lfCharSet = charset;
    lstrcpynW(query.lfFaceName, face.c_str(), LF_FACESIZE);
    std::wstring found;
    HDC screen = ::GetDC(nullptr);
    ::EnumFontFamiliesExW(screen, &query, NoteFace, reinterpret_cast<LPARAM>(&found), 0);
    ::ReleaseDC(nullptr, screen);
    return found;
}

// The face the system's own dialogs use.
std::wstring MessageFace() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return L"Tahoma";
    return metrics.lfMessageFont.lfFaceName;
}

}  // namespace

std::wstring DecodeText(const AnsiString& text, int charset) {
    const UINT code_page = charset == SHIFTJIS_CHARSET ? 932 : 1252;
    if (text.empty()) return {};
    int length = ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

HFONT FontHandle(const TFont& font) {
    static std::map<std::tuple<int, int, AnsiString>, HFONT> made;
    auto key = std::make_tuple(font.Charset, font.Height, font.Name);
    if (auto it = made.find(key); it != made.end()) return it->second;
    LOGFONTW description{};
    // A positive height is taken as the same size as its negative.
    description.lfHeight = font.Height > 0 ? -font.Height : font.Height;
    description.lfWeight = FW_NORMAL;
    description.lfCharSet = static_cast<BYTE>(font.Charset == DEFAULT_CHARSET ? DEFAULT_CHARSET : font.Charset);
    description.lfQuality = DEFAULT_QUALITY;
    description.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
    // A face the machine lacks is replaced by one that has the character
    // set's glyphs; without any such face, by the dialogs' own face in the
    // default set, which draws at least every Latin letter.  The system's
    // "nearest match" for a missing face may hold none of the glyphs (every
    // letter a box).
    std::wstring face = DecodeText(font.Name, font.Charset);
    if (InstalledFace(face, description.lfCharSet).empty()) {
        const std::wstring stand_in = InstalledFace(L"", description.lfCharSet);
        if (!stand_in.empty()) {
            face = stand_in;
        } else {
            face = MessageFace();
            description.lfCharSet = DEFAULT_CHARSET;
        }
    }
    lstrcpynW(description.lfFaceName, face.c_str(), LF_FACESIZE);
    HFONT handle = ::CreateFontIndirectW(&description);
    made[key] = handle;
    return handle;
}

}  // namespace vcl
