// Forms: a top-level window with a fixed client area, a caption and a font.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

#include "platform/linux/vcl/native.h"
#include "platform/vcl/stdctrls.h"

namespace vcl {

// OnShow runs before QWidget handles the event, so the handler finishes its set-up first.
void FormWindow::showEvent(QShowEvent* event) {
    // A window restored by the window system is no new show.
    if (!event->spontaneous()) Application->Dispatch(form_->OnShow, form_);
    QWidget::showEvent(event);
}

void FormWindow::closeEvent(QCloseEvent* event) {
    // The close box asks the form to close; the form decides when it goes.
    event->ignore();
    form_->Close();
}

// The window has to exist before the flags and the font, as both are set on native_->window.
TForm::TForm() : native_(std::make_unique<NativeForm>(this)) {
    ApplyWindowFlags();
    native_->window->setFont(ToQFont(font_));
}

TForm::~TForm() {
    components_.clear();  // the controls' widgets go before the window
}

void TForm::SetCaption(const AnsiString& caption) {
    caption_ = caption;
    native_->window->setWindowTitle(DecodeText(caption_, font_.Charset));
}

void TForm::ApplyBounds() {
    QWidget* window = native_->window;
    window->move(left_, top_);  // the whole window, border included
    // A bsSingle form cannot be resized by the user: its minimum and maximum are both the client
    // size.
    if (border_style_ == TFormBorderStyle::bsSingle) {
        window->setFixedSize(client_width_, client_height_);
    } else {
        // Lifts the limits an earlier setFixedSize left on the window. Without this, resize()
        // would be held to the old size after a change from bsSingle.
        window->setMinimumSize(0, 0);
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        window->resize(client_width_, client_height_);
    }
}

void TForm::SetBorderIcons(const TBorderIcons& icons) {
    border_icons_ = icons;
    ApplyWindowFlags();
}

void TForm::ApplyWindowFlags() {
    // CustomizeWindowHint turns off the default title bar buttons, so just those added below are
    // asked for.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    // The minimize and maximize icons count only along with biSystemMenu. A set holding biMinimize
    // alone gives a title bar without buttons.
    if (border_icons_.count(TBorderIcon::biSystemMenu)) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (border_icons_.count(TBorderIcon::biMinimize)) flags |= Qt::WindowMinimizeButtonHint;
        if (border_icons_.count(TBorderIcon::biMaximize) && border_style_ == TFormBorderStyle::bsSizeable) {
            flags |= Qt::WindowMaximizeButtonHint;
        }
    }
    native_->window->setWindowFlags(flags);
}

// The colour chooses a role of the window's palette, not a fixed value: clBtnFace takes Button,
// any other colour takes Base.
void TForm::SetColor(TColor color) {
    QWidget* window = native_->window;
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window,
                     color == TColor::clBtnFace ? palette.color(QPalette::Button) : palette.color(QPalette::Base));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

void TForm::SetFont(const TFont& font) {
    font_ = font;
    native_->window->setFont(ToQFont(font));
    // The caption's bytes are decoded again, because the new font may bring another character set.
    native_->window->setWindowTitle(DecodeText(caption_, font_.Charset));
    for (auto& component : components_) {
        auto* control = dynamic_cast<TControl*>(component.get());
        if (control && control->ParentFont()) control->TextChanged();
    }
}

// Chains the buttons pairwise: tab orders 2, 0, 1 are sorted to 0, 1, 2 and linked as 0-1, then
// 1-2. The stable sort keeps buttons of equal TabOrder in the order of components_.
void TForm::ApplyTabOrder() {
    std::vector<TButton*> buttons;
    for (auto& component : components_) {
        if (auto* button = dynamic_cast<TButton*>(component.get())) buttons.push_back(button);
    }
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](const TButton* a, const TButton* b) { return a->TabOrder() < b->TabOrder(); });
    for (size_t i = 1; i < buttons.size(); ++i) {
        QWidget::setTabOrder(buttons[i - 1]->Native().widget, buttons[i]->Native().widget);
    }
}

// Closing the main form ends the program. Any other form is only hidden, so the object and its
// controls live on and Show() can bring it back.
void TForm::Close() {
    if (!CloseAllowed()) return;
    if (Application->MainForm() == this) {
        Application->Terminate();
    } else {
        native_->window->hide();
    }
}

// QRect::right() is the last column inside, hence the + 1. With an area 1920 wide from 0, a window
// 400 wide at 1800 moves to min(1800, 1520) = 1520.
QPoint PlaceInside(const QRect& window, const QRect& area) {
    // A window larger than the area keeps its top-left corner inside it.
    const int left = std::max(area.left(), std::min(window.left(), area.right() + 1 - window.width()));
    const int top = std::max(area.top(), std::min(window.top(), area.bottom() + 1 - window.height()));
    return {left, top};
}

void TForm::Show() {
    QWidget* window = native_->window;
    QScreen* screen = QGuiApplication::screenAt(QPoint(left_, top_));
    // screenAt() finds nothing when the form's position lies on no screen, for instance after a
    // monitor was unplugged.
    if (!screen) screen = QGuiApplication::primaryScreen();
    // The corrected place is not written back to left_ and top_, so each Show() starts from the
    // position that was set.
    if (screen) window->move(PlaceInside(QRect(QPoint(left_, top_), window->frameGeometry().size()),
                                         screen->availableGeometry()));
    window->show();
}

bool TForm::Visible() const { return native_->window->isVisible(); }

}  // namespace vcl
