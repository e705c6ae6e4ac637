// Character sets and font faces: from a design's terms to the toolkit's.
#include <QFontDatabase>
#include <QStringDecoder>

#include "platform/linux/vcl/native.h"

namespace vcl {

namespace {

const char* CodePageName(int charset) {
    return charset == SHIFTJIS_CHARSET ? "windows-31j" : "windows-1252";
}

// Faces of the designer's system and their metric twins, which are drawn with
// the same character widths, so texts keep the length the design was made for.
struct FaceTwin {
    const char16_t* face;
    const char* twin;
};
const FaceTwin kFaceTwins[] = {
    {u"ＭＳ Ｐゴシック", "IPAPGothic"},
    {u"MS PGothic", "IPAPGothic"},
    {u"ＭＳ ゴシック", "IPAGothic"},
    {u"MS Gothic", "IPAGothic"},
};

}  // namespace

QString DecodeText(const AnsiString& text, int charset) {
    QStringDecoder decoder(CodePageName(charset));
    if (!decoder.isValid()) {
        // A toolkit built without the code-page tables still shows ASCII right.
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }
    return decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

QString InstalledFace(const QString& face) {
    if (QFontDatabase::hasFamily(face)) return face;
    for (const FaceTwin& pair : kFaceTwins) {
        if (face == QString::fromUtf16(pair.face) && QFontDatabase::hasFamily(QString::fromLatin1(pair.twin))) {
            return QString::fromLatin1(pair.twin);
        }
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QFont ToQFont(const TFont& font) {
    QFont result(InstalledFace(DecodeText(font.Name, font.Charset)));
    int pixels = font.Height < 0 ? -font.Height : font.Height;
    if (pixels > 0) result.setPixelSize(pixels);
    return result;
}

}  // namespace vcl
