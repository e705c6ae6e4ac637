// Fonts and texts: the design's character set names the code page its texts
// are held in (Shift-JIS for the Japanese design), whatever code page the
// machine itself uses.
#include <map>
#include <tuple>

#include "platform/windows/vcl/native.h"

namespace vcl {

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
    // A face the machine lacks is replaced by the system's nearest match.
    std::wstring face = DecodeText(font.Name, font.Charset);
    lstrcpynW(description.lfFaceName, face.c_str(), LF_FACESIZE);
    HFONT handle = ::CreateFontIndirectW(&description);
    made[key] = handle;
    return handle;
}

}  // namespace vcl
