// The faces the Windows window framework draws with: whatever face a design
// names, the face it chooses has a glyph for every character the installer's
// window shows.  A face the machine lacks must not be left to the system's
// nearest match, which may hold none of them (every letter drawn as a box).
// Run under wine in a prefix that has the window's Japanese face, and again
// (scripts/install-windows.sh) in one that lacks it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/vcl/native.h"

namespace {

std::wstring FromUtf8(const std::string& text) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string ToUtf8(const std::wstring& text) {
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                          nullptr);
    return narrow;
}

// The characters of the design's English texts (its captions, the state
// texts and the buttons).
std::wstring DesignCharacters() {
    std::wstring all = L" &<>()";
    for (wchar_t c = L'A'; c <= L'Z'; ++c) all += {c, static_cast<wchar_t>(c - L'A' + L'a')};
    for (wchar_t c = L'0'; c <= L'9'; ++c) all += c;
    return all;
}

// Every character the added lines may show: the disk's line, the reasons,
// the paths and the command of the way back.
std::wstring PrintableAscii() {
    std::wstring all;
    for (wchar_t c = 0x20; c < 0x7f; ++c) all += c;
    return all;
}

// The characters of the Japanese build's texts ("installing", "completed",
// "finish").
const char kJapaneseCharacters[] = "インストール中完了終了";

// One character drawn alone, black on white, as the pixels it draws.
class CharacterDrawing {
public:
    explicit CharacterDrawing(HFONT font) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = kSide;
        info.bmiHeader.biHeight = -kSide;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        HDC screen = ::GetDC(nullptr);
        dc_ = ::CreateCompatibleDC(screen);
        ::ReleaseDC(nullptr, screen);
        void* bits = nullptr;
        bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        pixels_ = static_cast<const uint32_t*>(bits);
        ::SelectObject(dc_, bitmap_);
        ::SelectObject(dc_, font);
    }
    ~CharacterDrawing() {
        ::DeleteDC(dc_);
        ::DeleteObject(bitmap_);
    }
    CharacterDrawing(const CharacterDrawing&) = delete;
    CharacterDrawing& operator=(const CharacterDrawing&) = delete;

    HDC dc() const { return dc_; }

    // A character, or with `glyph_index` a glyph of the face by its number.
    std::vector<bool> Draw(wchar_t character, bool glyph_index = false) const {
        const RECT all{0, 0, kSide, kSide};
        ::FillRect(dc_, &all, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
        ::SetTextColor(dc_, RGB(0, 0, 0));
        ::SetBkMode(dc_, TRANSPARENT);
        ::ExtTextOutW(dc_, 4, 4, glyph_index ? ETO_GLYPH_INDEX : 0, nullptr, &character, 1, nullptr);
        ::GdiFlush();
        // Smoothed edges are grey: any pixel not white is drawn.
        std::vector<bool> drawn(kSide * kSide);
        for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = (pixels_[i] & 0xFFFFFF) != 0xFFFFFF;
        return drawn;
    }

private:
    static constexpr int kSide = 48;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    const uint32_t* pixels_ = nullptr;
};

// What a font chosen for the screen draws with.
struct ChosenFace {
    std::wstring name;
    int charset = 0;
    std::wstring missing;  // the characters asked for that it has no glyph for
};

// A character is drawn with a glyph of its own when the face has one for it
// and draws it as something other than its box (glyph 0), "?" (a stand-in
// some faces draw for what they lack) and nothing (a blank, of course, draws
// nothing).
ChosenFace Choose(HFONT font, const std::wstring& characters) {
    ChosenFace chosen;
    const CharacterDrawing drawing(font);
    wchar_t name[LF_FACESIZE] = {};
    ::GetTextFaceW(drawing.dc(), LF_FACESIZE, name);
    chosen.name = name;
    chosen.charset = ::GetTextCharset(drawing.dc());
    std::vector<WORD> glyphs(characters.size());
    const DWORD converted = ::GetGlyphIndicesW(drawing.dc(), characters.c_str(), static_cast<int>(characters.size()),
                                               glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
    const std::vector<bool> box = drawing.Draw(0, true);
    const std::vector<bool> stand_in = drawing.Draw(L'?');
    const std::vector<bool> nothing(box.size(), false);
    for (size_t i = 0; i < characters.size(); ++i) {
        const wchar_t c = characters[i];
        bool drawn = converted != GDI_ERROR && glyphs[i] != 0xFFFF;
        if (drawn && c != L' ' && c != L'?') {
            const std::vector<bool> shown = drawing.Draw(c);
            drawn = shown != box && shown != stand_in && shown != nothing;
        }
        if (!drawn) chosen.missing += c;
    }
    return chosen;
}

struct DesignedFont {
    const char* what;
    int charset;
    int height;
    const char* face;  // in the character set's code page
    std::wstring (*characters)();
};

TEST(WindowFaces, EveryFaceHasTheGlyphsOfTheWindowsTexts) {
    // The window's own face (MS PGothic, named in Shift-JIS), in its two sizes.
    const char kDesignFace[] = "\x82\x6c\x82\x72 \x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e";
    const DesignedFont fonts[] = {
        {"the design's face", vcl::SHIFTJIS_CHARSET, -12, kDesignFace, DesignCharacters},
        {"the design's face", vcl::SHIFTJIS_CHARSET, -16, kDesignFace, DesignCharacters},
        {"the added lines' face", vcl::ANSI_CHARSET, -12, "Tahoma", PrintableAscii},
        // Faces no machine has, whatever prefix the test runs in.
        {"a Japanese face the machine lacks", vcl::SHIFTJIS_CHARSET, -12, "Quorbel Absent Gothic", DesignCharacters},
        {"a Latin face the machine lacks", vcl::ANSI_CHARSET, -12, "Quorbel Absent Sans", PrintableAscii},
    };
    for (const DesignedFont& designed : fonts) {
        vcl::TFont font;
        font.Charset = designed.charset;
        font.Height = designed.height;
        font.Name = designed.face;
        const HFONT handle = vcl::FontHandle(font);
        ASSERT_NE(handle, nullptr) << designed.what;

        const ChosenFace chosen = Choose(handle, designed.characters());
        std::printf("[ FACE     ] %s (%d pixels): drawn in %s, character set %d\n", designed.what, -designed.height,
                    ToUtf8(chosen.name).c_str(), chosen.charset);
        EXPECT_EQ(chosen.missing, L"") << designed.what << ", drawn in " << ToUtf8(chosen.name)
                                       << ", lacks the glyphs of: " << ToUtf8(chosen.missing);
        // A face of the Japanese character set draws the Japanese build's
        // texts too; without any such face only the Latin texts can be drawn.
        if (chosen.charset == vcl::SHIFTJIS_CHARSET) {
            const ChosenFace japanese = Choose(handle, FromUtf8(kJapaneseCharacters));
            EXPECT_EQ(japanese.missing, L"") << designed.what << ", drawn in " << ToUtf8(japanese.name)
                                             << ", lacks the glyphs of: " << ToUtf8(japanese.missing);
        }
    }
}

}  // namespace
