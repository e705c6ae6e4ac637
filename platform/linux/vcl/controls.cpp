// Components, controls, labels, buttons and pictures over the toolkit's widgets.
#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "platform/linux/vcl/native.h"
#include "platform/vcl/comctrls.h"
#include "platform/vcl/stdctrls.h"

namespace vcl {

namespace {

std::unique_ptr<NativeControl> MakeNative(QWidget* widget) {
    auto native = std::make_unique<NativeControl>();
    native->widget = widget;
    return native;
}

// Plain text keeps a caption such as "<b>x</b>" from being read as markup; it shows as typed.
QLabel* NewLabel(TForm* owner) {
    auto* label = new QLabel(owner->Native().window);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    return label;
}

}  // namespace

TControl::TControl(TForm* owner, std::unique_ptr<NativeControl> native)
    : TComponent(owner), native_(std::move(native)) {}

// Deleting the widget also takes it out of its parent window's children, so the window does not
// delete it a second time.
TControl::~TControl() { delete native_->widget.data(); }

void TControl::ApplyBounds() { native_->widget->setGeometry(left_, top_, width_, height_); }

void TControl::SetVisible(bool visible) {
    visible_ = visible;
    native_->widget->setVisible(visible);
}

void TControl::SetEnabled(bool enabled) {
    enabled_ = enabled;
    native_->widget->setEnabled(enabled);
}

void TControl::SetFont(const TFont& font) {
    parent_font_ = false;
    font_ = font;
    native_->widget->setFont(ToQFont(font));
    // Comes after the new font is in place, because captions are decoded with its Charset and a
    // label measures itself with it.
    TextChanged();
}

void TControl::SetAccessibleName(const AnsiString& name) {
    // The charset in force at this call decides how the name is decoded, so the font should be set
    // first.
    native_->widget->setAccessibleName(DecodeText(name, Font().Charset));
}

TLabel::TLabel(TForm* owner) : TControl(owner, MakeNative(NewLabel(owner))) {}

void TLabel::TextChanged() {
    auto* label = static_cast<QLabel*>(Native().widget.data());
    QString text = DecodeText(caption_, Font().Charset);
    label->setWordWrap(word_wrap_);
    label->setText(text);
    QFontMetrics metrics(label->font());
    // A wrapping label keeps its width and takes the height its lines need; any other label takes
    // both sizes from the text, replacing those set before.
    if (word_wrap_) {
        height_ = text.isEmpty() ? 0 : label->heightForWidth(width_);
    } else {
        width_ = metrics.horizontalAdvance(text);
        height_ = metrics.height();
    }
    ApplyBounds();
}

TProgressBar::TProgressBar(TForm* owner) : TControl(owner, MakeNative(new QProgressBar(owner->Native().window))) {
    Apply();
}

void TProgressBar::Apply() {
    auto* bar = static_cast<QProgressBar*>(Native().widget.data());
    // std::clamp needs a lower bound no greater than the upper, hence the inner max. With min 10,
    // max 5 and position 7, the range becomes 10 to 10 and the position 10.
    position_ = std::clamp(position_, min_, std::max(min_, max_));
    // The range goes first, since the bar ignores a value outside the range it has at that moment.
    bar->setRange(min_, std::max(min_, max_));
    bar->setValue(position_);
}

TButton::TButton(TForm* owner) : TControl(owner, MakeNative(new QPushButton(owner->Native().window))) {
    auto* button = static_cast<QPushButton*>(Native().widget.data());
    // OnClick is read at each click, so a handler may be assigned or replaced after construction.
    QObject::connect(button, &QPushButton::clicked, [this] { Application->Dispatch(OnClick, this); });
}

void TButton::TextChanged() {
    static_cast<QPushButton*>(Native().widget.data())->setText(DecodeText(caption_, Font().Charset));
}

TImage::TImage(TForm* owner) : TControl(owner, MakeNative(NewLabel(owner))) {}

bool TImage::LoadBitmap(const unsigned char* bytes, size_t size) {
    QImage picture = QImage::fromData(bytes, static_cast<int>(size), "BMP");
    if (picture.isNull()) return false;
    // The picture is kept as loaded, so Redraw can start from the original colours each time; a
    // failed load leaves the previous one in place.
    Native().picture = picture;
    picture_width_ = picture.width();
    picture_height_ = picture.height();
    Redraw();
    return true;
}

void TImage::Redraw() {
    QImage picture = Native().picture;
    if (picture.isNull()) return;
    if (transparent_) {
        // The bottom-left pixel's colour is the see-through colour.
        picture = picture.convertToFormat(QImage::Format_ARGB32);
        // Row 0 is the top, so height - 1 is the bottom row. Only exact matches of this colour
        // turn clear; a neighbouring shade stays opaque.
        const QRgb key = picture.pixel(0, picture.height() - 1);
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                if (line[x] == key) line[x] = qRgba(0, 0, 0, 0);
            }
        }
    }
    static_cast<QLabel*>(Native().widget.data())->setPixmap(QPixmap::fromImage(picture));
}

}  // namespace vcl
