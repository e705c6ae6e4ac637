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

// For a face the machine lacks: its twin, else a face that holds the
// character set's glyphs (a Japanese face for Shift-JIS texts), else the
// default sans face.  The default face alone may draw Japanese text as boxes.
QString FaceWithTheGlyphs(const TFont& font) {
    const QString face = DecodeText(font.Name, font.Charset);
    const QString installed = InstalledFace(face);
    if (installed == face || font.Charset != SHIFTJIS_CHARSET) return installed;
    if (installed != QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()) return installed;  // the twin
    const QStringList japanese = QFontDatabase::families(QFontDatabase::Japanese);
    return japanese.isEmpty() ? installed : japanese.first();
}

QFont ToQFont(const TFont& font) {
    QFont result(FaceWithTheGlyphs(font));
    int pixels = font.Height < 0 ? -font.Height : font.Height;
    if (pixels > 0) result.setPixelSize(pixels);
    return result;
}

}  // namespace vcl
